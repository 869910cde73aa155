#pragma once

#include "modules/function_table.h"

namespace ostral {

// The exports of the ATM family that the ATM and CARD tables both answer the
// same way. Every argument of this family is a page parameter passed as text.
inline constexpr FunctionRow kAtmFamilyRows[] = {
    Row("ReadSN", 0, {}, ReplyKind::Number),
    Row("Read1001", 0, {}, ReplyKind::Number),
    Row("ReadCardNo", 0, {}, ReplyKind::Number),
    Row("GenRandom", 0, {}, ReplyKind::Number),
    Row("UnlockANPin", 0, {}, ReplyKind::Number),
    Row("ConnectCard", 0, {}, ReplyKind::Number),
    Row("DisConnectCard", 0, {}, ReplyKind::Number),
    Row("GetCardType", 0, {}, ReplyKind::Number),
    Row("ClearCard", 0, {}, ReplyKind::Number),
    Row("VerifyANPin", 4, {Text(1)}, ReplyKind::Number),
    Row("ResetANPIN", 4, {Text(1)}, ReplyKind::Number),
    Row("VerifyPin", 4, {Text(1)}, ReplyKind::Number),
    Row("GenerateTAC", 4, {Text(1)}, ReplyKind::Number),
    Row("VerifyServerResponse", 4, {Text(1)}, ReplyKind::Number),
    Row("TermAuth", 8, {Text(1), Text(2)}, ReplyKind::Number),
    Row("TWNCH1", 8, {Text(1), Text(2)}, ReplyKind::Number),
    Row("TWNCH2", 8, {Text(1), Text(2)}, ReplyKind::Number),
    Row("TWNCH3", 16, {Text(1), Text(2), Text(3), Text(4)}, ReplyKind::Number),
    Row("FISC1", 16, {Text(1), Text(2), Text(3), Text(4)}, ReplyKind::Number),
    Row("FISC2", 20, {Text(1), Text(2), Text(3), Text(4), Text(5)}, ReplyKind::Text),
    Row("Get1001", 0, {}, ReplyKind::Text),
    Row("GetRand", 0, {}, ReplyKind::Text),
    Row("GetTAC", 0, {}, ReplyKind::Text),
    Row("GetCardNo", 0, {}, ReplyKind::Text),
    Row("GetErrorMsg", 0, {}, ReplyKind::Text),
    Row("GetServerCode", 0, {}, ReplyKind::Text),
    Row("GetServerAuth", 0, {}, ReplyKind::Number),
};
static_assert(RowsAreConsistent(kAtmFamilyRows));

// ATM and CARD: only these two version names are the agent's.
inline constexpr FunctionRow kAtmFamilyAgentRows[] = {
    AgentRow("GetAgentVersion", &AgentVersionRow),
    AgentRow("GetVersion", &AgentVersionRow),
    AgentRow("finalizeAgent", &FinalizeAgentRow),
};

} // namespace ostral
