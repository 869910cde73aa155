/*
 * Runs WriteFileAtomically in a temporary folder, once over an existing file and once with a
 * failure at its first and at its last step.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/atomic_file.h"
#include "tests/common/test_env.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;

size_t EntriesIn(const fs::path &folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto &entry : fs::directory_iterator(folder))
    ++count;
  return count;
}

TEST(AtomicFile, ReplacesTheFileWholeWithItsModeAndLeavesNothingBeside) {
  TempDir dir;
  const fs::path file = dir.path() / "secret.key";
  // The old text is longer than "new", so overwriting in place without truncating would leave its
  // tail behind.
  WriteTextFile(file, "old contents that are longer");
  ASSERT_TRUE(WriteFileAtomically(file, "new", 0600));
  EXPECT_EQ(ReadTextFile(file), "new");
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(AtomicFile, AFailedStepIsNamedAndLeavesTheTargetAndTheFolderAsTheyWere) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(WriteFileAtomically(dir.path() / "missing" / "setting.ini", "x", 0644, &error));
  EXPECT_TRUE(error.starts_with("cannot create a file beside ")) << error;

  // A folder in the target's place: everything but the rename succeeds.
  const fs::path occupied = dir.path() / "occupied";
  // rename(2) refuses to put a regular file onto a directory, so this fails only at the end.
  fs::create_directory(occupied);
  WriteTextFile(occupied / "inside", "kept");
  EXPECT_FALSE(WriteFileAtomically(occupied, "x", 0644, &error));
  EXPECT_TRUE(error.starts_with("cannot rename onto " + occupied.string())) << error;
  EXPECT_EQ(ReadTextFile(occupied / "inside"), "kept");
  // The count is 1 for "occupied" itself; a temporary file left by the failed rename would make it
  // 2.
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

} // namespace
} // namespace ostral::test
