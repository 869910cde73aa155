#include "support/browser_trust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <sstream>

#include "support/atomic_file.h"
#include "support/byte_buffer.h"
#include "support/log_writer.h"

namespace ostral {
namespace {

namespace fs = std::filesystem;

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

constexpr char kOverrideHeader[] = "# PSM Certificate Override Settings file\r\n"
                                   "# This is a generated file!  Do not edit.\r\n";
constexpr mode_t kNewOverrideMode = 0600;
constexpr mode_t kDatabaseFolderMode = 0700;
constexpr int kPortCount = 3;
// More certificates than this under one nickname is not a database we made.
constexpr int kMaxDeletions = 16;

constexpr char kNoProfilesText[] =
    "執行 FindFirstFile(firefoxProfileSearchPattern, &ffd) 返回 INVALID_HANDLE_VALUE";
constexpr char kCreateOverrideText[] = "建立 Firefox 例外清單檔 cert_override.txt 檔";
constexpr char kUpdateOverrideText[] = "更新 Firefox 例外清單檔 cert_override.txt 檔";
constexpr char kRemoveOverrideText[] = "移除 Firefox 例外清單檔 cert_override.txt 檔項目";
constexpr char kSavedText[] = "cert_override.txt 檔存檔成功 ";
constexpr char kSaveFailedText[] = "cert_override.txt 檔存檔失敗";
constexpr char kCaUnreadableText[] = "讀取 ZELC.crt 憑證檔失敗";
constexpr char kCreateChromiumText[] = "建立 Chromium 憑證資料庫";
constexpr char kCreateChromiumFailedText[] = "建立 Chromium 憑證資料庫失敗";

// The texts and trust flags of one kind of certificate database.
struct DatabaseKind {
  const char *trustFlags;
  const char *importedText;
  const char *importFailedText;
  const char *removedText;
  const char *removeFailedText;
};

constexpr DatabaseKind kFirefoxDatabase{"CT,c,c", "匯入 Firefox 憑證資料庫成功",
                                        "匯入 Firefox 憑證資料庫失敗", "移除 Firefox 憑證資料庫憑證成功",
                                        "移除 Firefox 憑證資料庫憑證失敗"};
constexpr DatabaseKind kChromiumDatabase{"C,,", "匯入 Chromium 憑證資料庫成功",
                                         "匯入 Chromium 憑證資料庫失敗", "移除 Chromium 憑證資料庫憑證成功",
                                         "移除 Chromium 憑證資料庫憑證失敗"};

Certificate ParseCertificate(const ByteBuffer &bytes) {
  const Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), BIO_free);
  if (!bio)
    return Certificate(nullptr, X509_free);
  if (X509 *pem = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    return Certificate(pem, X509_free);
  BIO_reset(bio.get());
  return Certificate(d2i_X509_bio(bio.get(), nullptr), X509_free);
}

template <typename T, typename Encode> std::vector<uint8_t> Der(const T *object, Encode encode) {
  const int size = encode(object, nullptr);
  if (size <= 0)
    return {};
  std::vector<uint8_t> der(static_cast<size_t>(size));
  uint8_t *out = der.data();
  encode(object, &out);
  return der;
}

// The contents octets of a DER TLV (what follows its tag and length).
std::vector<uint8_t> DerContents(const std::vector<uint8_t> &tlv) {
  if (tlv.size() < 2)
    return {};
  size_t offset = 2;
  if (tlv[1] & 0x80)
    offset += tlv[1] & 0x7F;
  return offset <= tlv.size() ? std::vector<uint8_t>(tlv.begin() + static_cast<long>(offset), tlv.end())
                              : std::vector<uint8_t>{};
}

void AppendBigEndian32(std::vector<uint8_t> &out, size_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<uint8_t>(value >> shift));
}

// The browser's database key: module and slot (both zero), the lengths of
// serial number and issuer, then the serial number's contents and the DER
// issuer name.
std::string DatabaseKeyOf(const X509 *certificate) {
  const auto serial = DerContents(Der(X509_get0_serialNumber(certificate), i2d_ASN1_INTEGER));
  const auto issuer = Der(X509_get_issuer_name(certificate), i2d_X509_NAME);
  std::vector<uint8_t> record(8, 0);
  AppendBigEndian32(record, serial.size());
  AppendBigEndian32(record, issuer.size());
  record.insert(record.end(), serial.begin(), serial.end());
  record.insert(record.end(), issuer.begin(), issuer.end());
  return Base64Encode(record.data(), record.size());
}

