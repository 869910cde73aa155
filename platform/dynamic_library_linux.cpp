#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>

namespace ostral {
namespace {

class DlLibraries final : public DynamicLibraryApi {
public:
  bool FileExists(const std::string &path) override { return ::access(path.c_str(), F_OK) == 0; }

  void *Open(const std::string &path) override {
    void *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    lastError_ = handle == nullptr ? ENOEXEC : 0;
    return handle;
  }

  void *Symbol(void *handle, const std::string &name) override { return ::dlsym(handle, name.c_str()); }

  void Close(void *handle) override { ::dlclose(handle); }

  int LastError() override { return lastError_; }

private:
  // dlopen reports failures as text only; ENOEXEC stands in for "not loadable".
  static thread_local int lastError_;
};

thread_local int DlLibraries::lastError_ = 0;

} // namespace

DynamicLibraryApi &SystemDynamicLibraries() {
  static DlLibraries libraries;
  return libraries;
}

} // namespace ostral
