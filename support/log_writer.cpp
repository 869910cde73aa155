#include "support/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "support/text.h"
#include "support/unique_fd.h"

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

std::u16string TextPart(std::string_view text) {
  std::u16string wide;
  return TryUtf8ToUtf16(text, wide) ? wide : std::u16string{};
}

// Opens the log file to append, in a folder that is the user's own and that
// no one else may write: whoever could add or replace names in it could
// point the day's file at another of the user's files, or make it a file
// they can read. The file itself is opened through the folder that was
// checked, and a link in its place is not followed.
int OpenInOwnFolder(const std::filesystem::path &file) {
  const UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid() ||
      (status.st_mode & 022) != 0)
    return -1;
  return ::openat(folder.get(), file.filename().c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                  0600);
}

// What tells the held file from another one of the same name, and its size.
constexpr unsigned kIdentityMask = STATX_INO | STATX_SIZE;

// Ends the line of an entry whose write was cut short (a full file system),
// so that the next entry starts a line of its own. False when there is no
// room for it yet: the entry then waits for room too.
bool EndCutLine(int fd, struct statx &info) {
  char last = '\n';
  if (info.stx_size == 0 || ::pread(fd, &last, 1, static_cast<off_t>(info.stx_size - 1)) != 1 || last == '\n')
    return true;
  if (::write(fd, "\n", 1) != 1)
    return false;
  ++info.stx_size;
  return true;
}

int DayKey(const std::tm &local) {
  return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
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

LogWriter::~LogWriter() {
  CloseHeldFile();
}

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
  return FileFor(LocalTime(when), index);
}

std::filesystem::path LogWriter::FileFor(const std::tm &local, int index) const {
  char name[512];
  std::snprintf(name, sizeof name, "%s.log.%04d%02d%02d-%03d", logName_.c_str(), local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, index);
  return logDir_ / name;
}

std::filesystem::path LogWriter::CurrentFile() const {
  return FileFor(clock_(), logIndex_.load());
}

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

void LogWriter::WriteLogEntry(std::u16string_view entry) {
  WriteLogEntry(std::string_view(Utf16ToUtf8(entry)));
}

void LogWriter::WriteLogEntry(std::string_view utf8Entry) {
  if (logDir_.empty())
    return;
  std::string bytes;
  if (!utf8Entry.empty()) {
    bytes.reserve(utf8Entry.size() + 1);
    bytes.append(utf8Entry).push_back('\n');
  }
  if (!RoomForEntry(clock_(), bytes))
    return;
  int index = 0;
  uintmax_t size = 0;
  // However many threads see the file pass the limit, it moves on once.
  if (Append(bytes, index, size) && !bytes.empty() && size > kRolloverBytes)
    logIndex_.compare_exchange_strong(index, index + 1);
}

void LogWriter::SetDayLimit(uint64_t bytes) {
  const std::lock_guard lock(dayMutex_);
  dayLimit_ = bytes;
}

uint64_t LogWriter::BytesLoggedOn(std::chrono::system_clock::time_point day) const {
  uint64_t total = 0;
  struct stat info {};
  for (int i = 1; i <= kMaxLogIndex && ::stat(FileFor(day, i).c_str(), &info) == 0; ++i)
    total += static_cast<uint64_t>(info.st_size);
  return total;
}

// The entry's bytes count against the day as they are let through.
bool LogWriter::RoomForEntry(std::chrono::system_clock::time_point now, std::string &bytes) {
  const std::lock_guard lock(dayMutex_);
  // A restart on the same day counts what the day's files already hold.
  if (const int day = DayKey(LocalTime(now)); day != day_) {
    day_ = day;
    dayBytes_ = BytesLoggedOn(now);
    dayFull_ = false;
  }
  if (dayFull_)
    return false;
  if (dayBytes_ + bytes.size() > dayLimit_) {
    dayFull_ = true;
    bytes = FormatLogTimestamp(now) + " ERROR - log full: " + std::to_string(dayLimit_) +
            " bytes today ([Log] MaxBytesPerDay); entries are dropped until midnight\n";
  }
  dayBytes_ += bytes.size();
  return true;
}

