// What one log entry costs: the agent's LogWriter (the day's file held open,
// one write per entry, under its mutex) on one thread and on eight at once,
// beside the same bytes opened, appended and closed per entry (how entries
// were written before) and written to a file descriptor with nothing else.
// Prints: entries=N bytes=B per_entry_us=U threads8_us=U reopen_us=U open_file_us=U
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/log_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The size of a typical request trace of a token call, in UTF-8 as the
// request gate builds it.
std::string SampleEntry() {
  std::string text = "[2026/01/01 00:00:00.000] https Request begin\n- Method : POST\n- Path : /ZELC\n"
                     "- Headers : \n";
  for (const char *header : {"Host : localhost:46100", "Content-Type : application/x-www-form-urlencoded",
                             "Content-Length : 40", "Origin : https://bank.example", "User-Agent : bench"})
    text += std::string("-- ") + header + "\n";
  text += "- Body :\n-- PARAM DLLToken = 1234567 , length = 7 bytes\n"
          "-- PARAM ExecMethod = GetServerCode , length = 13 bytes\n"
          "[2026/01/01 00:00:00.000] http Request end";
  return text;
}

template <typename Write> double MicrosPerEntry(int entries, Write write) {
  const auto start = Clock::now();
  for (int i = 0; i < entries; ++i)
    write();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / entries;
}

// Wall time per entry with `threads` threads writing their share at once.
double MicrosPerEntryThreaded(int entries, int threads, ostral::LogWriter &log, const std::string &entry) {
  const auto start = Clock::now();
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&] {
      for (int i = 0; i < entries / threads; ++i)
        log.WriteLogEntry(std::string_view(entry));
    });
  for (auto &writer : writers)
    writer.join();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / entries;
}

void WriteAll(int fd, const std::string &bytes) {
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    std::abort();
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_log_entry FOLDER\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  constexpr int kEntries = 20000;
  const std::string entry = SampleEntry();
  const std::string bytes = entry + "\n";

  ostral::LogWriter log(folder / "Ostral", "bench");
  log.EnsureFolder();
  log.FindLogIndex();
  const double perEntry = MicrosPerEntry(kEntries, [&] { log.WriteLogEntry(std::string_view(entry)); });
  const double threaded = MicrosPerEntryThreaded(kEntries, 8, log, entry);

  const auto reopened = folder / "reopened.log";
  const double reopen = MicrosPerEntry(kEntries, [&] {
    const int fd = ::open(reopened.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
      std::abort();
    WriteAll(fd, bytes);
    struct stat info {};
    ::fstat(fd, &info);
    ::close(fd);
  });

  const int fd = ::open((folder / "open-file.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return 1;
  const double openFile = MicrosPerEntry(kEntries, [&] { WriteAll(fd, bytes); });
  ::close(fd);
  std::printf("entries=%d bytes=%zu per_entry_us=%.2f threads8_us=%.2f reopen_us=%.2f open_file_us=%.2f\n",
              kEntries, bytes.size(), perEntry, threaded, reopen, openFile);
  return 0;
}
