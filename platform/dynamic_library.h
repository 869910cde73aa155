#pragma once

#include <string>

namespace ostral {

// The dynamic-library calls a module binding needs. The system form is
// dlopen/dlsym/dlclose; tests substitute a recording fake.
class DynamicLibraryApi {
public:
  virtual ~DynamicLibraryApi() = default;
  virtual bool FileExists(const std::string &path) = 0;
  virtual void *Open(const std::string &path) = 0;
  virtual void *Symbol(void *handle, const std::string &name) = 0;
  virtual void Close(void *handle) = 0;
  // errno-style code of the last failure, for log lines.
  virtual int LastError() = 0;
};

DynamicLibraryApi &SystemDynamicLibraries();

} // namespace ostral