// A file that cannot be opened drops the entry. Two system calls per entry:
// the look at the file's name, which also gives its size, and the write.
// Entries of several threads go to the held file at once: each is a single
// write in append mode, which the kernel never interleaves with another.
// Only opening a file takes the lock for one thread alone.
bool LogWriter::Append(std::string_view bytes, int &index, uintmax_t &sizeAfter) {
  struct statx atName {};
  {
    const std::shared_lock shared(fileMutex_);
    const std::tm local = LocalTime(clock_());
    index = logIndex_.load();
    if (HoldsFileFor(DayKey(local), index, atName))
      return WriteHeld(bytes, atName, sizeAfter);
  }
  const std::unique_lock alone(fileMutex_);
  const std::tm local = LocalTime(clock_());
  index = logIndex_.load();
  const int day = DayKey(local);
  if (!HoldsFileFor(day, index, atName) && !OpenFileFor(local, day, index, atName))
    return false;
  return WriteHeld(bytes, atName, sizeAfter);
}

// A failed write leaves the file to be opened again by the next entry, which
// first ends the line of an entry the write left cut.
bool LogWriter::WriteHeld(std::string_view bytes, const struct statx &atName, uintmax_t &sizeAfter) {
  const ssize_t written = bytes.empty() ? 0 : ::write(held_.fd, bytes.data(), bytes.size());
  if (written != static_cast<ssize_t>(bytes.size())) {
    if (written > 0)
      heldCut_ = true;
    heldFailed_ = true;
    return false;
  }
  sizeAfter = atName.stx_size + bytes.size();
  return true;
}

// The held file is still the one its name shows: not removed, not renamed
// away, not replaced by another file of that name. `atName` receives what
// the name shows. The look asks for no time stamp: a file whose times were
// read must take a fine-grained time stamp at its next write, which made
// every write cost twice as much.
bool LogWriter::HoldsFileFor(int day, int index, struct statx &atName) const {
  if (held_.fd < 0 || heldFailed_ || held_.day != day || held_.index != index)
    return false;
  return ::statx(AT_FDCWD, held_.path.c_str(), 0, kIdentityMask, &atName) == 0 &&
         atName.stx_dev_major == held_.deviceMajor && atName.stx_dev_minor == held_.deviceMinor &&
         atName.stx_ino == held_.inode;
}

bool LogWriter::OpenFileFor(const std::tm &local, int day, int index, struct statx &info) {
  CloseHeldFile();
  std::filesystem::path path = FileFor(local, index);
  const int fd = OpenInOwnFolder(path);
  if (fd < 0)
    return false;
  if (::statx(fd, "", AT_EMPTY_PATH, kIdentityMask, &info) != 0) {
    ::close(fd);
    return false;
  }
  const bool cutHere = heldCut_ && info.stx_dev_major == held_.deviceMajor &&
                       info.stx_dev_minor == held_.deviceMinor && info.stx_ino == held_.inode;
  if (cutHere && !EndCutLine(fd, info)) {
    ::close(fd);
    return false;
  }
  held_ = HeldFile{fd, day, index, std::move(path), info.stx_dev_major, info.stx_dev_minor, info.stx_ino};
  heldFailed_ = false;
  heldCut_ = false;
  return true;
}

void LogWriter::CloseHeldFile() {
  if (held_.fd >= 0)
    ::close(held_.fd);
  held_.fd = -1;
}

void LogWriter::SetWindowSink(WindowSink sink) {
  std::lock_guard lock(sinkMutex_);
  sink_ = std::move(sink);
  hasSink_ = static_cast<bool>(sink_);
}

void LogWriter::AppendToWindow(const std::u16string &entry) {
  const std::shared_lock lock(sinkMutex_);
  if (sink_)
    sink_(entry);
}

// Converted before the lock, which the traces of every connection pass.
void LogWriter::AppendToWindow(std::string_view utf8Entry) {
  if (hasSink_)
    AppendToWindow(Utf8ToUtf16(utf8Entry));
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

void LogWriter::LogDebug(std::string_view text) {
  WriteLine("DEBUG", TextPart(text));
}

void LogWriter::LogError(std::string_view text) {
  WriteLine("ERROR", TextPart(text));
}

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
