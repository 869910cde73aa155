#include "support/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "support/text.h"

namespace ostral {
namespace {

constexpr int kMaxLogIndex = 199;
constexpr size_t kValueShownBytes = 1000;

std::tm LocalTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&seconds, &local);
  return local;
}

int DayOf(std::chrono::system_clock::time_point when) {
  const std::tm local = LocalTime(when);
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
}

std::u16string TextPart(std::string_view text) {
  std::u16string wide;
  return TryUtf8ToUtf16(text, wide) ? wide : std::u16string{};
}

// Appends and closes at once; a file that cannot be opened drops the entry.
bool AppendEntry(const std::filesystem::path &file, const std::string &bytes, uintmax_t &sizeAfter) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return false;
  const bool written = bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  struct stat info {};
  sizeAfter = ::fstat(fd, &info) == 0 ? static_cast<uintmax_t>(info.st_size) : 0;
  ::close(fd);
  return written;
}

} // namespace

std::string FormatLogTimestamp(std::chrono::system_clock::time_point when) {
  const std::tm local = LocalTime(when);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count() % 1000;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "[%04d/%02d/%02d %02d:%02d:%02d.%03d]", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(millis));
  return buffer;
}

LogWriter::LogWriter(std::filesystem::path logDir, std::string logName, Clock clock)
    : logDir_(std::move(logDir)), logName_(std::move(logName)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {}

bool LogWriter::EnsureFolder() const {
  if (logDir_.empty())
    return false;
  std::error_code error;
  if (std::filesystem::is_directory(logDir_, error))
    return true;
  std::filesystem::create_directories(logDir_.parent_path(), error);
  return ::mkdir(logDir_.c_str(), 0700) == 0 || std::filesystem::is_directory(logDir_, error);
}

std::filesystem::path LogWriter::FileFor(std::chrono::system_clock::time_point when, int index) const {
  const std::tm local = LocalTime(when);
  char name[512];
  std::snprintf(name, sizeof name, "%s.log.%04d%02d%02d-%03d", logName_.c_str(), local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, index);
  return logDir_ / name;
}

std::filesystem::path LogWriter::CurrentFile() const { return FileFor(clock_(), logIndex_.load()); }

void LogWriter::FindLogIndex() {
  if (logDir_.empty())
    return;
  const auto today = clock_();
  for (int i = 1; i <= kMaxLogIndex; ++i) {
    if (::access(FileFor(today, i).c_str(), F_OK) != 0) {
      logIndex_ = i == 1 ? 1 : i - 1;
      return;
    }
  }
}

uint64_t LogWriter::BytesLoggedOn(std::chrono::system_clock::time_point day) const {
  uint64_t total = 0;
  struct stat info {};
  for (int i = 1; i <= kMaxLogIndex && ::stat(FileFor(day, i).c_str(), &info) == 0; ++i)
    total += static_cast<uint64_t>(info.st_size);
  return total;
}

void LogWriter::SetDayLimit(uint64_t bytes) {
  std::lock_guard lock(fileMutex_);
  dayLimit_ = bytes;
}

bool LogWriter::RoomForEntry(std::chrono::system_clock::time_point now, std::string &bytes) {
  // A restart on the same day counts what the day's files already hold.
  if (const int day = DayOf(now); day != day_) {
    day_ = day;
    dayBytes_ = BytesLoggedOn(now);
    dayFull_ = false;
  }
  if (dayFull_)
    return false;
  if (dayBytes_ + bytes.size() <= dayLimit_)
    return true;
  dayFull_ = true;
  bytes = FormatLogTimestamp(now) + " ERROR - log full: " + std::to_string(dayLimit_) +
          " bytes today ([Log] MaxBytesPerDay); entries are dropped until midnight\n";
  return true;
}

void LogWriter::WriteLogEntry(std::u16string_view entry) {
  if (logDir_.empty())
    return;
  std::string bytes = entry.empty() ? std::string{} : Utf16ToUtf8(entry) + "\n";
  std::lock_guard lock(fileMutex_);
  const auto now = clock_();
  if (!RoomForEntry(now, bytes))
    return;
  uintmax_t size = 0;
  const bool appended = AppendEntry(FileFor(now, logIndex_.load()), bytes, size);
  if (appended)
    dayBytes_ += bytes.size();
  if (appended && !bytes.empty() && size > kRolloverBytes)
    ++logIndex_;
}

void LogWriter::SetWindowSink(WindowSink sink) {
  std::lock_guard lock(sinkMutex_);
  sink_ = std::move(sink);
}

void LogWriter::AppendToWindow(const std::u16string &entry) {
  std::lock_guard lock(sinkMutex_);
  if (sink_)
    sink_(entry);
}

void LogWriter::WriteLine(std::string_view level, std::u16string suffixed) {
  std::u16string line = Utf8ToUtf16(FormatLogTimestamp(clock_()));
  line += u" ";
  line += Utf8ToUtf16(level);
  line += u" - ";
  // Texts and values may carry what a page sent.
  line += EscapeControls(suffixed);
  AppendToWindow(line);
  WriteLogEntry(line);
}

void LogWriter::LogDebug(std::string_view text) { WriteLine("DEBUG", TextPart(text)); }

void LogWriter::LogError(std::string_view text) { WriteLine("ERROR", TextPart(text)); }

void LogWriter::LogDebugValue(std::string_view text, std::string_view value) {
  std::u16string line = TextPart(text) + u" = ";
  if (value.size() < kValueShownBytes) {
    line += TextPart(value);
  } else {
    line += WidenBytes(value.substr(0, kValueShownBytes));
    line += Utf8ToUtf16(" ... length=" + std::to_string(value.size()) + " bytes");
  }
  WriteLine("DEBUG", std::move(line));
}

void LogWriter::LogDebugInt(std::string_view text, int n) {
  WriteLine("DEBUG", TextPart(text) + Utf8ToUtf16(" = (int)" + std::to_string(n)));
}

void LogWriter::LogDebugHex(std::string_view text, uint32_t n) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, " = (DWORD)0x%08xn", n);
  WriteLine("DEBUG", TextPart(text) + Utf8ToUtf16(suffix));
}

} // namespace ostral
