#include "modules/tpm/tpm_table.h"

#include <array>
#include <string_view>

#include "modules/function_table.h"
#include "modules/tpm/tpm_key_service.h"
#include "support/text.h"

namespace ostral {
namespace {

constexpr char16_t kNoServiceMessage[] = u"沒有指定 DllToken, 無法執行";
constexpr char16_t kUnknownFunctionMessage[] = u"無效的 Function 名稱";

struct TpmCallInput {
  ModuleService &service;
  TpmKeyService &keys;
  const CallSlots &slots;
  const ModuleCallContext &context;
};

using TpmHandler = CallReply (*)(const TpmCallInput &);

struct TpmFunction {
  std::u16string_view name;
  TpmHandler handler;
  bool touches; // a call answered with code 0 counts as a use of the service
};

// Operations of a service that is not ready answer -1 and reach no key store.
template <typename Operation> CallReply ReadyNumber(const TpmCallInput &in, Operation operation) {
  return ReplyNumbers(0, in.service.ready() ? operation() : tpm_result::kNotReady);
}

CallReply ReadyText(const TpmCallInput &in, const std::string &text) {
  return ReplyText(0, in.service.ready() ? WidenBytes(text) : std::u16string());
}

// The agent answers these rows as it does for every module kind.
RowCall AgentRowCall(const TpmCallInput &in) {
  return RowCall{in.service, in.slots, in.context, CallCodeRule::ServiceReady};
}

CallReply AgentVersion(const TpmCallInput &in) {
  return AgentVersionRow(FunctionRow{}, AgentRowCall(in));
}

CallReply Finalize(const TpmCallInput &in) {
  return FinalizeAgentRow(FunctionRow{}, AgentRowCall(in));
}

CallReply EmptyText(const TpmCallInput &) {
  return ReplyText(0, u"");
}

CallReply SetProvider(const TpmCallInput &in) {
  return ReadyNumber(in, [&] { return in.keys.SetProvider(WcsToL(in.slots[1]), in.context.log); });
}

CallReply GenEccKey(const TpmCallInput &in) {
  return ReadyNumber(in, [&] { return in.keys.GenEccKey(in.slots[1], in.context.log); });
}

CallReply SelectSigner(const TpmCallInput &in) {
  return ReadyNumber(in, [&] { return in.keys.SelectSigner(in.slots[1], in.context.log); });
}

CallReply Sign(const TpmCallInput &in) {
  return ReadyNumber(in, [&] { return in.keys.Sign(in.slots[1], in.context.log); });
}

CallReply PublicKey(const TpmCallInput &in) {
  return ReadyText(in, in.keys.publicKeyText());
}

CallReply Signature(const TpmCallInput &in) {
  return ReadyText(in, in.keys.signatureText());
}

constexpr std::array<TpmFunction, 11> kTpmFunctions{{
    {u"GetAgentVersion", AgentVersion, true},
    {u"GetVersion", AgentVersion, true},
    {u"setProvider", SetProvider, true},
    {u"getDeviceID", EmptyText, true},
    {u"getMacAddress", EmptyText, true},
    {u"genECCKey", GenEccKey, true},
    {u"getPubKey", PublicKey, true},
    {u"selectSigner", SelectSigner, true},
    {u"sign", Sign, true},
    {u"getsignature", Signature, true},
    {u"finalizeAgent", Finalize, false},
}};

} // namespace

CallReply TpmCall(ModuleService &service, const CallSlots &slots, const ModuleCallContext &context) {
  TpmKeyService *keys = service.tpm();
  if (keys == nullptr)
    return ReplyText(-1, kNoServiceMessage);
  context.log.LogDebugValue("執行 Function", Utf16ToUtf8(slots[0]));
  for (const TpmFunction &function : kTpmFunctions) {
    if (function.name != slots[0])
      continue;
    CallReply reply = function.handler({service, *keys, slots, context});
    if (function.touches)
      service.Touch();
    return reply;
  }
  return ReplyText(-1, kUnknownFunctionMessage);
}

} // namespace ostral
