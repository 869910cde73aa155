#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace ostral {

inline constexpr char kManifestFileName[] = "Ostral.ini";

struct ManifestRecord {
  std::string name;            // relative to the manifest's directory
  std::vector<uint8_t> digest; // 32 bytes, or empty (never verifies)
  uint64_t size = 0;
};

// The bytes of one listed file as they will be loaded: its record is checked
// against these bytes, never against the file, which may change meanwhile.
struct HeldModuleFile {
  std::filesystem::path path;
  std::span<const uint8_t> bytes;
};

enum class ModuleFileStatus { kVerified, kNoDigest, kUnreadable, kSizeDiffers, kDigestDiffers };

// The signed list of module files with their sizes and digests. Not locked:
// callers serialize LoadManifest and the verifications (the loader holds one
// lock around both), so one call's records are never replaced under another.
class ModuleManifest {
public:
  // digestPrefix: SHA-256 of the agent's certificate (may be empty).
  explicit ModuleManifest(std::vector<uint8_t> digestPrefix);
  // Opens manifests with another public key than the compiled-in one.
  ModuleManifest(std::vector<uint8_t> digestPrefix, std::string publicKeyPem);

  // Clears the records and sets the directory; true when the file was read
  // and every block opened into manifest text (the records may be none).
  bool LoadManifest(const std::filesystem::path &path);
  // True when there is at least one record and every record verifies. With
  // a held file, that file must be listed, and its record is checked against
  // the held bytes.
  bool VerifyAllModules(const HeldModuleFile *held = nullptr) const;
  bool VerifyModuleFile(const ManifestRecord &record) const;
  ModuleFileStatus CheckModuleFile(const ManifestRecord &record) const;

  const std::vector<ManifestRecord> &records() const { return records_; }
  const std::filesystem::path &directory() const { return directory_; }

private:
  // What a file was when its bytes last matched a digest: device, inode,
  // size and both change times. A write in place changes the change time
  // (which no user can set back), a replacement the inode.
  struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity &other) const;
  };
  struct VerifiedFile {
    FileIdentity identity;
    std::vector<uint8_t> digest; // the record's digest the bytes matched
  };

  ModuleFileStatus HashModuleFile(const ManifestRecord &record, const std::filesystem::path &path) const;
  static std::optional<FileIdentity> IdentityOf(int fd);
  bool VerifyHeldBytes(const ManifestRecord &record, std::span<const uint8_t> bytes) const;

  std::vector<uint8_t> digestPrefix_;
  std::string publicKeyPem_;
  std::filesystem::path directory_;
  std::vector<ManifestRecord> records_;
  // Files whose bytes matched their record, so that an unchanged file is not
  // read again on every load; kept across LoadManifest (the digest is part
  // of the match). Guarded like the records.
  mutable std::map<std::filesystem::path, VerifiedFile> verified_;
};

// The opened blocks, in order, as manifest text: non-empty printable UTF-8
// with CR, LF and tab, ended by zero bytes that may only fill the end of the
// last block. nullopt for anything else (a block opened with the wrong key
// gives noise).
std::optional<std::string> ManifestTextOf(std::span<const uint8_t> opened, size_t blockSize);

// Manifest text -> zero-padded blocks -> private-key step -> upper-case hex
// file text; nullopt (with a reason in error) when a block cannot be sealed.
std::optional<std::string> SealManifest(std::string_view text, EVP_PKEY *privateKey, std::string &error);

// Hex file text -> blocks -> manifest text; nullopt when any step fails.
std::optional<std::string> OpenManifest(std::string_view fileText, std::string_view publicKeyPem);

// One record per line of the form name "=" digest "." size, as the manifest
// describes its files; other lines are skipped.
std::vector<ManifestRecord> ParseManifestText(std::string_view text);

// The line (with CR LF) that ParseManifestText reads back as this record.
std::string FormatManifestLine(const ManifestRecord &record);

// SHA-256 over prefix then the file's bytes, read in pieces; nullopt when
// the file cannot be read. size receives the number of bytes hashed.
std::optional<std::vector<uint8_t>> DigestModuleFile(const std::filesystem::path &path,
                                                     std::span<const uint8_t> prefix, uint64_t &size);
// The same over a file already open, from its current offset.
std::optional<std::vector<uint8_t>> DigestOpenFile(int fd, std::span<const uint8_t> prefix, uint64_t &size);

} // namespace ostral
