// A real shared library for the loader tests: installed under the module
// file names, signed with appended signatures, and opened with dlopen.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int32_t GetVersion() {
  return 1;
}