std::string ColonFingerprint(const std::vector<uint8_t> &der) {
  const Sha256Digest digest = ByteBuffer(der).Sha256Of();
  std::string text;
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0)
      text += ':';
    text += HexUpper(&digest[i], 1);
  }
  return text;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t start = 0;
  for (size_t tab = line.find('\t'); tab != std::string_view::npos; tab = line.find('\t', start)) {
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::string_view WithoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.remove_suffix(1);
  return line;
}

// Lines with their line ends, so that kept lines are written back as they were.
std::vector<std::string_view> SplitLinesKeepingEnds(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    const size_t end = content.find('\n');
    const size_t length = end == std::string_view::npos ? content.size() : end + 1;
    lines.push_back(content.substr(0, length));
    content.remove_prefix(length);
  }
  return lines;
}

bool IsEntryFor(std::string_view line, const TrustSubject &subject, int port) {
  const auto fields = SplitFields(WithoutLineEnd(line));
  if (fields.size() < 3)
    return false;
  const std::string host = "localhost:" + std::to_string(port);
  return (fields[0] == host || fields[0] == host + ":") && fields[2] == subject.fingerprint;
}

uint32_t BigEndian32(const uint8_t *bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

// The DER issuer name that a database key holds; empty when the text is not
// such a key.
std::vector<uint8_t> IssuerOfDatabaseKey(std::string_view key) {
  constexpr size_t kHeaderSize = 16;
  const auto record = ByteBuffer::FromBase64(key);
  if (!record || record->size() < kHeaderSize)
    return {};
  const size_t serialSize = BigEndian32(record->data() + 8);
  const size_t issuerSize = BigEndian32(record->data() + 12);
  if (serialSize > record->size() || kHeaderSize + serialSize + issuerSize != record->size())
    return {};
  return {record->data() + kHeaderSize + serialSize, record->data() + record->size()};
}

// An entry written for an earlier certificate of the same CA (before the
// certificate was renewed or provisioned again): one of the agent's ports,
// and a database key that names the agent's issuer.
bool IsEarlierEntry(std::string_view line, const std::vector<uint8_t> &issuer, int port) {
  const auto fields = SplitFields(WithoutLineEnd(line));
  return !issuer.empty() && fields.size() >= 5 && fields[0] == "localhost:" + std::to_string(port) &&
         fields[1] == kSha256Oid && IssuerOfDatabaseKey(fields[4]) == issuer;
}

bool IsAnyEntry(std::string_view line, const TrustSubject &subject, const std::vector<uint8_t> &issuer) {
  for (int i = 0; i < kPortCount; ++i)
    if (IsEntryFor(line, subject, subject.basePort + i) || IsEarlierEntry(line, issuer, subject.basePort + i))
      return true;
  return false;
}

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos)
    return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

mode_t ModeOf(const fs::path &path, mode_t fallback) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : fallback;
}

std::string DatabaseArgument(const fs::path &folder) {
  return "sql:" + folder.string();
}

std::string Describe(const CommandOutcome &outcome) {
  if (outcome.timedOut)
    return "certutil 執行逾時";
  std::string text = "exit status = " + std::to_string(outcome.exitStatus);
  if (!outcome.firstErrorLine.empty())
    text += ", " + outcome.firstErrorLine;
  return text;
}

void LogFailure(const TrustLog &log, std::string_view text, const fs::path &where,
                const CommandOutcome &outcome) {
  log.error(std::string(text) + " : " + where.string() + ", " + Describe(outcome));
}

// The trust attributes certutil -L lists for the nickname ("CT,c,c"), or "".
std::string ListedTrust(std::string_view listing) {
  std::istringstream lines{std::string(listing)};
  for (std::string line; std::getline(lines, line);) {
    const std::string_view text = WithoutLineEnd(line);
    const std::string_view nickname = kTrustNickname;
    if (text.substr(0, nickname.size()) != nickname || text.size() == nickname.size() ||
        (text[nickname.size()] != ' ' && text[nickname.size()] != '\t'))
      continue;
    const std::string rest = Trim(text.substr(nickname.size()));
    if (rest.find_first_of(" \t") == std::string::npos)
      return rest;
  }
  return {};
}

