#include "modules/module_binding.h"

#include <cerrno>

#include "support/text.h"

namespace ostral {
namespace {

// Paths are narrow UTF-8 here; a byte sequence that is not UTF-8 still shows
// in log lines, one unit per byte.
std::u16string WidenPath(const std::string &path) {
  std::u16string wide;
  if (!TryUtf8ToUtf16(path, wide)) {
    wide = WidenBytes(path);
  }
  return wide;
}

} // namespace

std::string DecoratedExportName(std::string_view exportName, int argumentBytes) {
  std::string name = "_";
  name += exportName;
  name += '@';
  name += std::to_string(argumentBytes);
  return name;
}

ModuleBinding::ModuleBinding(DynamicLibraryApi &libraries) : libraries_(libraries) {}

ModuleBinding::~ModuleBinding() {
  Unload();
}

bool ModuleBinding::Load(const std::string &directory, const std::string &fileName) {
  return Load(directory, fileName, nullptr);
}

bool ModuleBinding::Load(const std::string &directory, const std::string &fileName,
                         std::shared_ptr<const ModuleImage> image) {
  if (module_ != nullptr) {
    return true;
  }
  if (directory.empty()) {
    lastError_ = EINVAL;
    return false;
  }
  std::string path = directory;
  if (path.back() != '/') {
    path += '/';
  }
  path += fileName;
  path_ = WidenPath(path);
  if (!image && !libraries_.FileExists(path)) {
    lastError_ = ENOENT;
    return false;
  }
  module_ = libraries_.Open(image ? image->loadPath() : path);
  if (module_ == nullptr) {
    lastError_ = libraries_.LastError();
    return false;
  }
  image_ = std::move(image);
  return true;
}

void *ModuleBinding::Resolve(std::string_view exportName, int argumentBytes) const {
  if (exportName.empty() || module_ == nullptr) {
    return nullptr;
  }
  if (void *entry = libraries_.Symbol(module_, std::string(exportName))) {
    return entry;
  }
  return libraries_.Symbol(module_, DecoratedExportName(exportName, argumentBytes));
}

void ModuleBinding::Unload() {
  if (module_ != nullptr) {
    libraries_.Close(module_);
    module_ = nullptr;
  }
  image_.reset();
  path_.clear();
}

} // namespace ostral
