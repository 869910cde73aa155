#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace ostral {

// "[YYYY/MM/DD hh:mm:ss.mmm]" in local time.
std::string FormatLogTimestamp(std::chrono::system_clock::time_point when);

// Daily log files "<logName>.log.YYYYMMDD-NNN" in the log folder. The day's
// file stays open between entries (append mode); each entry is one write, so
// it is in the file when the call returns and a crash loses no logged line.
// The file is opened again when the date or the index changes, when it was
// removed or renamed, and after a write error (a write cut short by a full
// file system gets its line ended then, before the next entry). Entries of
// concurrent threads stay whole (one write each in append mode); a lock
// guards the open file.
class LogWriter {
public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using WindowSink = std::function<void(const std::u16string &)>;

  static constexpr uintmax_t kRolloverBytes = 10567680;

  LogWriter(std::filesystem::path logDir, std::string logName, Clock clock = nullptr);
  ~LogWriter();
  LogWriter(const LogWriter &) = delete;
  LogWriter &operator=(const LogWriter &) = delete;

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
  // The same for an entry already in UTF-8 (the request traces).
  void WriteLogEntry(std::string_view utf8Entry);
  // The operation log window, once it exists; lines and traces go to it.
  // The sink is called from any thread, by several at once.
  void SetWindowSink(WindowSink sink);
  void AppendToWindow(const std::u16string &entry);
  // Converted only when there is a window to show it.
  void AppendToWindow(std::string_view utf8Entry);

  int logIndex() const { return logIndex_.load(); }
  std::filesystem::path CurrentFile() const;
  const std::filesystem::path &logDir() const { return logDir_; }

private:
  // The file entries go to, as opened: which day and index it was opened
  // for, and its identity, to notice a removal or a rename.
  struct HeldFile {
    int fd = -1;
    int day = 0; // YYYYMMDD
    int index = 0;
    std::filesystem::path path;
    uint32_t deviceMajor = 0;
    uint32_t deviceMinor = 0;
    uint64_t inode = 0;
  };

  void WriteLine(std::string_view level, std::u16string suffixed);
  std::filesystem::path FileFor(const std::tm &local, int index) const;
  std::filesystem::path FileFor(std::chrono::system_clock::time_point when, int index) const;
  // Whether to write the entry's bytes. The entry that would pass the day's
  // limit is replaced by the line saying the log is full.
  bool RoomForEntry(std::chrono::system_clock::time_point now, std::string &bytes);
  uint64_t BytesLoggedOn(std::chrono::system_clock::time_point day) const;
  // `index` receives the index of the file written to.
  bool Append(std::string_view bytes, int &index, uintmax_t &sizeAfter);
  // Under fileMutex_, shared or not.
  bool HoldsFileFor(int day, int index, struct statx &atName) const;
  bool WriteHeld(std::string_view bytes, const struct statx &atName, uintmax_t &sizeAfter);
  // Under fileMutex_ alone.
  bool OpenFileFor(const std::tm &local, int day, int index, struct statx &info);
  void CloseHeldFile();

  std::filesystem::path logDir_;
  std::string logName_;
  Clock clock_;
  std::atomic<int> logIndex_{0};
  std::shared_mutex fileMutex_;
  HeldFile held_;
  std::atomic<bool> heldFailed_{false};
  // A write to the held file stopped inside its entry.
  std::atomic<bool> heldCut_{false};
  // The day's budget; its lock is held for the arithmetic only (and for the
  // look at the day's files when the date changes), never across a write.
  std::mutex dayMutex_;
  uint64_t dayLimit_ = UINT64_MAX;
  int day_ = 0; // YYYYMMDD of dayBytes_; 0 before the first entry
  uint64_t dayBytes_ = 0;
  bool dayFull_ = false;
  // Shared by the appends, which may run side by side (the sink is safe for
  // that); setting the sink waits until no append is inside the old one.
  std::shared_mutex sinkMutex_;
  WindowSink sink_;
  std::atomic<bool> hasSink_{false};
};

} // namespace ostral
