/*
 * Checks LogWriter by the files it leaves in a temporary folder, and in places by the lines it
 * hands to a window sink. The fixture's writer takes its time from the member now, so a test
 * crosses midnight by assigning to it. Files that a test wants the writer to find at start must
 * exist before Make(), which prepares the folder and picks the file index. Two parameterized
 * suites reuse the fixture: one makes writes stop part way and then makes room again, the other
 * puts the folder or the file name under foreign control after the writer has started.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <regex>
#include <thread>

#include "support/log_writer.h"
#include "support/text.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

using namespace std::chrono_literals;

// std::tm counts years from 1900 and months from 0, so January 2024 is 124 and 0. With tm_isdst at
// -1, mktime works out daylight saving itself, and the hour stays the local one in whatever zone
// the test runs.
std::chrono::system_clock::time_point LocalMoment(int year, int month, int day, int hour, int minute) {
  std::tm local{};
  local.tm_year = year - 1900, local.tm_mon = month - 1, local.tm_mday = day;
  local.tm_hour = hour, local.tm_min = minute, local.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

class LogWriterTest : public testing::Test {
protected:
  // Neither level exists in a fresh temporary folder, so EnsureFolder has to create both unless
  // the test did.
  std::filesystem::path folder() const { return dir.path() / "state" / "Ostral"; }
  std::unique_ptr<LogWriter> Make() {
    // The clock reads now through this at each call, so the writer must not outlive the fixture.
    auto writer = std::make_unique<LogWriter>(folder(), "Basic", [this] { return now; });
    EXPECT_TRUE(writer->EnsureFolder());
    // The index comes from the files already there: with -001 to -003 present it is 3, and writing
    // goes on in -003.
    writer->FindLogIndex();
    return writer;
  }
  std::string FileText(const char *name) { return test::ReadTextFile(folder() / name); }

  test::TempDir dir;
  // The 123 ms show up as ".123" in the expected stamps. The date is the last of its month, so the
  // next day changes the month in the file name too.
  std::chrono::system_clock::time_point now = LocalMoment(2024, 1, 31, 10, 0) + 123ms;
};

TEST_F(LogWriterTest, LineFormsAndFileName) {
  auto log = Make();
  log->LogDebug("啟動");
  log->LogDebugValue("版號", "1.0.0.1");
  log->LogDebugInt("port", -5);
  log->LogDebugHex("code", 0xBEEF);
  log->LogError("失敗 !");
  // The byte FF cannot occur in UTF-8. The expected line has nothing after the dash: the whole
  // text is lost, not just the bad byte.
  log->LogDebug("\xFF bad");
  EXPECT_EQ(FileText("Basic.log.20240131-001"),
            "[2024/01/31 10:00:00.123] DEBUG - 啟動\n"
            "[2024/01/31 10:00:00.123] DEBUG - 版號 = 1.0.0.1\n"
            "[2024/01/31 10:00:00.123] DEBUG - port = (int)-5\n"
            "[2024/01/31 10:00:00.123] DEBUG - code = (DWORD)0x0000beefn\n"
            "[2024/01/31 10:00:00.123] ERROR - 失敗 !\n"
            "[2024/01/31 10:00:00.123] DEBUG - \n");
  struct stat info {};
  ASSERT_EQ(::stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder() / "Basic.log.20240131-001").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogWriterTest, LongValuesAreCutAtOneThousandBytes) {
  auto log = Make();
  log->LogDebugValue("v", std::string(999, 'a'));
  // The boundary lies at 1000 itself: such a value still appears in full but already gets the
  // length note, while 999 bytes do not.
  log->LogDebugValue("v", std::string(1000, 'b'));
  const std::string text = FileText("Basic.log.20240131-001");
  EXPECT_NE(text.find("v = " + std::string(999, 'a') + "\n"), std::string::npos);
  EXPECT_NE(text.find("v = " + std::string(1000, 'b') + " ... length=1000 bytes\n"), std::string::npos);
}

TEST_F(LogWriterTest, ContinuesTheHighestFileOfTheDay) {
  std::filesystem::create_directories(folder());
  for (const char *name : {"Basic.log.20240131-001", "Basic.log.20240131-002", "Basic.log.20240131-003"})
    test::WriteTextFile(folder() / name, "");
  EXPECT_EQ(Make()->logIndex(), 3);
}

TEST_F(LogWriterTest, RollsOverAfterTheEntryThatPassesTheLimit) {
  std::filesystem::create_directories(folder());
  // The file starts 10 bytes under the limit. The next entry takes 100 characters and a newline,
  // so it ends 91 bytes past the limit in one piece, and only the entry after it opens -002.
  test::WriteTextFile(folder() / "Basic.log.20240131-001", std::string(LogWriter::kRolloverBytes - 10, 'x'));
  auto log = Make();
  log->WriteLogEntry(std::u16string(100, u'y'));
  log->WriteLogEntry(u"next");
  EXPECT_EQ(std::filesystem::file_size(folder() / "Basic.log.20240131-001"),
            LogWriter::kRolloverBytes - 10 + 101);
  EXPECT_EQ(FileText("Basic.log.20240131-002"), "next\n");
}

TEST_F(LogWriterTest, MidnightChangesTheDateButNotTheIndex) {
  std::filesystem::create_directories(folder());
  test::WriteTextFile(folder() / "Basic.log.20240131-001", "");
  test::WriteTextFile(folder() / "Basic.log.20240131-002", "");
  auto log = Make();
  // The index is not looked up again at midnight, so the first file of February 1 is -002 although
  // no -001 exists for that day.
  now = LocalMoment(2024, 2, 1, 0, 0) + 5ms;
  log->WriteLogEntry(u"after midnight");
  EXPECT_EQ(FileText("Basic.log.20240201-002"), "after midnight\n");
}

TEST_F(LogWriterTest, ConcurrentEntriesStayWhole) {
  auto log = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&log, t] {
      // Each thread writes its own letter, which shows in the result whether two entries were
      // mixed.
      for (int i = 0; i < 200; ++i)
        log->WriteLogEntry(std::u16string(300, static_cast<char16_t>(u'a' + t)) + u"\nsecond line");
    });
  for (auto &thread : threads)
    thread.join();
  const auto lines = test::ReadLogLines(folder());
  ASSERT_EQ(lines.size(), 8u * 200 * 2);
  // The back-reference wants the same letter 300 times, so a line pieced together from two threads
  // does not match.
  const std::regex first("([a-h])\\1{299}");
  for (size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_TRUE(std::regex_match(lines[i], first)) << i;
    EXPECT_EQ(lines[i + 1], "second line");
  }
}

TEST_F(LogWriterTest, ControlCharactersInTextsAndValuesAreEscaped) {
  auto log = Make();
  std::vector<std::u16string> shown;
  log->SetWindowSink([&shown](const std::u16string &line) { shown.push_back(line); });
  // Written as it is, the line break would let this value start a line that looks like a genuine
  // ERROR entry.
  const std::string forged = "x\r\n[2026/12/30 05:05:00.000] ERROR - FORGED";
  log->LogDebugValue("執行 Function", forged);
  // The length of 7 keeps the zero byte in the middle. C2 9B is the UTF-8 form of the control
  // character U+009B, which is expected as \x9b, while the printable character after it stays.
  log->LogDebugValue("v", std::string("\x1b[2J\0\t\x7f", 7) + "\xc2\x9b" + "中");
  log->LogError("name\nline");
  const char *expected[] = {
      "[2024/01/31 10:00:00.123] DEBUG - 執行 Function = x\\r\\n[2026/12/30 05:05:00.000] ERROR - FORGED",
      "[2024/01/31 10:00:00.123] DEBUG - v = \\x1b[2J\\0\\t\\x7f\\x9b中",
      "[2024/01/31 10:00:00.123] ERROR - name\\nline",
  };
  EXPECT_EQ(test::ReadLogLines(folder()), std::vector<std::string>(std::begin(expected), std::end(expected)));
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(Utf16ToUtf8(shown[0]), expected[0]);
}

TEST_F(LogWriterTest, TheDayLimitEndsTheDayWithOneLineAndTheWindowKeepsEverything) {
  std::filesystem::create_directories(folder());
  // What the day's files already hold counts: a restart does not reset the day.
  test::WriteTextFile(folder() / "Basic.log.20240131-001", std::string(100, 'x'));
  auto log = Make();
  // An entry line here is 42 bytes, so with the 100 bytes already present seven entries reach 394,
  // and an eighth would pass 400.
  log->SetDayLimit(400);
  size_t shown = 0;
  log->SetWindowSink([&shown](const std::u16string &) { ++shown; });
  for (int i = 0; i < 20; ++i)
    log->LogDebug("entry " + std::to_string(i));
  const std::string text = FileText("Basic.log.20240131-001");
  const std::string full =
      "[2024/01/31 10:00:00.123] ERROR - log full: 400 bytes today ([Log] MaxBytesPerDay); "
      "entries are dropped until midnight\n";
  ASSERT_TRUE(text.ends_with(full)) << text;
  // The closing notice itself comes on top of the limit, so it is taken off before comparing.
  EXPECT_LE(text.size() - full.size(), 400u);
  // The first and the last occurrence are the same, so the notice was written once and not for
  // each dropped entry.
  EXPECT_EQ(text.find("log full"), text.rfind("log full"));
  EXPECT_EQ(shown, 20u);

  // A new date starts a new count: the same writer, still limited to 400 bytes, writes again.
  now = LocalMoment(2024, 2, 1, 0, 0);
  log->LogDebug("a new day");
  EXPECT_EQ(FileText("Basic.log.20240201-001"), "[2024/02/01 00:00:00.000] DEBUG - a new day\n");
}

// The file stays open between entries; whatever happens to its name, the
// next entry lands in a file of that name.
TEST_F(LogWriterTest, AFileRemovedRenamedOrReplacedIsFoundAgainByTheNextEntry) {
  const auto file = folder() / "Basic.log.20240131-001";
  const auto aside = folder() / "aside";
  const struct {
    const char *what;
    std::function<void()> change;
    std::string before; // what the file of the name holds before the next entry
  } cases[] = {
      {"removed", [&] { std::filesystem::remove(file); }, ""},
      {"replaced",
       [&] {
         // Renaming another file onto the name gives it a different inode, which rewriting the
         // file in place would not do.
         test::WriteTextFile(aside, "other\n");
         std::filesystem::rename(aside, file);
       },
       "other\n"},
      {"renamed", [&] { std::filesystem::rename(file, aside); }, ""},
  };
  // One writer goes through all the cases, so each change happens to a file it has already written
  // to.
  auto log = Make();
  for (const auto &c : cases) {
    log->WriteLogEntry(u"before");
    c.change();
    log->WriteLogEntry(u"after");
    EXPECT_EQ(FileText("Basic.log.20240131-001"), c.before + "after\n") << c.what;
    // Clears the name for the next case, whose "before" entry must then create the file anew.
    std::filesystem::remove(file);
  }
  EXPECT_EQ(test::ReadTextFile(aside), "before\n"); // what was renamed away keeps its entry
}

TEST_F(LogWriterTest, AnUnwritableFolderDropsEntriesSilently) {
  // EnsureFolder is not called here, unlike in Make(), and logging must not create the folder on
  // its own.
  LogWriter log(dir.path() / "missing" / "deeper", "Basic");
  log.LogDebug("dropped");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing" / "deeper"));
}

// Where writes are cut short: the file takes part of an entry and refuses
// the rest, until room is made again.
struct ShortWrites {
  // Also becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char *name;
  bool needsRoot; // to mount a file system
  // Squeezes the folder (made by it, or existing); what it returns makes room again.
  std::function<std::function<void()>(const std::filesystem::path &folder)> squeeze;
};

// GoogleTest finds this overload by argument type and prints the name instead of the raw bytes of
// the struct.
void PrintTo(const ShortWrites &place, std::ostream *out) {
  *out << place.name;
}

// A file system of 64 KiB mounted on the folder, taken off when it goes.
class SmallFileSystem {
public:
  explicit SmallFileSystem(const std::filesystem::path &folder) : folder_(folder) {
    std::filesystem::create_directories(folder);
    // The mounted root hides the folder below and brings its own mode; tmpfs would otherwise
    // default to one that everybody may write to, and the writer does not log into such a folder.
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k,mode=0700") == 0;
  }
  // The lazy unmount works even while a file on it is still open, so the temporary folder can be
  // removed afterwards.
  ~SmallFileSystem() {
    if (mounted_)
      ::umount2(folder_.c_str(), MNT_DETACH);
  }
  // A copy would unmount the same folder a second time.
  SmallFileSystem(const SmallFileSystem &) = delete;
  SmallFileSystem &operator=(const SmallFileSystem &) = delete;
  bool mounted() const { return mounted_; }
  // A remount changes the size limit but keeps the files, so the writer goes on with the log it
  // had.
  void Grow() const { ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT, "size=1m,mode=0700"); }

private:
  std::filesystem::path folder_;
  bool mounted_ = false;
};

class LogWriterShortWriteTest : public LogWriterTest, public testing::WithParamInterface<ShortWrites> {};

// The cut entry stays as far as it got; the entries after it start lines of
// their own once there is room again.
TEST_P(LogWriterShortWriteTest, AnEntryCutShortLeavesTheNextOnesWhole) {
  if (GetParam().needsRoot && ::geteuid() != 0)
    GTEST_SKIP() << "mounting a small file system needs root";
  // For the mounted case this function object owns the file system. It is declared before the
  // writer and so destroyed after it: the log closes first, then the mount goes, then the
  // fixture's folder.
  const auto makeRoom = GetParam().squeeze(folder());
  if (!makeRoom)
    GTEST_SKIP() << "no file system could be mounted here";
  auto log = Make();
  const std::string entry(300, 'e');
  // 300 entries of 301 bytes are 90300 bytes, more than either place can hold.
  for (int i = 0; i < 300; ++i)
    log->WriteLogEntry(std::string_view(entry));
  makeRoom();
  log->WriteLogEntry(std::string_view("after"));
  log->WriteLogEntry(std::string_view("and on"));

  const auto lines = test::ReadLogLines(folder());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_LT(lines.size(), 300u); // some entries were cut or dropped
  EXPECT_EQ(lines[lines.size() - 2], "after");
  EXPECT_EQ(lines.back(), "and on");
  // A prefix of the entry is accepted, whether whole or cut. A cut piece with the start of another
  // entry stuck to it is not. Writing i + 2 on the left avoids subtracting from an unsigned size.
  for (size_t i = 0; i + 2 < lines.size(); ++i)
    EXPECT_TRUE(entry.starts_with(lines[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Places, LogWriterShortWriteTest,
    testing::Values(ShortWrites{"FullFileSystem", true,
                                [](const std::filesystem::path &folder) -> std::function<void()> {
                                  // std::function needs a copyable target and SmallFileSystem
                                  // cannot be copied, so the copies share one, and the last to go
                                  // unmounts it.
                                  auto small = std::make_shared<SmallFileSystem>(folder);
                                  if (!small->mounted())
                                    return nullptr;
                                  return [small] { small->Grow(); };
                                }},
                    ShortWrites{"FileSizeLimit", false,
                                [](const std::filesystem::path &) -> std::function<void()> {
                                  rlimit previous{};
                                  ::getrlimit(RLIMIT_FSIZE, &previous);
                                  // A write beyond the limit raises SIGXFSZ, which by default ends
                                  // the process. With the signal ignored the write fails with an
                                  // error that the writer can handle.
                                  const auto handler = std::signal(SIGXFSZ, SIG_IGN);
                                  // Only the soft limit is lowered, since a process without
                                  // privileges could not raise the hard one again. At 40000 bytes,
                                  // 132 entries fit whole (39732 bytes) and the next one gets 268
                                  // bytes.
                                  const rlimit squeezed{40000, previous.rlim_max};
                                  ::setrlimit(RLIMIT_FSIZE, &squeezed);
                                  // The limit and the signal handler belong to the whole process,
                                  // so both must be put back for the tests that follow.
                                  return [previous, handler] {
                                    ::setrlimit(RLIMIT_FSIZE, &previous);
                                    std::signal(SIGXFSZ, handler);
                                  };
                                }}),
    [](const testing::TestParamInfo<ShortWrites> &row) { return std::string(row.param.name); });

// A log folder that someone else controls would let them name the file the
// entries go to (a link to one of the user's files) or read what is logged.
struct ForeignPlace {
  const char *name;
  bool needsRoot; // to make a file of another account
  // Runs when the writer already exists; bait is a file outside the log folder whose text must not
  // change.
  std::function<void(const std::filesystem::path &folder, const std::filesystem::path &bait)> prepare;
};

void PrintTo(const ForeignPlace &place, std::ostream *out) {
  *out << place.name;
}

class LogWriterPlaceTest : public LogWriterTest, public testing::WithParamInterface<ForeignPlace> {};

TEST_P(LogWriterPlaceTest, NoEntryGoesWhereAnotherAccountCouldRedirectOrReadIt) {
  if (GetParam().needsRoot && ::geteuid() != 0)
    GTEST_SKIP() << "a folder of another account needs root";
  const auto bait = dir.path() / "bashrc";
  test::WriteTextFile(bait, "kept\n");
  // The writer starts on a folder in good order and the place changes afterwards, so a check made
  // only at the start would not be enough.
  const auto log = Make();
  GetParam().prepare(folder(), bait);
  log->LogDebug("planted");
  EXPECT_EQ(test::ReadTextFile(bait), "kept\n");
  std::error_code error;
  const auto file = folder() / "Basic.log.20240131-001";
  // exists() follows links, so in the linked case the file read here is the bait itself.
  if (std::filesystem::exists(file, error)) {
    EXPECT_EQ(test::ReadTextFile(file).find("planted"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, LogWriterPlaceTest,
    testing::Values(ForeignPlace{"FolderOthersMayWrite", false,
                                 [](const auto &folder, const auto &) {
                                   std::filesystem::permissions(folder, std::filesystem::perms(0777));
                                 }},
                    ForeignPlace{"FileNameLinkedElsewhere", false,
                                 [](const auto &folder, const auto &bait) {
                                   // create_symlink throws if the name is taken, so this relies on
                                   // Make() leaving no log file before the first entry.
                                   std::filesystem::create_symlink(bait, folder / "Basic.log.20240131-001");
                                 }},
                    ForeignPlace{"FolderOfAnotherAccount", true,
                                 [](const auto &folder, const auto &) {
                                   // A failed ASSERT leaves only this lambda; the test is marked
                                   // as failed but goes on.
                                   ASSERT_EQ(::chown(folder.c_str(), test::kUnprivilegedAccount,
                                                     test::kUnprivilegedAccount),
                                             0);
                                 }}),
    [](const testing::TestParamInfo<ForeignPlace> &place) { return std::string(place.param.name); });

} // namespace
} // namespace ostral
