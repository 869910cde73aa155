#pragma once

// The test module libraries, for every test that needs a real module.
//
// CMake builds one shared library per library kind under the kind's file name
// (its row in modules/module_kinds.h), from fixtures/<kind>_module.cpp:
//   <build>/test-modules/<file>     target ostral_test_module_<kind>
// and the same four under <build>/test-modules/partial/ with a few exports
// left out (kPartialMissingExports below). Each exports every function of its
// kind's table under the plain name (see docs/modules.md).
//
// Every call is appended to the file named by $OSTRAL45_TEST_MODULE_RECORD
// (nothing is recorded when it is unset), one line per call:
//   <export name> TAB <argument> TAB <argument> ...
// with each argument written as
//   i:<decimal>                an integer
//   t:<hex of UTF-16 units>    a text, four upper-case hex digits per unit ("t-" for a null pointer)
//   a:<d>,<d>,...              SelectSignerExOrder's digit array
//   b:<hex of bytes>           Login2's 8-bit text, up to its zero byte
//
// Results come from the file named by $OSTRAL45_TEST_MODULE_RESULTS, read on
// every call, one line per export:
//   <export name> TAB i:<decimal>              integer result
//   <export name> TAB t:<hex of UTF-16 units>  text result ("t-" returns a null pointer)
//   SelectSignerExOrder#digits TAB i:<count>   how many digits SelectSignerExOrder reads
// An export without a line returns 0, or its own name as the text.
//
// TestModuleScope (below) sets both variables to files in a temporary folder
// and reads and writes them; a test that starts the agent as a separate
// process passes the same two variables in AgentProcess::Options::environment.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "modules/module_kinds.h"
#include "tests/common/test_env.h"

namespace ostral::test {

inline constexpr char kTestModuleRecordVariable[] = "OSTRAL45_TEST_MODULE_RECORD";
inline constexpr char kTestModuleResultsVariable[] = "OSTRAL45_TEST_MODULE_RESULTS";

inline constexpr const char *kCapiModuleFile = ModuleKindOf(ModuleKind::Capi).file;
inline constexpr const char *kPkcs11ModuleFile = ModuleKindOf(ModuleKind::Pkcs11).file;
inline constexpr const char *kCardModuleFile = ModuleKindOf(ModuleKind::Card).file;
inline constexpr const char *kAtmModuleFile = ModuleKindOf(ModuleKind::Atm).file;

// The folders holding the full and the partial test modules.
std::filesystem::path TestModuleDir();
std::filesystem::path PartialTestModuleDir();

// Exports that the partial modules leave out.
inline constexpr std::string_view kPartialMissingExports[] = {
    "GetErrorCode", "GetErrorMsg", "SelectSignerExOrder",
    "HashFile",                                  // CAPI
    "Login2",       "Logout",      "SymEncrypt", // PKCS11 (and GetErrorMsg)
    "ReadSN",       "GetRand",     "GetSN",      // ATM family and CARD (and GetErrorCode)
};

using RecordedArgument = std::variant<int32_t, std::u16string, std::vector<int32_t>, std::string>;

struct RecordedCall {
  std::string exportName;
  std::vector<RecordedArgument> arguments;
  bool operator==(const RecordedCall &) const = default;
};

// For readable failure messages.
void PrintTo(const RecordedCall &call, std::ostream *out);

std::string EncodeUnits(std::u16string_view text);

class TestModuleScope {
public:
  TestModuleScope();
  TestModuleScope(const TestModuleScope &) = delete;
  TestModuleScope &operator=(const TestModuleScope &) = delete;

  void SetIntegerResult(std::string_view exportName, int32_t value);
  void SetTextResult(std::string_view exportName, std::u16string_view text);
  void SetNullTextResult(std::string_view exportName);
  void SetSignerOrderLength(int32_t digits);

  std::vector<RecordedCall> Calls() const;
  void ClearCalls();

  const std::filesystem::path &recordFile() const { return recordFile_; }
  const std::filesystem::path &resultsFile() const { return resultsFile_; }

private:
  void SetResult(std::string_view exportName, const std::string &encoded);

  TempDir dir_;
  std::filesystem::path recordFile_;
  std::filesystem::path resultsFile_;
  ScopedEnv recordVariable_;
  ScopedEnv resultsVariable_;
  std::vector<std::pair<std::string, std::string>> results_;
};

} // namespace ostral::test
