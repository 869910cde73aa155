#include "modules/module_service.h"

#include "modules/tpm/tpm_key_service.h"
#include "platform/component_registry.h"

namespace ostral {

ModuleService::ModuleService(ModuleKind kind, const ServiceOptions &options)
    : kind_(kind), timeoutMinutes_(kind == ModuleKind::Tpm ? -1 : options.timeoutMinutes),
      ticks_(options.ticks ? options.ticks : SystemTicks()) {
  if (kind == ModuleKind::Tpm) {
    tpm_ = CreateTpmKeyService(options.agentDir);
    ready_ = true;
  } else {
    binding_ = std::make_unique<ModuleBinding>(options.libraries != nullptr ? *options.libraries
                                                                            : SystemDynamicLibraries());
  }
  lastUseTick_ = ticks_();
}

ModuleService::~ModuleService() = default;

std::u16string_view ModuleService::progId() const {
  return ProgIdOf(kind_);
}

void ModuleService::Touch() {
  lastUseTick_ = ticks_();
}

bool ModuleService::Load(const std::string &directory, const std::string &fileName,
                         std::shared_ptr<const ModuleImage> image) {
  if (ready_ || binding_ == nullptr) {
    return false;
  }
  ready_ = binding_->Load(directory, fileName, std::move(image));
  return ready_;
}

bool ModuleService::Init(int32_t token) {
  if (!ready_ && IsComponentRegistered(progId())) {
    ready_ = true;
    token_ = token;
  }
  return ready_;
}

ModuleBinding *ModuleService::binding() {
  return binding_.get();
}

TpmKeyService *ModuleService::tpm() {
  return tpm_.get();
}

int ModuleService::LastLoadError() const {
  return binding_ == nullptr ? 0 : binding_->lastError();
}

std::unique_ptr<ModuleService> CreateModuleService(ModuleKind kind, const ServiceOptions &options) {
  return std::make_unique<ModuleService>(kind, options);
}

} // namespace ostral
