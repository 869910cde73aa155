#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/dynamic_library.h"
#include "platform/module_image.h"

namespace ostral {

// One loaded module library. Exports are found by their plain name first and
// then by the decorated form "_<name>@<argumentBytes>" that standard-call
// exports carry, so one table serves libraries built either way.
class ModuleBinding {
public:
  explicit ModuleBinding(DynamicLibraryApi &libraries);
  ~ModuleBinding();
  ModuleBinding(const ModuleBinding &) = delete;
  ModuleBinding &operator=(const ModuleBinding &) = delete;

  // Composes directory + "/" (unless directory already ends in "/") + fileName
  // and opens that file when it exists. Holding a module already: true, no
  // reload. An empty directory is refused, so a bare file name never reaches
  // the library search path.
  bool Load(const std::string &directory, const std::string &fileName);
  // The same, but opens the verified image of that file instead of the file,
  // and holds the image for as long as the module stays loaded.
  bool Load(const std::string &directory, const std::string &fileName,
            std::shared_ptr<const ModuleImage> image);
  // The entry point, or null when nothing is loaded, the name is empty or
  // neither the plain nor the decorated name is exported.
  void *Resolve(std::string_view exportName, int argumentBytes) const;
  void Unload();

  bool loaded() const { return module_ != nullptr; }
  // The path composed by the last Load, kept when the file did not exist;
  // empty after Unload.
  const std::u16string &path() const { return path_; }
  // errno-style code of the last failed Load (ENOENT for a missing file).
  int lastError() const { return lastError_; }

private:
  DynamicLibraryApi &libraries_;
  std::u16string path_;
  void *module_ = nullptr;
  std::shared_ptr<const ModuleImage> image_; // released after the module
  int lastError_ = 0;
};

// "_<name>@<argumentBytes>", the decorated name of a standard-call export.
std::string DecoratedExportName(std::string_view exportName, int argumentBytes);

} // namespace ostral
