#include <gtest/gtest.h>

#include "app/command_line.h"

namespace ostral {
namespace {

TEST(CommandLine, NotrayAnywhereInAnyCaseSuppressesTheTray) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{}, true},
      {{"NOTRAY"}, false},
      {{"notray"}, false},
      {{"--verbose", "xNoTrayx"}, false},
      {{"NOT", "RAY"}, true},
  };
  for (const auto &[arguments, tray] : cases)
    EXPECT_EQ(WantsTray(arguments), tray) << testing::PrintToString(arguments);
}

} // namespace
} // namespace ostral
