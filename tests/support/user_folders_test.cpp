/*
 * Checks one rule for three per-user folders: an absolute value of the XDG variable is used,
 * anything else gives a fixed folder below HOME, and "Ostral" is appended either way. Each row
 * runs the same test, which changes the environment and asks for the folder again each time.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/user_folders.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

namespace fs = std::filesystem;

struct UserFolder {
  const char *variable;
  const char *homeRelative;
  // Called anew for each expectation, so the folder must follow the environment of that moment and
  // not an earlier answer.
  std::function<fs::path()> folder;
};

// Found by googletest through the namespace of the type; without it a failure would show the raw
// bytes of the row.
void PrintTo(const UserFolder &row, std::ostream *out) {
  *out << row.variable;
}

class UserFolderTest : public testing::TestWithParam<UserFolder> {
protected:
  test::TempDir home;
  test::ScopedEnv homeVariable{"HOME", home.path().string()};
};

TEST_P(UserFolderTest, AnAbsoluteValueIsTakenAndARelativeOneIsIgnored) {
  const UserFolder &row = GetParam();
  {
    // The block ends the life of this value before the relative ones are tried.
    const test::ScopedEnv absolute(row.variable, (home.path() / "elsewhere").string());
    EXPECT_EQ(row.folder(), home.path() / "elsewhere" / "Ostral");
  }
  // A relative value would put the user's files under whatever folder the
  // program was started in.
  for (const char *relative : {"relative", "./relative", "../relative"}) {
    const test::ScopedEnv ignored(row.variable, relative);
    EXPECT_EQ(row.folder(), home.path() / row.homeRelative / "Ostral") << relative;
  }
  const test::ScopedEnv unset(row.variable, std::nullopt);
  EXPECT_EQ(row.folder(), home.path() / row.homeRelative / "Ostral");
}

INSTANTIATE_TEST_SUITE_P(Folders, UserFolderTest,
                         testing::Values(UserFolder{"XDG_STATE_HOME", ".local/state", LogFolder},
                                         UserFolder{"XDG_CONFIG_HOME", ".config", UserConfigFolder},
                                         UserFolder{"XDG_DATA_HOME", ".local/share", UserDataFolder}),
                         [](const testing::TestParamInfo<UserFolder> &row) {
                           // Test names may not contain arbitrary characters, so the variable's
                           // name is converted first.
                           return test::TestNameOf(row.param.variable);
                         });

} // namespace
} // namespace ostral