bool TrustsForServers(const std::string &trust) {
  const std::string serverField = trust.substr(0, trust.find(','));
  return serverField.find('C') != std::string::npos;
}

// Whether the database already trusts exactly this CA under the nickname;
// a different certificate under the nickname is deleted (a re-provisioned
// installation). False also when certutil could not run at all.
enum class CaState { Trusted, Absent, NotRun };

CaState PrepareForImport(const TrustTarget &target, const fs::path &folder) {
  const std::string database = DatabaseArgument(folder);
  const CommandOutcome present = target.runner({"-L", "-n", kTrustNickname, "-d", database, "-r"});
  if (!present.started)
    return CaState::NotRun;
  if (present.exitStatus != 0)
    return CaState::Absent;
  const std::vector<uint8_t> der(present.output.begin(), present.output.end());
  if (der == target.subject.caDer) {
    const CommandOutcome listing = target.runner({"-L", "-d", database});
    if (listing.started && listing.exitStatus == 0 && TrustsForServers(ListedTrust(listing.output)))
      return CaState::Trusted;
    return CaState::Absent; // importing again sets the trust flags
  }
  for (int i = 0; i < kMaxDeletions; ++i) {
    const CommandOutcome deleted = target.runner({"-D", "-n", kTrustNickname, "-d", database});
    if (!deleted.started)
      return CaState::NotRun;
    if (deleted.exitStatus != 0)
      break;
  }
  return CaState::Absent;
}

bool ImportCa(const TrustTarget &target, const fs::path &folder, const DatabaseKind &kind) {
  const CaState state = PrepareForImport(target, folder);
  if (state != CaState::Absent)
    return true;
  const CommandOutcome imported =
      target.runner({"-A", "-n", kTrustNickname, "-t", kind.trustFlags, "-i", target.subject.caFile.string(),
                     "-d", DatabaseArgument(folder)});
  if (!imported.started)
    return true;
  if (imported.exitStatus != 0) {
    LogFailure(target.log, kind.importFailedText, folder, imported);
    return false;
  }
  target.log.debugValue(kind.importedText, folder.string());
  return true;
}

bool DeleteCa(const TrustTarget &target, const fs::path &folder, const DatabaseKind &kind) {
  std::error_code error;
  if (!fs::exists(folder / "cert9.db", error))
    return true; // nothing here was ever ours; certutil would create a database
  const std::string database = DatabaseArgument(folder);
  int deletedCount = 0;
  for (int i = 0; i < kMaxDeletions; ++i) {
    const CommandOutcome present = target.runner({"-L", "-n", kTrustNickname, "-d", database});
    if (!present.started || present.exitStatus != 0)
      break;
    const CommandOutcome deleted = target.runner({"-D", "-n", kTrustNickname, "-d", database});
    if (deleted.exitStatus != 0) {
      LogFailure(target.log, kind.removeFailedText, folder, deleted);
      return false;
    }
    ++deletedCount;
  }
  if (deletedCount > 0)
    target.log.debugValue(kind.removedText, folder.string());
  return true;
}

bool SaveOverrideFile(const TrustTarget &target, const fs::path &file, std::string_view content,
                      mode_t mode) {
  std::string why;
  if (WriteFileAtomically(file, content, mode, &why)) {
    target.log.debug(kSavedText);
    return true;
  }
  target.log.debug(kSaveFailedText);
  target.log.error(why);
  return false;
}

enum class OverrideOutcome { Complete, Failed, Unreadable };

OverrideOutcome EnsureOverrideEntries(const TrustTarget &target, const fs::path &profile) {
  const fs::path file = profile / kOverrideFileName;
  std::error_code error;
  if (!fs::exists(fs::symlink_status(file, error))) {
    target.log.debug(kCreateOverrideText);
    std::string content = kOverrideHeader;
    for (int i = 0; i < kPortCount; ++i)
      content += OverrideEntry(target.subject, target.subject.basePort + i) + "\r\n";
    return SaveOverrideFile(target, file, content, kNewOverrideMode) ? OverrideOutcome::Complete
                                                                     : OverrideOutcome::Failed;
  }
  const auto existing = ByteBuffer::ReadRegularFile(file);
  if (!existing)
    return OverrideOutcome::Unreadable;
  std::string content(existing->view());
  const size_t before = content.size();
  for (int i = 0; i < kPortCount; ++i) {
    const int port = target.subject.basePort + i;
    if (HasOverrideEntry(content, target.subject, port))
      continue;
    // An entry glued to a last line without its line end would spoil both.
    if (!content.empty() && content.back() != '\n')
      content += "\r\n";
    content += OverrideEntry(target.subject, port) + "\r\n";
  }
  if (content.size() == before)
    return OverrideOutcome::Complete;
  target.log.debug(kUpdateOverrideText);
  return SaveOverrideFile(target, file, content, ModeOf(file, kNewOverrideMode)) ? OverrideOutcome::Complete
                                                                                 : OverrideOutcome::Failed;
}

