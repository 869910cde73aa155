#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace ostral::provision {

struct FolderRequest {
  std::filesystem::path folder;         // receives resources/ and ZELC.crt
  bool force = false;                   // replace what exists
  bool privateFolder = false;           // a user's own folder: it and resources/ 0700, every file 0600
  bool serverCodeKey = true;            // also resources/server-code.key
  std::filesystem::path settingsFile{}; // checked for a code that a new server-code key would orphan
};

// What provisioning did, in the words the tool prints.
struct Report {
  std::vector<std::string> lines; // "wrote X", "kept X"
  std::vector<std::string> warnings;
  std::string error; // why it failed
};

// Writes what is missing of the certificate set (leaf, its key, the CA that
// signed it) and the server-code key into the folder. A set that is only
// partly there is refused unless forced: a new leaf needs a new CA, and the
// CA that browsers trust is not replaced without being asked.
bool ProvisionFolder(const FolderRequest &request, Report &report);

// A new CA and leaf over the old ones; the server-code key stays.
bool RenewCertificates(const std::filesystem::path &folder, bool privateFolder, Report &report);

// True when the DER certificate's end of validity is less than `margin` away
// (or past), and when the file cannot be read as a certificate.
bool ExpiresWithin(const std::filesystem::path &certificateDer, std::chrono::seconds margin);

} // namespace ostral::provision
