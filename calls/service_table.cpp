#include "calls/service_table.h"

#include <openssl/rand.h>

#include <algorithm>

#include "modules/module_kinds.h"
#include "modules/pkcs11/pkcs11_table.h"

namespace ostral {
namespace {

// Redraws of a colliding token before Add gives up; with 16.7 million tokens
// a collision run this long means the table is absurdly full.
constexpr int kTokenDraws = 1000;
constexpr uint32_t kTokenMask = 0xFFFFFF;
constexpr uint64_t kMillisecondsPerMinute = 60000;

std::optional<uint32_t> DrawToken() {
  uint8_t bytes[3];
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    return std::nullopt;
  return ((uint32_t{bytes[0]} << 16) | (uint32_t{bytes[1]} << 8) | bytes[2]) & kTokenMask;
}

std::string ExpiryLine(const std::string &label, uint32_t token) {
  return label + "(" + std::to_string(token) + ") 服務子程式已逾時, 結束服務";
}

} // namespace

ServiceTable::ServiceTable(LogWriter &log, TickSource ticks, std::string logLabel, size_t servicesPerOrigin)
    : log_(log), ticks_(ticks ? std::move(ticks) : SystemTicks()), logLabel_(std::move(logLabel)),
      servicesPerOrigin_(std::max<size_t>(servicesPerOrigin, 1)) {}

uint32_t ServiceTable::Add(const std::shared_ptr<ServiceEntry> &entry) {
  std::lock_guard lock(mutex_);
  MakeRoomFor(entry->origin);
  for (int draw = 0; draw < kTokenDraws; ++draw) {
    const std::optional<uint32_t> token = DrawToken();
    if (!token)
      return 0;
    if (*token == 0 || TokenInUse(*token))
      continue;
    entry->token = *token;
    log_.LogDebugInt("建立 Ostral 服務子程序, tokenId", static_cast<int>(*token));
    slots_.push_back(entry);
    return *token;
  }
  return 0;
}

// Oldest use first; an entry with a call running on it is passed over, and
// when every entry of the origin is busy the cap gives way for this one. The
// released entry's slot goes at once, so the array stays bounded too.
void ServiceTable::MakeRoomFor(const std::string &origin) {
  std::vector<size_t> owned;
  for (size_t index = 0; index < slots_.size(); ++index) {
    if (slots_[index] && slots_[index]->origin == origin && slots_[index]->service)
      owned.push_back(index);
  }
  if (owned.size() < servicesPerOrigin_)
    return;
  const uint32_t now = ticks_();
  const auto idle = [this, now](size_t index) { return now - slots_[index]->service->lastUseTick(); };
  std::stable_sort(owned.begin(), owned.end(),
                   [&idle](size_t left, size_t right) { return idle(left) > idle(right); });
  for (const size_t index : owned) {
    const std::shared_ptr<ServiceEntry> entry = slots_[index];
    std::unique_lock callLock(entry->callMutex, std::try_to_lock);
    if (!callLock.owns_lock())
      continue;
    ReleaseService(*entry);
    callLock.unlock();
    slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(index));
    return;
  }
}

void ServiceTable::ReleaseService(ServiceEntry &entry) {
  ModuleService &service = *entry.service;
  if (const char *release = ModuleKindOf(service.kind()).release)
    log_.LogDebugInt(release, static_cast<int>(entry.token));
  if (service.kind() == ModuleKind::Pkcs11)
    LogoutBeforeRelease(service);
  entry.service.reset();
}

bool ServiceTable::TokenInUse(uint32_t token) const {
  return std::any_of(slots_.begin(), slots_.end(), [token](const std::shared_ptr<ServiceEntry> &slot) {
    return slot && slot->token == token;
  });
}

std::shared_ptr<ServiceEntry> ServiceTable::Find(int64_t token, std::string_view origin) const {
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(slots_.rbegin(), slots_.rend(), [token](const std::shared_ptr<ServiceEntry> &slot) {
        return slot && slot->token == token;
      });
  // Another page's token is answered exactly like a token that does not exist.
  if (found == slots_.rend() || (*found)->origin != origin)
    return nullptr;
  return *found;
}

void ServiceTable::SweepServices() {
  std::lock_guard lock(mutex_);
  if (slots_.empty())
    return;
  for (size_t index = slots_.size(); index-- > 0;) {
    if (slots_[index]) {
      SweepEntry(slots_[index]);
    } else {
      log_.LogDebug("判斷子程式早已結束");
      slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }
  log_.LogDebugInt("執行中子程式數量", static_cast<int>(slots_.size()));
}

void ServiceTable::SweepEntry(std::shared_ptr<ServiceEntry> &slot) {
  ServiceEntry &entry = *slot;
  ModuleService *service = entry.service.get();
  if (service == nullptr)
    return;
  if (const char *sweep = ModuleKindOf(service->kind()).sweep)
    log_.LogDebug(sweep);

  // A call running on the entry right now means it is not idle; the sweep
  // does not wait for it. Otherwise the entry's lock keeps calls (and their
  // refresh of the last-use tick) out until the decision is carried out.
  std::unique_lock callLock(entry.callMutex, std::try_to_lock);
  bool expired = false;
  if (const int32_t timeout = service->timeoutMinutes(); timeout > 0) {
    // Unsigned 32-bit difference: right across the tick's wrap, and 0 (not
    // 49 days) when the service was used in the same millisecond.
    const uint32_t elapsed = callLock.owns_lock() ? ticks_() - service->lastUseTick() : 0;
    expired = elapsed > static_cast<uint64_t>(timeout) * kMillisecondsPerMinute;
    log_.LogDebugInt("子程式的 tokenId", static_cast<int>(entry.token));
    log_.LogDebugInt("子程式的逾時設定(分鐘)", timeout);
    log_.LogDebugInt("子程式的停用時間(秒)", static_cast<int>(elapsed / 1000));
  }
  if (!expired) {
    log_.LogDebug("判斷這個子程式尚未逾期");
    return;
  }
  log_.LogDebug("判斷這個子程式已經逾期, 元件強制進行結束");
  if (service->kind() == ModuleKind::Pkcs11)
    LogoutBeforeRelease(*service);
  log_.LogDebug(ExpiryLine(logLabel_, entry.token));
  entry.service.reset();
  callLock.unlock();
  slot.reset();
}

void ServiceTable::LogoutBeforeRelease(ModuleService &service) {
  if (service.ready()) {
    Pkcs11Logout(service);
    log_.LogDebugInt("強制 Logout()", 0);
  } else {
    log_.LogDebugInt("強制 Logout()", -1);
  }
}

void ServiceTable::ReleaseAllServices() {
  std::lock_guard lock(mutex_);
  if (slots_.empty())
    return;
  const size_t count = slots_.size();
  for (std::shared_ptr<ServiceEntry> &slot : slots_) {
    if (!slot)
      continue;
    // Waits for a call still running on the entry to finish first.
    std::lock_guard callLock(slot->callMutex);
    if (slot->service)
      ReleaseService(*slot);
  }
  slots_.clear();
  log_.LogDebugInt("所有子程式已經全部結束, 數量", static_cast<int>(count));
}

size_t ServiceTable::LiveCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(slots_.begin(), slots_.end(),
                    [](const std::shared_ptr<ServiceEntry> &slot) { return slot != nullptr; }));
}

} // namespace ostral
