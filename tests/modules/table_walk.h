#pragma once

// One pass over a kind's function table: for every row, the parameters the
// page sends, the results the test module is told to give, and the calls and
// the reply that must follow.

#include <string>
#include <vector>

#include "support/call_reply.h"
#include "tests/modules/expected_rows.h"
#include "tests/modules/test_modules.h"

namespace ostral::test {

std::u16string Widen(std::string_view ascii);
// UTF-8, for failure messages.
std::string Narrow(std::u16string_view text);

// Param<slot> of the row at position index: a number the integer reading
// takes, then a marker unique to the row and slot, then Chinese text.
std::u16string WalkParam(int slot, int index);
// The marker inside WalkParam, which must never show in a log for a
// function that takes a secret.
std::string WalkParamMarker(int slot, int index);

CallSlots WalkSlots(const ExpectedRow &row, int index);
// Tells the module what each export of the row answers.
void ScriptRowResults(TestModuleScope &module, const ExpectedRow &row, int index);
std::vector<RecordedCall> ExpectedRowCalls(const ExpectedRow &row, const CallSlots &slots, int index);
// The agent version as setting.ini holds it.
CallReply ExpectedRowReply(const ExpectedRow &row, int index, const std::string &agentVersion);

} // namespace ostral::test
