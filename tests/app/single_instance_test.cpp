/*
 * Checks which copy of a program may start when the lock lives in the user's runtime folder. Each
 * test points XDG_RUNTIME_DIR at a folder of its own choosing through a scoped variable, then asks
 * for the lock or for the folder itself. In the lock tests the folder is declared first, so it
 * outlives the variable and the locks that use it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/paths.h"
#include "platform/process.h"
#include "support/unique_fd.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

constexpr char kProgram[] = "ostral45-lock-test";

TEST(SingleInstanceLockTest, SecondCopyOfTheSameUserIsTurnedAway) {
  test::TempDir runtime;
  const test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
  auto first = SingleInstanceLock::Acquire(kProgram);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(SingleInstanceLock::Acquire(kProgram).has_value());
  // Destroying the first holder must be enough to free the name, within the same process and
  // folder.
  first.reset();
  EXPECT_TRUE(SingleInstanceLock::Acquire(kProgram).has_value());
}

TEST(SingleInstanceLockTest, ARelativeRuntimeFolderIsNoRuntimeFolder) {
  const test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", "relative");
  EXPECT_EQ(RuntimeDirectory(), "/tmp");
}

// A runtime folder others may write (the /tmp fallback): another account
// makes the lock file first and holds its lock, which must not keep this
// user's agent from starting.
TEST(SingleInstanceLockTest, LockFileOfAnotherAccountDoesNotStopTheAgent) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "a file of another account needs root";
  test::TempDir runtime;
  // 01777 is the mode of /tmp: everyone may create files, and the sticky bit keeps users from
  // deleting each other's.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms(01777));
  const test::ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path().string());
  const auto planted = runtime.path() / (std::string(kProgram) + ".lock");
  const UniqueFd held(::open(planted.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  ASSERT_GE(held.get(), 0);
  // The umask may have cleared bits of the 0666 given to open, so the mode is set again
  // explicitly.
  ASSERT_EQ(::fchmod(held.get(), 0666), 0);
  ASSERT_EQ(::fchown(held.get(), test::kUnprivilegedAccount, test::kUnprivilegedAccount), 0);
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  EXPECT_TRUE(SingleInstanceLock::Acquire(kProgram).has_value());
}

} // namespace
} // namespace ostral
