#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostral {

using Sha256Digest = std::array<uint8_t, 32>;

// Incremental SHA-256 (OpenSSL EVP), for data that should not be held whole.
class Sha256 {
public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  void Update(const void *data, size_t size);
  Sha256Digest Finish();

private:
  struct State;
  State *state_;
};

class ByteBuffer {
public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  explicit ByteBuffer(std::string_view bytes);

  // Two hex digits per byte, either case; nullopt for odd length or a non-hex digit.
  static std::optional<ByteBuffer> FromHex(std::string_view hex);
  // Standard alphabet with "=" padding; nullopt for anything else.
  static std::optional<ByteBuffer> FromBase64(std::string_view text);
  // Whole file in binary; nullopt when it cannot be opened or read.
  static std::optional<ByteBuffer> ReadFile(const std::filesystem::path &path);
  // The bytes of a regular file as they are at one read, in memory of their
  // own: a mapping of the file would fault once the file is cut short.
  // Opened without waiting, so that a pipe under the name cannot hold the
  // caller. nullopt with errno set (EINVAL: not a regular file).
  static std::optional<ByteBuffer> ReadRegularFile(const std::filesystem::path &path);

  std::string ToHex() const; // upper case, "%02X" per byte
  std::string ToBase64() const;
  Sha256Digest Sha256Of() const;

  void Append(const void *data, size_t size);
  void Append(std::string_view bytes) { Append(bytes.data(), bytes.size()); }

  const uint8_t *data() const { return bytes_.data(); }
  uint8_t *data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  const std::vector<uint8_t> &bytes() const { return bytes_; }
  std::string_view view() const { return {reinterpret_cast<const char *>(bytes_.data()), bytes_.size()}; }

private:
  std::vector<uint8_t> bytes_;
};

std::string HexUpper(const uint8_t *data, size_t size);
std::string Base64Encode(const uint8_t *data, size_t size);

} // namespace ostral
