#include "tests/modules/table_walk.h"

#include "support/text.h"

namespace ostral::test {
namespace {

int32_t RowNumber(int index) {
  return 7000 + index;
}

// The Chinese text result of a text row, as the module gives it and as the
// reply must carry it.
std::u16string RowText(const ExpectedRow &row) {
  return u"結果：" + Widen(row.function);
}
std::string RowTextUtf8(const ExpectedRow &row) {
  return "結果：" + std::string(row.function);
}

bool TakesDigits(const ExpectedRow &row) {
  for (const ExpectedCall &call : row.calls) {
    if (call.arguments.find('D') != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

int32_t WalkInteger(int slot, int index) {
  return slot * 1000 + index;
}

RecordedArgument ExpectedArgument(std::string_view token, const CallSlots &slots, int index) {
  const char kind = token[0];
  const std::string rest(token.substr(1));
  switch (kind) {
  case 'T':
    return slots[std::stoul(rest)];
  case 'I':
    return WalkInteger(std::stoi(rest), index);
  case '#':
    return static_cast<int32_t>(std::stol(rest));
  case 'D': {
    std::vector<int32_t> digits;
    for (char16_t unit : slots[1]) {
      digits.push_back(unit - u'0');
    }
    return digits;
  }
  case 'P':
    return std::string(kTestDefaultPinBytes);
  case 'S':
    return std::u16string(kTestSymmetricConstant);
  default:
    return std::u16string(kTestDigestBase64);
  }
}

std::vector<RecordedArgument> ExpectedArguments(const ExpectedCall &call, const CallSlots &slots, int index) {
  std::vector<RecordedArgument> arguments;
  for (std::string_view token : call.Tokens()) {
    arguments.push_back(ExpectedArgument(token, slots, index));
  }
  return arguments;
}

} // namespace

std::u16string Widen(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::string Narrow(std::u16string_view text) {
  return Utf16ToUtf8(text);
}

std::string WalkParamMarker(int slot, int index) {
  // Appended piece by piece: a literal in front of a temporary string trips
  // GCC 12's false -Wrestrict report in optimised builds.
  return std::string("v").append(std::to_string(index)).append("p").append(std::to_string(slot));
}

std::u16string WalkParam(int slot, int index) {
  return Widen(std::to_string(WalkInteger(slot, index)) + WalkParamMarker(slot, index)) + u"號參數";
}

CallSlots WalkSlots(const ExpectedRow &row, int index) {
  CallSlots slots;
  slots[0] = Widen(row.function);
  for (int slot = 1; slot <= 9; ++slot) {
    slots[static_cast<std::size_t>(slot)] = WalkParam(slot, index);
  }
  if (TakesDigits(row)) {
    slots[1] = u"021";
  }
  return slots;
}

void ScriptRowResults(TestModuleScope &module, const ExpectedRow &row, int index) {
  if (row.calls.empty()) {
    return;
  }
  for (const ExpectedCall &call : row.calls) {
    module.SetTextResult(call.exportName, kTestDigestHex);
  }
  const std::string_view last = row.calls.back().exportName;
  if (row.reply == ExpectedReply::Number) {
    module.SetIntegerResult(last, RowNumber(index));
  } else if (row.reply == ExpectedReply::SerialText) {
    module.SetTextResult(last, u"序號 AB-12 cd");
  } else {
    module.SetTextResult(last, RowText(row));
  }
  if (TakesDigits(row)) {
    module.SetSignerOrderLength(3);
  }
}

std::vector<RecordedCall> ExpectedRowCalls(const ExpectedRow &row, const CallSlots &slots, int index) {
  std::vector<RecordedCall> calls;
  for (const ExpectedCall &call : row.calls) {
    calls.push_back({std::string(call.exportName), ExpectedArguments(call, slots, index)});
  }
  return calls;
}

CallReply ExpectedRowReply(const ExpectedRow &row, int index, const std::string &agentVersion) {
  switch (row.reply) {
  case ExpectedReply::Number:
    return "||0||" + std::to_string(RowNumber(index)) + "||";
  case ExpectedReply::Text:
    return "||0||" + RowTextUtf8(row) + "||";
  case ExpectedReply::SerialText:
    return "||0||AB12cd||";
  case ExpectedReply::AgentVersion:
    return "||0||" + agentVersion + "||";
  case ExpectedReply::Finalize:
    break;
  }
  return "||-1||-1||";
}

} // namespace ostral::test
