#include "calls/call_center.h"

#include "calls/dispatch.h"
#include "support/settings.h"

namespace ostral {

CallCenter::CallCenter(LogWriter &log, Options options)
    : log_(log), options_(std::move(options)),
      table_(log, options_.ticks, ReadSettings(options_.agentDir).installDir, options_.servicesPerOrigin),
      loader_(log,
              ModuleLoader::Options{options_.agentDir, options_.certDigest, options_.serviceTimeoutMinutes,
                                    options_.ticks, options_.libraries}) {
  handlers_.loadModule = [this](std::string_view initDll, const std::string &origin) {
    return loader_.LoadModule(initDll, [this, &origin](std::unique_ptr<ModuleService> service) {
      return Publish(std::move(service), origin);
    });
  };
  handlers_.dispatch = [this](std::string_view tokenText, const CallSlots &slots, const std::string &origin) {
    return DispatchCall(tokenText, slots, origin, DispatchContext{table_, log_, options_.agentDir});
  };
}

CallReply CallCenter::HandleCall(const CallParams &params, const std::string &origin) {
  return ParseCall(params, origin, handlers_);
}

CallReply CallCenter::Publish(std::unique_ptr<ModuleService> service, const std::string &origin) {
  const bool needsServerAuth = service->kind() != ModuleKind::Card;
  auto entry = std::make_shared<ServiceEntry>(std::move(service), origin, options_.agentDir);
  if (!needsServerAuth)
    entry->auth.MarkAuthenticated();
  const uint32_t token = table_.Add(entry);
  if (token == 0) {
    log_.LogError("無法產生 tokenId");
    return ReplyText(-1, u"中介程式子程序載入失敗");
  }
  return ReplyToken(token);
}

void CallCenter::SweepServices() {
  table_.SweepServices();
}

void CallCenter::ReleaseAllServices() {
  table_.ReleaseAllServices();
}

size_t CallCenter::ServiceCount() const {
  return table_.LiveCount();
}

} // namespace ostral
