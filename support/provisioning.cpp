/*
 * Fills a folder with the local TLS files and, on request, a server-code key. ProvisionFolder
 * makes the folders, then the certificate set, then the key, and stops at the first step that
 * fails. Without force, a complete set or an existing key is kept, so a repeated run changes
 * neither. What was done goes into the report's lines, and a failure into its error.
 */
#include "support/provisioning.h"

#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>

#include "support/atomic_file.h"
#include "support/byte_buffer.h"
#include "support/ini_profile.h"
#include "support/local_certificates.h"
#include "support/per_user_files.h"
#include "support/settings.h"

namespace ostral::provision {
namespace {

constexpr mode_t kSecretMode = 0600;
constexpr mode_t kPublicMode = 0644;

struct OutputFile {
  const char *relativePath;
  mode_t mode;
};

constexpr OutputFile kLeafCertificate{kLeafCertificateFile, kPublicMode};
constexpr OutputFile kLeafKey{kLeafKeyFile, kSecretMode};
constexpr OutputFile kCaCertificate{kCaCertificateFile, kPublicMode};
constexpr OutputFile kServerCodeKey{kServerCodeKeyFile, kSecretMode};
// The leaf, its key and the CA that signed it are only ever made together.
constexpr std::array kCertificateSet{kLeafCertificate, kLeafKey, kCaCertificate};

bool Exists(const FolderRequest &request, const OutputFile &file) {
  // The error_code overload does not throw; a file whose status cannot be read counts as absent.
  std::error_code error;
  return std::filesystem::exists(request.folder / file.relativePath, error);
}

bool WriteOutput(const FolderRequest &request, const OutputFile &file, std::string_view content,
                 Report &report) {
  // In a private folder even the certificates get 0600; elsewhere each file has the mode from its
  // table entry.
  const mode_t mode = request.privateFolder ? kSecretMode : file.mode;
  if (!WriteFileAtomically(request.folder / file.relativePath, content, mode, &report.error))
    return false;
  report.lines.push_back(std::string("wrote ") + file.relativePath);
  return true;
}

bool MakeFolders(const FolderRequest &request, Report &report) {
  const auto resources = request.folder / "resources";
  // The outer folder comes first, and both end at 0700 even if they existed. The shared case below
  // leaves the modes of existing folders alone.
  if (request.privateFolder)
    return MakePrivateFolder(request.folder, &report.error) && MakePrivateFolder(resources, &report.error);
  std::error_code created;
  std::filesystem::create_directories(resources, created);
  if (created)
    report.error = "cannot create " + resources.string() + ": " + created.message();
  return !created;
}

bool ProvisionCertificates(const FolderRequest &request, Report &report) {
  const auto present = std::count_if(kCertificateSet.begin(), kCertificateSet.end(),
                                     [&](const OutputFile &file) { return Exists(request, file); });
  if (!request.force && present == static_cast<long>(kCertificateSet.size())) {
    for (const auto &file : kCertificateSet)
      report.lines.push_back(std::string("kept ") + file.relativePath);
    return true;
  }
  // With three files in the set, a count of 3 was kept above, 0 goes on to make them, and 1 or 2
  // stops here, because a new leaf would not match a CA certificate left from before.
  if (!request.force && present != 0) {
    report.error = "the certificate set in " + request.folder.string() +
                   " is incomplete; run with --force to replace all of it";
    return false;
  }
  // The whole set is made in memory before the first write, so a failure here leaves the files on
  // disk as they were.
  const auto certificates = MakeLocalCertificates(report.error);
  // The writes run left to right and end at the first failure. In a folder that held none of the
  // files, this leaves a partial set, which the next run without force reports as incomplete.
  return certificates && WriteOutput(request, kLeafKey, certificates->leafKeyPkcs8Der, report) &&
         WriteOutput(request, kLeafCertificate, certificates->leafCertificateDer, report) &&
         WriteOutput(request, kCaCertificate, certificates->caCertificatePem, report);
}

bool ProvisionServerCodeKey(const FolderRequest &request, Report &report) {
  if (!request.force && Exists(request, kServerCodeKey)) {
    report.lines.push_back(std::string("kept ") + kServerCodeKey.relativePath);
    return true;
  }
  const auto key = MakeServerCodeKey();
  if (!key) {
    report.error = "the random generator failed";
    return false;
  }
  // Data encrypted under the old key cannot be read with the new one, so the user is told to store
  // the code again. This is a warning and the key is still written; an empty settingsFile skips
  // the check.
  if (!request.settingsFile.empty() &&
      IniProfile(request.settingsFile).ReadString("SERVER_AUTH", "TAG_ServerAuthCode"))
    report.warnings.push_back("the stored server authorisation code was encrypted under the replaced key; "
                              "store it again with --server-auth-code");
  return WriteOutput(request, kServerCodeKey, *key, report);
}

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

} // namespace

bool ProvisionFolder(const FolderRequest &request, Report &report) {
  return MakeFolders(request, report) && ProvisionCertificates(request, report) &&
         (!request.serverCodeKey || ProvisionServerCodeKey(request, report));
}

bool RenewCertificates(const std::filesystem::path &folder, bool privateFolder, Report &report) {
  // Force replaces the CA along with the leaf, since the old CA's key no longer exists to sign
  // another. The server-code key is left out, so a code stored under it stays readable.
  return ProvisionFolder(
      {.folder = folder, .force = true, .privateFolder = privateFolder, .serverCodeKey = false}, report);
}

bool ExpiresWithin(const std::filesystem::path &certificateDer, std::chrono::seconds margin) {
  const auto bytes = ByteBuffer::ReadFile(certificateDer);
  // An unreadable or unparsable certificate counts as expiring, so a caller that renews on true
  // also replaces a missing or damaged one.
  if (!bytes)
    return true;
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char *cursor = bytes->data();
  const Certificate certificate(d2i_X509(nullptr, &cursor, static_cast<long>(bytes->size())), X509_free);
  if (!certificate)
    return true;
  time_t deadline = std::time(nullptr) + static_cast<time_t>(margin.count());
  // X509_cmp_time is negative when notAfter is at or before the deadline, and 0 on error, which
  // also counts as expiring. With a margin of 30 days, a certificate with 10 days left gives true
  // and one with 60 gives false.
  return X509_cmp_time(X509_get0_notAfter(certificate.get()), &deadline) <= 0;
}

} // namespace ostral::provision
