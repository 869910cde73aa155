#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "loader/module_manifest.h"
#include "modules/module_service.h"
#include "platform/dynamic_library.h"
#include "platform/module_image.h"
#include "platform/tick.h"
#include "support/call_reply.h"
#include "support/log_writer.h"

namespace ostral {

// The InitDLL value picks a row of the kind registry (modules/module_kinds.h).
struct ModuleKindInfo;
using ModuleKindRow = ModuleKindInfo;

// Answers InitDLL: picks the module kind from the value, verifies the agent
// directory's module files (signed manifest, else publisher signatures) and
// loads the kind's own library from the agent directory. The new service is
// handed to the caller's publish function, which enters it in the service
// table and gives the reply (the token).
class ModuleLoader {
public:
  struct Options {
    std::filesystem::path agentDir;
    std::vector<uint8_t> certDigest; // prefix of every manifest digest
    int32_t serviceTimeoutMinutes = 600;
    TickSource ticks;                       // empty: the system tick
    DynamicLibraryApi *libraries = nullptr; // null: dlopen
    ModuleImageStore::Options images{};
  };
  using Publish = std::function<CallReply(std::unique_ptr<ModuleService>)>;

  ModuleLoader(LogWriter &log, Options options);
  ModuleLoader(const ModuleLoader &) = delete;
  ModuleLoader &operator=(const ModuleLoader &) = delete;

  // initDll is the raw UTF-8 value of the call. Publish runs only for a
  // service that verified and loaded.
  CallReply LoadModule(std::string_view initDll, const Publish &publish);

private:
  // The kind's library as read once for this call: what is checked and what
  // is loaded. No image (with the read's error) when the file cannot be read.
  struct HeldImage {
    std::filesystem::path file;
    std::shared_ptr<const ModuleImage> image;
    int readError = 0;
    bool dependenciesAllowed = true;
  };

  // Under mutex_: nullptr with failure set, or the loaded service.
  std::unique_ptr<ModuleService> VerifyAndCreate(const ModuleKindRow &row, CallReply &failure);
  HeldImage HoldImage(const ModuleKindRow &row);
  bool VerifyModules(const HeldImage &held, CallReply &failure);
  bool ManifestVerifies(const HeldImage &held) const;
  bool CheckPublishers(const HeldImage &held, CallReply &failure);
  bool PublisherVerifies(const std::string &name, const HeldImage &held) const;
  std::unique_ptr<ModuleService> CreateService(const ModuleKindRow &row, HeldImage held, CallReply &failure);

  LogWriter &log_;
  Options options_;
  // One call's manifest must not be replaced while another call verifies
  // against it: loading and verification run one call at a time.
  std::mutex mutex_;
  ModuleManifest manifest_;
  ModuleImageStore images_;
};

} // namespace ostral
