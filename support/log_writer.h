#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace ostral {

// "[YYYY/MM/DD hh:mm:ss.mmm]" in local time.
std::string FormatLogTimestamp(std::chrono::system_clock::time_point when);

// Daily log files "<logName>.log.YYYYMMDD-NNN" in the log folder. Every entry
// opens, appends and closes the file, so a crash loses no logged line; one
// mutex keeps entries of concurrent threads whole and guards the index.
class LogWriter {
public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using WindowSink = std::function<void(const std::u16string &)>;

  static constexpr uintmax_t kRolloverBytes = 10567680;

  LogWriter(std::filesystem::path logDir, std::string logName, Clock clock = nullptr);

  // Creates the folder (mode 0700) when missing.
  bool EnsureFolder() const;
  void FindLogIndex();

  // Texts are UTF-8; a text that is not valid UTF-8 shows as empty.
  void LogDebug(std::string_view text);
  void LogDebugValue(std::string_view text, std::string_view value);
  void LogDebugInt(std::string_view text, int n);
  void LogDebugHex(std::string_view text, uint32_t n);
  void LogError(std::string_view text);

  // Bytes one day's files may hold (no limit until one is set). Past it, one
  // line says the log is full and further entries are dropped until the date
  // changes; the log window keeps receiving them.
  void SetDayLimit(uint64_t bytes);

  void WriteLogEntry(std::u16string_view entry);
  // The operation log window, once it exists; lines and traces go to it.
  void SetWindowSink(WindowSink sink);
  void AppendToWindow(const std::u16string &entry);

  int logIndex() const { return logIndex_.load(); }
  std::filesystem::path CurrentFile() const;
  const std::filesystem::path &logDir() const { return logDir_; }

private:
  void WriteLine(std::string_view level, std::u16string suffixed);
  std::filesystem::path FileFor(std::chrono::system_clock::time_point when, int index) const;
  // Under fileMutex_: whether to write the entry's bytes. The entry that
  // would pass the day's limit is replaced by the line saying the log is full.
  bool RoomForEntry(std::chrono::system_clock::time_point now, std::string &bytes);
  uint64_t BytesLoggedOn(std::chrono::system_clock::time_point day) const;

  std::filesystem::path logDir_;
  std::string logName_;
  Clock clock_;
  std::atomic<int> logIndex_{0};
  std::mutex fileMutex_;
  // Under fileMutex_.
  uint64_t dayLimit_ = UINT64_MAX;
  int day_ = 0; // YYYYMMDD of dayBytes_; 0 before the first entry
  uint64_t dayBytes_ = 0;
  bool dayFull_ = false;
  std::mutex sinkMutex_;
  WindowSink sink_;
};

} // namespace ostral
