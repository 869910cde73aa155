#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "calls/auth_state.h"
#include "modules/module_service.h"
#include "platform/tick.h"
#include "support/log_writer.h"
#include "support/settings.h"

namespace ostral {

// One live module service as the table holds it. Entries are shared: a call
// keeps the entry it found alive, and the sweep or the release destroys only
// the service inside it, so a call that found the entry just before sees
// "no service" instead of a dangling one.
struct ServiceEntry {
  ServiceEntry(std::unique_ptr<ModuleService> moduleService, std::string callerOrigin,
               const std::filesystem::path &agentDir)
      : service(std::move(moduleService)), origin(std::move(callerOrigin)), auth(agentDir) {}
  ServiceEntry(const ServiceEntry &) = delete;
  ServiceEntry &operator=(const ServiceEntry &) = delete;

  // Serializes the calls on this entry with each other and with the
  // destruction of its service; guards service and auth.
  std::mutex callMutex;
  std::unique_ptr<ModuleService> service;
  // Set by ServiceTable::Add before the entry becomes visible; fixed after.
  uint32_t token = 0;
  // The Origin of the InitDLL call (empty without one); only calls from the
  // same origin find the entry.
  const std::string origin;
  AuthState auth;
};

// The ordered slots of live entries. One mutex guards the slots; a slot
// emptied by a sweep is removed by the next one.
class ServiceTable {
public:
  // logLabel names the agent in the sweep's expiry line; servicesPerOrigin
  // caps the live entries of one origin.
  ServiceTable(LogWriter &log, TickSource ticks, std::string logLabel,
               size_t servicesPerOrigin = kDefaultServicesPerOrigin);
  ServiceTable(const ServiceTable &) = delete;
  ServiceTable &operator=(const ServiceTable &) = delete;

  // Draws the entry's token (random, non-zero, 24 bits, distinct from every
  // live token), logs it and appends the entry. 0 when no token could be
  // drawn; the table is then unchanged. An origin at its cap first loses its
  // least recently used entry, released as at shutdown, so a page that never
  // releases keeps working.
  uint32_t Add(const std::shared_ptr<ServiceEntry> &entry);
  // The entry nearest the end that carries token, when its origin is origin.
  std::shared_ptr<ServiceEntry> Find(int64_t token, std::string_view origin) const;

  void SweepServices();
  void ReleaseAllServices();

  // Entries alive in the table (emptied slots not counted).
  size_t LiveCount() const;

private:
  bool TokenInUse(uint32_t token) const;
  void SweepEntry(std::shared_ptr<ServiceEntry> &slot);
  void MakeRoomFor(const std::string &origin);
  // The entry's call lock held: logs the kind's release lines and destroys
  // the service.
  void ReleaseService(ServiceEntry &entry);
  void LogoutBeforeRelease(ModuleService &service);

  LogWriter &log_;
  TickSource ticks_;
  std::string logLabel_;
  size_t servicesPerOrigin_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ServiceEntry>> slots_;
};

} // namespace ostral
