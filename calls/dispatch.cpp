#include "calls/dispatch.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "modules/module_call.h"
#include "support/text.h"

namespace ostral {
namespace {

CallReply NoServiceReply() {
  return ReplyText(-1, u"指定的 DllToken 已經逾時, 無法執行");
}

bool IsAtm(const ServiceEntry &entry) {
  return entry.service && entry.service->kind() == ModuleKind::Atm;
}

CallReply GetServerAuth(ServiceEntry &entry, const CallSlots &) {
  if (!entry.service)
    return NoServiceReply();
  return IsAtm(entry) ? ReplyNumbers(0, 0) : ReplyText(0, entry.auth.ServerCode());
}
CallReply GetServerCode(ServiceEntry &entry, const CallSlots &) {
  return ReplyText(0, entry.auth.ServerCode());
}
CallReply VerifyServerResponse(ServiceEntry &entry, const CallSlots &slots) {
  return ReplyNumbers(0, entry.auth.VerifyServerResponse(slots[1]));
}
CallReply GenAuthenCode(ServiceEntry &, const CallSlots &) {
  return ReplyNumbers(0, 3006);
}
CallReply GetAuthenCodeData(ServiceEntry &entry, const CallSlots &) {
  return ReplyText(0, entry.auth.AuthenCodeData());
}
CallReply CheckAuthenResponse(ServiceEntry &entry, const CallSlots &slots) {
  return ReplyNumbers(0, entry.auth.CheckAuthenResponse(slots[1]));
}
CallReply GetAuthenState(ServiceEntry &, const CallSlots &) {
  return ReplyNumbers(0, 0);
}

struct AgentFunction {
  std::u16string_view name;
  CallReply (*answer)(ServiceEntry &, const CallSlots &);
};

// Functions the agent answers itself, for every kind, without the module.
constexpr std::array kAgentFunctions{
    AgentFunction{u"GetServerAuth", GetServerAuth},
    AgentFunction{u"GetServerCode", GetServerCode},
    AgentFunction{u"VerifyServerResponse", VerifyServerResponse},
    AgentFunction{u"GenAuthenCode", GenAuthenCode},
    AgentFunction{u"GetAuthenCodeData", GetAuthenCodeData},
    AgentFunction{u"CheckAuthenResponse", CheckAuthenResponse},
    AgentFunction{u"GetAuthenState", GetAuthenState},
};

// What an ATM service answers before its server authentication succeeded.
constexpr std::array<std::u16string_view, 8> kAtmOpenFunctions{
    u"GetAgentVersion", u"GetVersion",       u"GetDllVersion", u"GetDLLVersion",
    u"GetErrorCode",    u"GetCapiErrorCode", u"GetErrorMsg",   u"SetCommunityType",
};

const AgentFunction *FindAgentFunction(std::u16string_view name) {
  const auto found = std::find_if(kAgentFunctions.begin(), kAgentFunctions.end(),
                                  [name](const AgentFunction &function) { return function.name == name; });
  return found == kAgentFunctions.end() ? nullptr : &*found;
}

bool AtmGateCloses(const ServiceEntry &entry, std::u16string_view name) {
  return IsAtm(entry) && entry.auth.code() != AuthState::kAuthenticated &&
         std::find(kAtmOpenFunctions.begin(), kAtmOpenFunctions.end(), name) == kAtmOpenFunctions.end();
}

} // namespace

CallReply DispatchCall(std::string_view tokenText, const CallSlots &slots, const std::string &origin,
                       const DispatchContext &context) {
  const int32_t token = StrToL(tokenText);
  if (tokenText.empty() || token == 0)
    return ReplyText(-1, u"沒有指定 DllToken, 無法執行");
  const std::shared_ptr<ServiceEntry> entry = context.table.Find(token, origin);
  if (!entry)
    return ReplyText(-1, u"沒有找到指定的 DllToken, 無法執行");

  std::lock_guard callLock(entry->callMutex);
  const std::u16string_view name = slots[0];
  if (const AgentFunction *function = FindAgentFunction(name))
    return function->answer(*entry, slots);
  if (AtmGateCloses(*entry, name))
    return ReplyNumbers(0, entry->auth.code());
  if (!entry->service)
    return NoServiceReply();
  return CallModuleFunction(*entry->service, slots, ModuleCallContext{context.log, context.agentDir});
}

} // namespace ostral
