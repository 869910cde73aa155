#include <gtest/gtest.h>

#include <set>

#include "modules/secret_functions.h"
#include "tests/modules/expected_rows.h"

namespace ostral::test {
namespace {

// The trace masks exactly the functions of the tables that take a secret,
// and the list names no function that no table has.
TEST(SecretFunctionsTest, ListMatchesTheTables) {
  std::set<std::string_view> tableFunctions;
  for (ModuleKind kind : {ModuleKind::Capi, ModuleKind::Pkcs11, ModuleKind::Card, ModuleKind::Atm}) {
    for (const ExpectedRow &row : ExpectedRows(kind)) {
      tableFunctions.insert(row.function);
      EXPECT_EQ(FunctionTakesSecret(row.function), ExpectedToTakeSecret(row.function)) << row.function;
    }
  }
  for (std::string_view function : kSecretTakingFunctions) {
    EXPECT_TRUE(tableFunctions.contains(function)) << function;
  }
  EXPECT_FALSE(FunctionTakesSecret("login")) << "names compare exactly";
  EXPECT_FALSE(FunctionTakesSecret("DefaultPinCheck")) << "its PIN never comes from the page";
}

} // namespace
} // namespace ostral::test
