#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

namespace ostral {

// A file mapped read-only, so that signature checks can look at any part of
// a large module without copying it into memory.
class MappedFile {
public:
  static std::optional<MappedFile> Open(const std::filesystem::path &path);
  MappedFile(MappedFile &&other) noexcept;
  MappedFile &operator=(MappedFile &&) = delete;
  MappedFile(const MappedFile &) = delete;
  MappedFile &operator=(const MappedFile &) = delete;
  ~MappedFile();

  std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
  MappedFile(const uint8_t *data, size_t size) : data_(data), size_(size) {}
  const uint8_t *data_;
  size_t size_;
};

} // namespace ostral