bool RemoveOverrideEntries(const TrustTarget &target, const fs::path &profile) {
  const fs::path file = profile / kOverrideFileName;
  const auto existing = ByteBuffer::ReadRegularFile(file);
  if (!existing)
    return true;
  const std::string content = WithoutOverrideEntries(existing->view(), target.subject);
  if (content.size() == existing->size())
    return true;
  target.log.debug(kRemoveOverrideText);
  return SaveOverrideFile(target, file, content, ModeOf(file, kNewOverrideMode));
}

// Every listed profile folder that exists, each once; nullopt when no root
// has a profiles.ini.
std::optional<std::vector<fs::path>> FirefoxProfiles(const fs::path &home) {
  std::optional<std::vector<fs::path>> profiles;
  std::set<fs::path> seen;
  for (const auto &root : FirefoxProfileRoots(home)) {
    const auto listed = ReadProfilesIni(root);
    if (!listed)
      continue;
    if (!profiles)
      profiles.emplace();
    for (const auto &profile : *listed) {
      std::error_code error;
      if (!fs::is_directory(profile, error))
        continue;
      const fs::path canonical = fs::weakly_canonical(profile, error);
      if (seen.insert(error ? profile : canonical).second)
        profiles->push_back(profile);
    }
  }
  return profiles;
}

bool EnsureChromiumDatabase(const TrustTarget &target, const fs::path &folder) {
  std::error_code error;
  if (fs::exists(folder / "cert9.db", error))
    return true;
  target.log.debug(kCreateChromiumText);
  for (const fs::path &level : {folder.parent_path(), folder}) {
    if (fs::create_directory(level, error))
      fs::permissions(level, static_cast<fs::perms>(kDatabaseFolderMode), error);
  }
  const CommandOutcome created = target.runner({"-N", "-d", DatabaseArgument(folder), "--empty-password"});
  if (!created.started)
    return false;
  if (created.exitStatus != 0) {
    LogFailure(target.log, kCreateChromiumFailedText, folder, created);
    return false;
  }
  return true;
}

bool CaReadable(const TrustTarget &target) {
  if (!target.subject.caDer.empty())
    return true;
  target.log.error(std::string(kCaUnreadableText) + " : " + target.subject.caFile.string());
  return false;
}

} // namespace

TrustLog TrustLogTo(LogWriter &log) {
  return {[&log](std::string_view text) { log.LogDebug(text); },
          [&log](std::string_view text, std::string_view value) { log.LogDebugValue(text, value); },
          [&log](std::string_view text) { log.LogError(text); }};
}

std::optional<TrustSubject> LoadTrustSubject(const fs::path &certificateFolder, int basePort) {
  const auto serverBytes = ByteBuffer::ReadRegularFile(certificateFolder / kLeafCertificateFile);
  const Certificate server = serverBytes ? ParseCertificate(*serverBytes) : Certificate(nullptr, X509_free);
  if (!server)
    return std::nullopt;
  TrustSubject subject;
  subject.basePort = basePort;
  subject.caFile = certificateFolder / kCaCertificateFile;
  subject.fingerprint = ColonFingerprint(Der(server.get(), i2d_X509));
  subject.databaseKey = DatabaseKeyOf(server.get());
  if (const auto caBytes = ByteBuffer::ReadRegularFile(subject.caFile))
    if (const Certificate ca = ParseCertificate(*caBytes))
      subject.caDer = Der(ca.get(), i2d_X509);
  return subject;
}

std::string OverrideEntry(const TrustSubject &subject, int port) {
  return "localhost:" + std::to_string(port) + "\t" + kSha256Oid + "\t" + subject.fingerprint + "\tU\t" +
         subject.databaseKey;
}

