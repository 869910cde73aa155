#include "tests/modules/test_modules.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "support/text.h"
#include "tests/modules/fixtures/hex_units.h"

namespace ostral::test {
namespace {

std::vector<std::string> SplitTabs(const std::string &line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) {
    fields.push_back(field);
  }
  return fields;
}

// Two-digit hexadecimal values one after another.
std::vector<uint32_t> HexBytes(std::string_view hex) {
  std::vector<uint32_t> values;
  for (std::size_t i = 0; i + 2 <= hex.size(); i += 2) {
    values.push_back(static_cast<uint32_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return values;
}

std::vector<int32_t> DigitList(const std::string &list) {
  std::vector<int32_t> digits;
  std::istringstream in(list);
  std::string digit;
  while (std::getline(in, digit, ',')) {
    digits.push_back(std::stoi(digit));
  }
  return digits;
}

RecordedArgument ParseArgument(const std::string &field) {
  const std::string body = field.size() > 2 ? field.substr(2) : std::string();
  if (field.rfind("i:", 0) == 0) {
    return static_cast<int32_t>(std::stol(body));
  }
  if (field.rfind("a:", 0) == 0) {
    return DigitList(body);
  }
  if (field.rfind("b:", 0) == 0) {
    std::string bytes;
    for (uint32_t value : HexBytes(body)) {
      bytes += static_cast<char>(value);
    }
    return bytes;
  }
  return test_module::UnitsFromHex(body);
}

struct ArgumentText {
  std::string operator()(int32_t value) const { return "i:" + std::to_string(value); }
  std::string operator()(const std::u16string &text) const { return "t:" + Utf16ToUtf8(text); }
  std::string operator()(const std::vector<int32_t> &digits) const {
    std::string list = "a:";
    for (int32_t digit : digits) {
      list += std::to_string(digit) + ",";
    }
    return list;
  }
  std::string operator()(const std::string &bytes) const { return "b:" + bytes; }
};

} // namespace

std::filesystem::path TestModuleDir() {
  return OSTRAL_TEST_MODULE_DIR;
}

std::filesystem::path PartialTestModuleDir() {
  return TestModuleDir() / "partial";
}

void PrintTo(const RecordedCall &call, std::ostream *out) {
  *out << call.exportName << "(";
  for (const RecordedArgument &argument : call.arguments) {
    *out << " " << std::visit(ArgumentText{}, argument);
  }
  *out << " )";
}

std::string EncodeUnits(std::u16string_view text) {
  return test_module::HexUnits(text);
}

TestModuleScope::TestModuleScope()
    : recordFile_(dir_.path() / "calls.txt"), resultsFile_(dir_.path() / "results.txt"),
      recordVariable_(kTestModuleRecordVariable, recordFile_.string()),
      resultsVariable_(kTestModuleResultsVariable, resultsFile_.string()) {
  WriteTextFile(resultsFile_, "");
}

void TestModuleScope::SetIntegerResult(std::string_view exportName, int32_t value) {
  SetResult(exportName, "i:" + std::to_string(value));
}

void TestModuleScope::SetTextResult(std::string_view exportName, std::u16string_view text) {
  SetResult(exportName, "t:" + EncodeUnits(text));
}

void TestModuleScope::SetNullTextResult(std::string_view exportName) {
  SetResult(exportName, "t-");
}

void TestModuleScope::SetSignerOrderLength(int32_t digits) {
  SetResult("SelectSignerExOrder#digits", "i:" + std::to_string(digits));
}

void TestModuleScope::SetResult(std::string_view exportName, const std::string &encoded) {
  const auto found = std::find_if(results_.begin(), results_.end(),
                                  [exportName](const auto &result) { return result.first == exportName; });
  if (found != results_.end()) {
    found->second = encoded;
  } else {
    results_.emplace_back(std::string(exportName), encoded);
  }
  std::string text;
  for (const auto &[name, value] : results_) {
    text += name + '\t' + value + '\n';
  }
  WriteTextFile(resultsFile_, text);
}

std::vector<RecordedCall> TestModuleScope::Calls() const {
  std::vector<RecordedCall> calls;
  if (!std::filesystem::exists(recordFile_)) {
    return calls;
  }
  std::istringstream in(ReadTextFile(recordFile_));
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = SplitTabs(line);
    RecordedCall call{fields.empty() ? std::string() : fields[0], {}};
    for (std::size_t i = 1; i < fields.size(); ++i) {
      call.arguments.push_back(ParseArgument(fields[i]));
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

void TestModuleScope::ClearCalls() {
  std::filesystem::remove(recordFile_);
}

} // namespace ostral::test
