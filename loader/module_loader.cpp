#include "loader/module_loader.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "loader/elf_dependencies.h"
#include "loader/publisher_check.h"
#include "modules/module_kinds.h"

namespace ostral {

namespace {

constexpr char16_t kInvalidName[] = u"無效的 DLL 檔名";
constexpr char16_t kNoServiceObject[] = u"中介程式子程序載入失敗";

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  return upper;
}

const ModuleKindRow *ChooseKind(std::string_view initDll) {
  const std::string upper = AsciiUpper(initDll);
  const auto found =
      std::find_if(kModuleKinds.begin(), kModuleKinds.end(), [&upper](const ModuleKindRow &row) {
        return upper.find(row.fragment) != std::string::npos;
      });
  return found == kModuleKinds.end() ? nullptr : &*found;
}

bool HasDllExtension(const std::string &name) {
  constexpr std::string_view kExtension = ".DLL";
  return name.size() >= kExtension.size() &&
         AsciiUpper(name.substr(name.size() - kExtension.size())) == kExtension;
}

// Names compare as the Windows file system orders a listing (upper-cased),
// with the bytes deciding between names that differ only in case.
bool ListedBefore(const std::string &left, const std::string &right) {
  const std::string upperLeft = AsciiUpper(left);
  const std::string upperRight = AsciiUpper(right);
  return upperLeft != upperRight ? upperLeft < upperRight : left < right;
}

// The "*.dll" files of the directory, matched without regard to case as on
// Windows, in the same order on every machine (the directory's own order
// depends on the file system). A listing cut short by an error is no listing:
// the files it would have missed must not pass unchecked.
std::vector<std::string> ListDllFiles(const std::filesystem::path &directory) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end;
       it.increment(error)) {
    std::string name = it->path().filename().string();
    std::error_code typeError;
    if (HasDllExtension(name) && it->is_regular_file(typeError))
      names.push_back(std::move(name));
  }
  if (error)
    return {};
  std::sort(names.begin(), names.end(), ListedBefore);
  return names;
}

bool IsPublisherChecked(const std::string &name, const std::vector<std::string> &fragments) {
  return std::any_of(fragments.begin(), fragments.end(), [&name](const std::string &fragment) {
    return name.find(fragment) != std::string::npos;
  });
}

} // namespace

ModuleLoader::ModuleLoader(LogWriter &log, Options options)
    : log_(log), options_(std::move(options)), manifest_(options_.certDigest), images_(options_.images) {}

CallReply ModuleLoader::LoadModule(std::string_view initDll, const Publish &publish) {
  const ModuleKindRow *row = initDll.empty() ? nullptr : ChooseKind(initDll);
  if (row == nullptr)
    return ReplyText(-1, kInvalidName);
  log_.LogDebugValue("即將載入dll元件類型", row->fragment);

  CallReply failure;
  std::unique_ptr<ModuleService> service = VerifyAndCreate(*row, failure);
  if (!service)
    return failure;
  return publish(std::move(service));
}

std::unique_ptr<ModuleService> ModuleLoader::VerifyAndCreate(const ModuleKindRow &row, CallReply &failure) {
  std::lock_guard lock(mutex_);
  HeldImage held = HoldImage(row);
  if (!VerifyModules(held, failure))
    return nullptr;
  log_.LogDebug("驗證所有 DLL 檔 : 成功");
  return CreateService(row, std::move(held), failure);
}

ModuleLoader::HeldImage ModuleLoader::HoldImage(const ModuleKindRow &row) {
  HeldImage held;
  if (row.file == nullptr)
    return held;
  held.file = options_.agentDir / row.file;
  held.image = images_.Acquire(held.file, held.readError);
  if (!held.image)
    return held;
  if (const auto refusal = DependencyRefusal(held.image->bytes(), options_.agentDir)) {
    held.dependenciesAllowed = false;
    log_.LogError(std::string("DLL 檔相依性不允許 : ") + row.file + " : " + *refusal);
  }
  return held;
}

bool ModuleLoader::VerifyModules(const HeldImage &held, CallReply &failure) {
  if (!manifest_.LoadManifest(options_.agentDir / kManifestFileName)) {
    log_.LogError("(1)載入 Ostral.ini 失敗");
    failure = ReplyText(-1, u"驗證 DLL 檔失敗(1)");
    return false;
  }
  if (ManifestVerifies(held))
    return true;
  log_.LogError("(2)驗證所有 DLL 檔失敗");
  return CheckPublishers(held, failure);
}

// The image that will be loaded must itself be listed and match; the other
// listed files are checked where they lie.
bool ModuleLoader::ManifestVerifies(const HeldImage &held) const {
  if (!held.image)
    return manifest_.VerifyAllModules();
  const HeldModuleFile file{held.file, held.image->bytes()};
  return held.dependenciesAllowed && manifest_.VerifyAllModules(&file);
}

bool ModuleLoader::CheckPublishers(const HeldImage &held, CallReply &failure) {
  std::vector<std::string> files = ListDllFiles(options_.agentDir);
  if (files.empty()) {
    failure = ReplyText(-1, u"驗證 DLL 檔失敗(2)");
    return false;
  }
  // The image is checked even when its file has left the folder since it
  // was read: it is what will run.
  const std::string heldName = held.file.filename().string();
  if (held.image && std::find(files.begin(), files.end(), heldName) == files.end())
    files.push_back(heldName);
  const std::vector<std::string> checked = PublisherCheckedNames(options_.agentDir);
  for (const std::string &name : files) {
    const bool isHeld = held.image && name == heldName;
    if ((!isHeld && !IsPublisherChecked(name, checked)) || PublisherVerifies(name, held))
      continue;
    log_.LogError("(3)驗證所有 DLL 檔失敗");
    log_.LogError(name);
    failure = ReplyText(-1, u"驗證 DLL 檔失敗(3)");
    return false;
  }
  return true;
}

bool ModuleLoader::PublisherVerifies(const std::string &name, const HeldImage &held) const {
  if (!held.image || name != held.file.filename().string())
    return CheckPublisher(options_.agentDir / name, options_.agentDir);
  return held.dependenciesAllowed && CheckPublisherBytes(held.image->bytes(), options_.agentDir);
}

std::unique_ptr<ModuleService> ModuleLoader::CreateService(const ModuleKindRow &row, HeldImage held,
                                                           CallReply &failure) {
  std::unique_ptr<ModuleService> service =
      CreateModuleService(row.kind, ServiceOptions{options_.libraries, options_.ticks,
                                                   options_.serviceTimeoutMinutes, options_.agentDir});
  if (!service) {
    log_.LogError(row.noObject);
    failure = ReplyText(-1, kNoServiceObject);
    return nullptr;
  }
  if (row.file == nullptr) {
    log_.LogDebugInt(row.created, 0);
    return service;
  }
  // Whatever file name the page sent, the kind's own library is loaded, and
  // only from the image that was verified: a file that could not be read is
  // never opened by its path.
  const bool hadImage = held.image != nullptr;
  const bool loaded = hadImage && service->Load(options_.agentDir.string(), row.file, std::move(held.image));
  if (!loaded || !service->Init(options_.serviceTimeoutMinutes)) {
    const int error = hadImage ? service->LastLoadError() : held.readError;
    log_.LogDebugHex(row.loadFailed, static_cast<uint32_t>(error));
    failure = ReplyText(-1, row.loadFailedReply);
    return nullptr;
  }
  log_.LogDebugInt(row.created, 1);
  return service;
}

} // namespace ostral