bool HasOverrideEntry(std::string_view content, const TrustSubject &subject, int port) {
  for (const auto line : SplitLinesKeepingEnds(content))
    if (IsEntryFor(line, subject, port))
      return true;
  return false;
}

std::string WithoutOverrideEntries(std::string_view content, const TrustSubject &subject) {
  const std::vector<uint8_t> issuer = IssuerOfDatabaseKey(subject.databaseKey);
  std::string kept;
  for (const auto line : SplitLinesKeepingEnds(content))
    if (!IsAnyEntry(line, subject, issuer))
      kept += line;
  return kept;
}

std::vector<fs::path> FirefoxProfileRoots(const fs::path &home) {
  return {home / ".mozilla/firefox", home / ".config/mozilla/firefox",
          home / "snap/firefox/common/.mozilla/firefox"};
}

std::optional<std::vector<fs::path>> ReadProfilesIni(const fs::path &root) {
  const auto bytes = ByteBuffer::ReadRegularFile(root / "profiles.ini");
  if (!bytes)
    return std::nullopt;
  struct Entry {
    std::string path;
    bool relative = false;
  };
  std::vector<Entry> entries;
  bool inProfile = false;
  std::istringstream lines{std::string(bytes->view())};
  for (std::string raw; std::getline(lines, raw);) {
    const std::string line = Trim(raw);
    if (line.starts_with('[')) {
      inProfile = line.starts_with("[Profile");
      if (inProfile)
        entries.emplace_back();
      continue;
    }
    const size_t equals = line.find('=');
    if (!inProfile || equals == std::string::npos)
      continue;
    const std::string key = Trim(line.substr(0, equals));
    const std::string value = Trim(line.substr(equals + 1));
    if (key == "Path")
      entries.back().path = value;
    else if (key == "IsRelative")
      entries.back().relative = value == "1";
  }
  std::vector<fs::path> profiles;
  for (const auto &entry : entries) {
    if (entry.path.empty())
      continue;
    fs::path profile = entry.relative ? root / entry.path : fs::path(entry.path);
    if (std::find(profiles.begin(), profiles.end(), profile) == profiles.end())
      profiles.push_back(std::move(profile));
  }
  return profiles;
}

std::vector<fs::path> ChromiumDatabases(const fs::path &home) {
  std::vector<fs::path> databases{home / ".pki/nssdb"};
  std::error_code error;
  if (fs::is_directory(home / "snap/chromium/current", error))
    databases.push_back(home / "snap/chromium/current/.pki/nssdb");
  return databases;
}

bool InstallFirefoxTrust(const TrustTarget &target) {
  const auto profiles = FirefoxProfiles(target.home);
  if (!profiles) {
    target.log.error(kNoProfilesText);
    return true;
  }
  const bool caReadable = profiles->empty() || CaReadable(target);
  bool ok = caReadable;
  for (const auto &profile : *profiles) {
    const OverrideOutcome overrides = EnsureOverrideEntries(target, profile);
    if (overrides == OverrideOutcome::Unreadable)
      continue;
    ok = overrides == OverrideOutcome::Complete && ok;
    if (caReadable)
      ok = ImportCa(target, profile, kFirefoxDatabase) && ok;
  }
  return ok;
}

bool InstallChromiumTrust(const TrustTarget &target) {
  if (!CaReadable(target))
    return false;
  bool ok = true;
  for (const auto &database : ChromiumDatabases(target.home)) {
    if (EnsureChromiumDatabase(target, database))
      ok = ImportCa(target, database, kChromiumDatabase) && ok;
    else
      ok = false;
  }
  return ok;
}

bool InstallBrowserTrust(const TrustTarget &target) {
  const bool firefox = InstallFirefoxTrust(target);
  const bool chromium = InstallChromiumTrust(target);
  return firefox && chromium;
}

bool RemoveBrowserTrust(const TrustTarget &target) {
  bool ok = true;
  if (const auto profiles = FirefoxProfiles(target.home)) {
    for (const auto &profile : *profiles) {
      ok = RemoveOverrideEntries(target, profile) && ok;
      ok = DeleteCa(target, profile, kFirefoxDatabase) && ok;
    }
  }
  for (const auto &database : ChromiumDatabases(target.home))
    ok = DeleteCa(target, database, kChromiumDatabase) && ok;
  return ok;
}

} // namespace ostral
