#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "calls/parse_call.h"
#include "calls/service_table.h"
#include "loader/module_loader.h"
#include "platform/dynamic_library.h"
#include "platform/tick.h"
#include "support/log_writer.h"

namespace ostral {

// Everything a call reaches: the loader, the service table and the
// dispatcher. The main frame owns one; calls arrive on the listener's worker
// threads, the sweep and the release on the frame's thread.
class CallCenter {
public:
  struct Options {
    std::filesystem::path agentDir;
    std::vector<uint8_t> certDigest;
    int32_t serviceTimeoutMinutes = 600;
    TickSource ticks = SystemTicks();
    DynamicLibraryApi *libraries = &SystemDynamicLibraries();
    size_t servicesPerOrigin = kDefaultServicesPerOrigin; // live services of one origin
  };

  CallCenter(LogWriter &log, Options options);
  CallCenter(const CallCenter &) = delete;
  CallCenter &operator=(const CallCenter &) = delete;

  // Throws BadConversion (from ParseCall) for a value that is not UTF-8.
  CallReply HandleCall(const CallParams &params, const std::string &origin);
  void SweepServices();      // timer 1050
  void ReleaseAllServices(); // frame destruction
  size_t ServiceCount() const;

private:
  CallReply Publish(std::unique_ptr<ModuleService> service, const std::string &origin);

  LogWriter &log_;
  Options options_;
  ServiceTable table_;
  ModuleLoader loader_;
  CallHandlers handlers_;
};

} // namespace ostral
