#include "calls/dispatch.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <optional>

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

// What an agent function answers from: the call's slots and, for a function
// that hands out a server code, the code drawn before the entry's lock.
struct AgentCall {
  const CallSlots &slots;
  std::optional<AuthState::DrawnCode> drawn;
};

CallReply GetServerAuth(ServiceEntry &entry, AgentCall &call) {
  if (!entry.service)
    return NoServiceReply();
  return IsAtm(entry) ? ReplyNumbers(0, 0) : ReplyText(0, entry.auth.ServerCode(std::move(*call.drawn)));
}
CallReply GetServerCode(ServiceEntry &entry, AgentCall &call) {
  return ReplyText(0, entry.auth.ServerCode(std::move(*call.drawn)));
}
CallReply VerifyServerResponse(ServiceEntry &entry, AgentCall &call) {
  return ReplyNumbers(0, entry.auth.VerifyServerResponse(call.slots[1]));
}
CallReply GenAuthenCode(ServiceEntry &, AgentCall &) {
  return ReplyNumbers(0, 3006);
}
CallReply GetAuthenCodeData(ServiceEntry &entry, AgentCall &) {
  return ReplyText(0, entry.auth.AuthenCodeData());
}
CallReply CheckAuthenResponse(ServiceEntry &entry, AgentCall &call) {
  return ReplyNumbers(0, entry.auth.CheckAuthenResponse(call.slots[1]));
}
CallReply GetAuthenState(ServiceEntry &, AgentCall &) {
  return ReplyNumbers(0, 0);
}

struct AgentFunction {
  std::u16string_view name;
  CallReply (*answer)(ServiceEntry &, AgentCall &);
  // Draws a server code: settings, a random number and digests, the work of
  // the call, done before the entry's lock so that calls on one service
  // wait for each other only as long as handing the code out takes.
  bool drawsServerCode = false;
};

// Functions the agent answers itself, for every kind, without the module.
constexpr std::array kAgentFunctions{
    AgentFunction{u"GetServerAuth", GetServerAuth, true},
    AgentFunction{u"GetServerCode", GetServerCode, true},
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

  const std::u16string_view name = slots[0];
  if (const AgentFunction *function = FindAgentFunction(name)) {
    AgentCall call{slots, std::nullopt};
    // An ATM service's GetServerAuth hands out no code: its draw is wasted,
    // as its kind can be told only under the lock.
    if (function->drawsServerCode)
      call.drawn = entry->auth.DrawServerCode();
    std::lock_guard callLock(entry->callMutex);
    return function->answer(*entry, call);
  }
  std::lock_guard callLock(entry->callMutex);
  if (AtmGateCloses(*entry, name))
    return ReplyNumbers(0, entry->auth.code());
  if (!entry->service)
    return NoServiceReply();
  return CallModuleFunction(*entry->service, slots, ModuleCallContext{context.log, context.agentDir});
}

} // namespace ostral
