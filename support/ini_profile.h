#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostral {

// The keys of an INI file as they were when it was read; several values read
// from one snapshot cost one read of the file.
class IniSnapshot {
public:
  explicit IniSnapshot(std::vector<std::string> lines) : lines_(std::move(lines)) {}

  // The value, cut to 99 characters; nullopt when the key is absent.
  std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
  // The leading number of the value (optional sign, decimal digits; "abc" is
  // 0); defaultValue when the key is absent.
  int ReadInt(std::string_view section, std::string_view key, int defaultValue) const;

private:
  std::vector<std::string> lines_; // without line ends
};

// An INI file read and written with the semantics of the Windows profile
// functions: section and key names compare without regard to case, values are
// trimmed and lose one pair of matching quotes, a write replaces the key's line
// in place and keeps every other line, and creates the section or the file
// when missing. A rewritten file keeps its mode; a new one is 0600. Texts are
// UTF-8.
class IniProfile {
public:
  explicit IniProfile(std::filesystem::path path) : path_(std::move(path)) {}

  IniSnapshot Load() const;
  // One read of the file each, as IniSnapshot's.
  std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;
  int ReadInt(std::string_view section, std::string_view key, int defaultValue) const;
  bool WriteString(std::string_view section, std::string_view key, std::string_view value) const;

  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

} // namespace ostral
