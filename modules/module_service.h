#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "modules/module_binding.h"
#include "modules/module_kind.h"
#include "platform/dynamic_library.h"
#include "platform/tick.h"

namespace ostral {

class TpmKeyService; // modules/tpm/tpm_key_service.h

struct ServiceOptions {
  DynamicLibraryApi *libraries = nullptr; // null: the system's dlopen back end
  TickSource ticks;                       // empty: the system tick
  int32_t timeoutMinutes = 600;           // ignored for TPM services (always -1)
  std::filesystem::path agentDir;         // where the TPM service reads its settings
};

// What the service table keeps for one loaded module: its kind, identity,
// time of last use, ready flag and either a library binding (CARD, PKCS11,
// CAPI, ATM) or the built-in key service (TPM).
class ModuleService {
public:
  ModuleService(ModuleKind kind, const ServiceOptions &options);
  ~ModuleService();
  ModuleService(const ModuleService &) = delete;
  ModuleService &operator=(const ModuleService &) = delete;

  ModuleKind kind() const { return kind_; }
  std::u16string_view progId() const;
  int32_t timeoutMinutes() const { return timeoutMinutes_; }
  // -1 until Init accepts a token.
  int32_t token() const { return token_; }

  uint32_t lastUseTick() const { return lastUseTick_.load(); }
  // Marks the service as used now (after a call answered with code 0). The
  // sweep reads the tick while calls run, hence atomic.
  void Touch();

  bool ready() const { return ready_; }
  // Whether the module library is held afterwards; false when the file is
  // missing or will not open, and false (loading nothing) when the service is
  // already ready.
  bool Load(const std::string &directory, const std::string &fileName,
            std::shared_ptr<const ModuleImage> image = nullptr);
  // The ready flag after the call.
  bool Init(int32_t token);

  ModuleBinding *binding();  // null for TPM
  TpmKeyService *tpm();      // null unless TPM
  int LastLoadError() const; // system error code of the last failed load

private:
  ModuleKind kind_;
  int32_t token_ = -1;
  int32_t timeoutMinutes_;
  TickSource ticks_;
  std::atomic<uint32_t> lastUseTick_{0};
  bool ready_ = false;
  std::unique_ptr<ModuleBinding> binding_;
  std::unique_ptr<TpmKeyService> tpm_;
};

std::unique_ptr<ModuleService> CreateModuleService(ModuleKind kind, const ServiceOptions &options);

} // namespace ostral
