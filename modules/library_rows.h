#pragma once

#include "modules/function_table.h"

namespace ostral {

// Rows that more than one library table holds.

// CAPI and PKCS11: the agent answers the version names itself.
inline constexpr FunctionRow kLibraryAgentRows[] = {
    AgentRow("GetAgentVersion", &AgentVersionRow), AgentRow("GetVersion", &AgentVersionRow),
    AgentRow("GetDllVersion", &AgentVersionRow),   AgentRow("GetDLLVersion", &AgentVersionRow),
    AgentRow("finalizeAgent", &FinalizeAgentRow),
};

// The PDF exports of the CAPI and PKCS11 libraries.
inline constexpr FunctionRow kPdfRows[] = {
    Row("DecryptPdf", 8, {Text(1), Int(2)}, ReplyKind::Number),
    Row("SavePdf", 0, {}, ReplyKind::Number),
    Row("ShowPdf", 0, {}, ReplyKind::Number),
    Row("GetPdfFileName", 0, {}, ReplyKind::Text),
    Row("DeletePdf", 0, {}, ReplyKind::Number),
};
static_assert(RowsAreConsistent(kPdfRows));

} // namespace ostral
