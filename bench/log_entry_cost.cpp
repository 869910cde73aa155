// What one log entry costs: the agent's LogWriter (open, append, close per
// entry, under its mutex) beside the same bytes written to a file that stays
// open. Prints: entries=N bytes=B per_entry_us=U open_file_us=U
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/log_writer.h"
#include "support/text.h"

namespace {

using Clock = std::chrono::steady_clock;

// The size of a typical request trace of a token call.
std::u16string SampleEntry() {
  std::string text = "[2026/01/01 00:00:00.000] https Request begin\n- Method : POST\n- Path : /ZELC\n"
                     "- Headers : \n";
  for (const char *header : {"Host : localhost:46100", "Content-Type : application/x-www-form-urlencoded",
                             "Content-Length : 40", "Origin : https://bank.example", "User-Agent : bench"})
    text += std::string("-- ") + header + "\n";
  text += "- Body :\n-- PARAM DLLToken = 1234567 , length = 7 bytes\n"
          "-- PARAM ExecMethod = GetServerCode , length = 13 bytes\n"
          "[2026/01/01 00:00:00.000] http Request end";
  return ostral::Utf8ToUtf16(text);
}

template <typename Write> double MicrosPerEntry(int entries, Write write) {
  const auto start = Clock::now();
  for (int i = 0; i < entries; ++i)
    write();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / entries;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_log_entry FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  constexpr int kEntries = 20000;
  const std::u16string entry = SampleEntry();
  const std::string bytes = ostral::Utf16ToUtf8(entry) + "\n";

  ostral::LogWriter log(folder / "Ostral", "bench");
  log.EnsureFolder();
  log.FindLogIndex();
  const double perEntry = MicrosPerEntry(kEntries, [&] { log.WriteLogEntry(entry); });

  const int fd = ::open((folder / "open-file.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return 1;
  const double openFile = MicrosPerEntry(kEntries, [&] {
    const std::string copy = ostral::Utf16ToUtf8(entry) + "\n";
    if (::write(fd, copy.data(), copy.size()) < 0)
      std::abort();
  });
  ::close(fd);
  std::printf("entries=%d bytes=%zu per_entry_us=%.2f open_file_us=%.2f\n", kEntries, bytes.size(), perEntry,
              openFile);
  return 0;
}
