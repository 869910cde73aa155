#pragma once

// What every function of the four library tables must do, written down from
// the tables' own documentation (docs/modules.md), independently of the
// agent's rows: the exports it calls, each with its arguments, and the kind
// of reply.
//
// An argument list is a space-separated list of tokens:
//   T<k>     Param<k> as text            I<k>   Param<k> read as an integer
//   #<n>     the fixed integer n         D      the digits of Param1, as an array
//   P        the configured default PIN  S      the configured symmetric-cipher constant
//   H        the Base64 form of the digest the preceding export answered

#include <string>
#include <string_view>
#include <vector>

#include "modules/module_kind.h"

namespace ostral::test {

// SerialText: a text whose characters other than ASCII letters and digits
// are dropped.
enum class ExpectedReply { Number, Text, SerialText, AgentVersion, Finalize };

struct ExpectedCall {
  std::string_view exportName;
  std::string_view arguments;
  // The byte count of the decorated name, 4 per argument.
  int DecoratedBytes() const;
  std::vector<std::string_view> Tokens() const;
};

struct ExpectedRow {
  std::string_view function;
  std::vector<ExpectedCall> calls; // empty for the agent's own rows
  ExpectedReply reply;
};

// The rows of one kind, in the documented order.
const std::vector<ExpectedRow> &ExpectedRows(ModuleKind kind);

// The functions whose parameters carry a PIN, password or key.
extern const std::vector<std::string_view> kSecretTakingFunctions;
bool ExpectedToTakeSecret(std::string_view function);

// Functions every kind's dispatcher answers itself; they never reach a table
// over the network.
bool AnsweredByDispatcher(std::string_view function);

// The values the tests configure for the two installation secrets.
inline constexpr char kTestDefaultPinHex[] = "3132333435363738";
inline constexpr char kTestDefaultPinBytes[] = "12345678";
inline constexpr char kTestSymmetricConstantText[] = "K7q!z2Wm";
inline constexpr char16_t kTestSymmetricConstant[] = u"K7q!z2Wm";
// A digest as the CAPI HashFile export answers it, and its Base64 form.
inline constexpr char16_t kTestDigestHex[] = u"48656C6C6F";
inline constexpr char16_t kTestDigestBase64[] = u"SGVsbG8=";

// setting.ini lines that configure both secrets.
std::string ModuleSecretSettings();

} // namespace ostral::test
