#include "loader/module_manifest.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include <openssl/crypto.h>

#include "loader/manifest_public_key.h"
#include "loader/raw_rsa.h"
#include "support/byte_buffer.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace ostral {
namespace {

// A value must be longer than this to carry a digest and a size.
constexpr size_t kShortestValue = 40;
constexpr size_t kDigestHexLength = 64;
constexpr size_t kReadPiece = size_t{1} << 20;

constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";

bool IsControlByte(uint8_t byte) {
  return (byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7F;
}

// U+0080..U+009F are encoded as C2 80..C2 9F.
bool HasC1Control(std::string_view text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<uint8_t>(text[i]) == 0xC2 && static_cast<uint8_t>(text[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

// Decimal, "0x" hexadecimal or leading-zero octal, up to the first character
// that is not a digit of the base; saturates rather than wrapping.
uint64_t ParseSize(std::string_view text) {
  unsigned base = 10;
  if (text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (!text.empty() && text[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  for (const char c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0 || digit >= static_cast<int>(base))
      break;
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base)
      return UINT64_MAX;
    value = value * base + static_cast<uint64_t>(digit);
  }
  return value;
}

std::vector<uint8_t> ParseDigest(std::string_view hex) {
  if (hex.size() != kDigestHexLength)
    return {};
  auto bytes = ByteBuffer::FromHex(hex);
  return bytes ? bytes->bytes() : std::vector<uint8_t>{};
}

std::optional<ManifestRecord> ParseLine(std::string_view line) {
  const size_t equals = line.find('=');
  if (equals == std::string_view::npos)
    return std::nullopt;
  const std::string_view name = Trim(line.substr(0, equals), kWhiteSpace);
  const std::string_view value = Trim(line.substr(equals + 1), kWhiteSpace);
  if (value.size() <= kShortestValue)
    return std::nullopt;
  const size_t dot = value.find('.');
  if (dot == std::string_view::npos)
    return std::nullopt;
  return ManifestRecord{std::string(name), ParseDigest(value.substr(0, dot)),
                        ParseSize(value.substr(dot + 1))};
}

// Opened without waiting, so that a pipe under a listed name cannot hold the
// verification (and every load behind it) until someone writes to it.
UniqueFd OpenListedFile(const std::filesystem::path &path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

} // namespace

ModuleManifest::ModuleManifest(std::vector<uint8_t> digestPrefix)
    : ModuleManifest(std::move(digestPrefix), kManifestPublicKeyPem) {}

ModuleManifest::ModuleManifest(std::vector<uint8_t> digestPrefix, std::string publicKeyPem)
    : digestPrefix_(std::move(digestPrefix)), publicKeyPem_(std::move(publicKeyPem)) {}

bool ModuleManifest::LoadManifest(const std::filesystem::path &path) {
  records_.clear();
  directory_ = path.parent_path();
  // A regular file only: a pipe would block, a device never end.
  const auto bytes = ByteBuffer::ReadRegularFile(path);
  if (!bytes || bytes->empty())
    return false;
  const auto text = OpenManifest(bytes->view(), publicKeyPem_);
  if (!text)
    return false;
  records_ = ParseManifestText(*text);
  return true;
}

bool ModuleManifest::VerifyAllModules(const HeldModuleFile *held) const {
  bool heldListed = false;
  const auto verifies = [&](const ManifestRecord &record) {
    if (held == nullptr || (directory_ / record.name).lexically_normal() != held->path.lexically_normal())
      return VerifyModuleFile(record);
    heldListed = true;
    return VerifyHeldBytes(record, held->bytes);
  };
  return !records_.empty() && std::all_of(records_.begin(), records_.end(), verifies) &&
         (held == nullptr || heldListed);
}

bool ModuleManifest::VerifyHeldBytes(const ManifestRecord &record, std::span<const uint8_t> bytes) const {
  if (record.digest.size() != std::tuple_size_v<Sha256Digest> || bytes.size() != record.size)
    return false;
  Sha256 sha;
  sha.Update(digestPrefix_.data(), digestPrefix_.size());
  sha.Update(bytes.data(), bytes.size());
  const Sha256Digest digest = sha.Finish();
  return CRYPTO_memcmp(digest.data(), record.digest.data(), digest.size()) == 0;
}

bool ModuleManifest::VerifyModuleFile(const ManifestRecord &record) const {
  return CheckModuleFile(record) == ModuleFileStatus::kVerified;
}

bool ModuleManifest::FileIdentity::operator==(const FileIdentity &other) const {
  const auto same = [](const timespec &a, const timespec &b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  return device == other.device && inode == other.inode && size == other.size &&
         same(modified, other.modified) && same(changed, other.changed);
}

std::optional<ModuleManifest::FileIdentity> ModuleManifest::IdentityOf(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino, info.st_size, info.st_mtim, info.st_ctim};
}

ModuleFileStatus ModuleManifest::CheckModuleFile(const ManifestRecord &record) const {
  if (record.digest.size() != std::tuple_size_v<Sha256Digest>)
    return ModuleFileStatus::kNoDigest;
  const std::filesystem::path path = directory_ / record.name;
  std::error_code error;
  const uintmax_t expectedSize = std::filesystem::file_size(path, error);
  if (error)
    return ModuleFileStatus::kUnreadable;
  if (expectedSize != record.size)
    return ModuleFileStatus::kSizeDiffers;
  return HashModuleFile(record, path);
}

// Reads and hashes the file unless it is, by identity, the file whose bytes
// matched this very digest before. A file changed less than a second before
// its hash began is not remembered: a write in the same tick of the file
// system's coarse clock could leave the change time as it was.
ModuleFileStatus ModuleManifest::HashModuleFile(const ManifestRecord &record,
                                                const std::filesystem::path &path) const {
  const UniqueFd file = OpenListedFile(path);
  const auto before = file.get() < 0 ? std::nullopt : IdentityOf(file.get());
  if (!before)
    return ModuleFileStatus::kUnreadable;
  if (static_cast<uint64_t>(before->size) != record.size)
    return ModuleFileStatus::kSizeDiffers;
  const auto known = verified_.find(path);
  if (known != verified_.end() && known->second.identity == *before && known->second.digest == record.digest)
    return ModuleFileStatus::kVerified;

  timespec started{};
  ::clock_gettime(CLOCK_REALTIME, &started);
  uint64_t hashedSize = 0;
  const auto digest = DigestOpenFile(file.get(), digestPrefix_, hashedSize);
  if (!digest)
    return ModuleFileStatus::kUnreadable;
  // The file may have changed between the size check and the read.
  if (hashedSize != record.size)
    return ModuleFileStatus::kSizeDiffers;
  if (CRYPTO_memcmp(digest->data(), record.digest.data(), digest->size()) != 0) {
    verified_.erase(path);
    return ModuleFileStatus::kDigestDiffers;
  }
  const auto after = IdentityOf(file.get());
  if (after && *after == *before && before->changed.tv_sec < started.tv_sec - 1)
    verified_[path] = VerifiedFile{*before, record.digest};
  else
    verified_.erase(path);
  return ModuleFileStatus::kVerified;
}

std::optional<std::string> ManifestTextOf(std::span<const uint8_t> opened, size_t blockSize) {
  if (blockSize == 0 || opened.empty() || opened.size() % blockSize != 0)
    return std::nullopt;
  size_t end = opened.size();
  while (end > 0 && opened[end - 1] == 0)
    --end;
  // A block of zeros opens to zeros under every key, so empty text proves
  // nothing about who made the file.
  if (end == 0 || end < opened.size() - blockSize)
    return std::nullopt;
  const std::string_view text(reinterpret_cast<const char *>(opened.data()), end);
  const bool printable = std::none_of(
      text.begin(), text.end(), [](char c) { return c == '\0' || IsControlByte(static_cast<uint8_t>(c)); });
  if (!printable || !IsValidUtf8(text) || HasC1Control(text))
    return std::nullopt;
  return std::string(text);
}

std::optional<std::string> OpenManifest(std::string_view fileText, std::string_view publicKeyPem) {
  const PkeyPtr key = ReadPublicKeyPem(publicKeyPem);
  const auto cipher = ByteBuffer::FromHex(fileText);
  if (!key || !cipher)
    return std::nullopt;
  const size_t blockSize = RsaBlockSize(key.get());
  if (blockSize == 0 || cipher->empty() || cipher->size() % blockSize != 0)
    return std::nullopt;
  std::vector<uint8_t> opened;
  opened.reserve(cipher->size());
  const std::span<const uint8_t> blocks(cipher->data(), cipher->size());
  for (size_t offset = 0; offset < blocks.size(); offset += blockSize) {
    const auto plain = RsaPublicBlock(key.get(), blocks.subspan(offset, blockSize));
    if (!plain)
      return std::nullopt;
    opened.insert(opened.end(), plain->begin(), plain->end());
  }
  return ManifestTextOf(opened, blockSize);
}

std::optional<std::string> SealManifest(std::string_view text, EVP_PKEY *privateKey, std::string &error) {
  const size_t blockSize = RsaBlockSize(privateKey);
  if (blockSize == 0 || text.empty()) {
    error = blockSize == 0 ? "the key has no usable modulus" : "the manifest text is empty";
    return std::nullopt;
  }
  std::vector<uint8_t> plain(text.begin(), text.end());
  plain.resize((plain.size() + blockSize - 1) / blockSize * blockSize, 0);
  std::string fileText;
  fileText.reserve(plain.size() * 2);
  for (size_t offset = 0; offset < plain.size(); offset += blockSize) {
    const auto sealed =
        RsaPrivateBlock(privateKey, std::span<const uint8_t>(plain).subspan(offset, blockSize));
    if (!sealed) {
      error = "block " + std::to_string(offset / blockSize + 1) +
              " is not below the key's modulus (its first byte is too large); reorder the files";
      return std::nullopt;
    }
    fileText += HexUpper(sealed->data(), sealed->size());
  }
  return fileText;
}

std::vector<ManifestRecord> ParseManifestText(std::string_view text) {
  std::vector<ManifestRecord> records;
  while (!text.empty()) {
    const size_t lineEnd = text.find('\n');
    const std::string_view line = text.substr(0, lineEnd);
    if (auto record = ParseLine(line))
      records.push_back(std::move(*record));
    if (lineEnd == std::string_view::npos)
      break;
    text.remove_prefix(lineEnd + 1);
  }
  return records;
}

std::string FormatManifestLine(const ManifestRecord &record) {
  return record.name + " = " + HexUpper(record.digest.data(), record.digest.size()) + "." +
         std::to_string(record.size) + "\r\n";
}

std::optional<std::vector<uint8_t>> DigestModuleFile(const std::filesystem::path &path,
                                                     std::span<const uint8_t> prefix, uint64_t &size) {
  const UniqueFd file = OpenListedFile(path);
  if (file.get() < 0)
    return std::nullopt;
  return DigestOpenFile(file.get(), prefix, size);
}

std::optional<std::vector<uint8_t>> DigestOpenFile(int fd, std::span<const uint8_t> prefix, uint64_t &size) {
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 sha;
  sha.Update(prefix.data(), prefix.size());
  std::vector<uint8_t> piece(kReadPiece);
  size = 0;
  for (;;) {
    const ssize_t got = ::read(fd, piece.data(), piece.size());
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (got == 0)
      break;
    sha.Update(piece.data(), static_cast<size_t>(got));
    size += static_cast<uint64_t>(got);
  }
  const Sha256Digest digest = sha.Finish();
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

} // namespace ostral
