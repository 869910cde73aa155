// setting.ini as a user or another program may have left it: reads of the
// agent's keys, then a write that must read back whatever else the file holds.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/ini_profile.h"

namespace {

// One file per fuzzing process, removed when the process ends.
struct ProfileFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz-ini-" + std::to_string(::getpid()) + ".ini");
  ~ProfileFile() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

const std::filesystem::path &ProfilePath() {
  static const ProfileFile file;
  return file.path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(ProfilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  const ostral::IniProfile profile(ProfilePath());
  profile.ReadString("Agent", "port");
  profile.ReadInt("Agent", "port", -1);
  profile.ReadString("Agent", "ServerAuthCode");
  if (!profile.WriteString("Agent", "port", "46100") || profile.ReadString("Agent", "port") != "46100" ||
      profile.ReadInt("AGENT", "PORT", -1) != 46100)
    std::abort();
  return 0;
}
