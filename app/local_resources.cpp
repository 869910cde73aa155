#include "app/local_resources.h"

#include <string>

#include "support/per_user_files.h"
#include "support/provisioning.h"
#include "support/user_folders.h"

namespace ostral {
namespace {

bool ProvisionForUser(const std::filesystem::path &agentDir, LogWriter &log) {
  const auto folder = UserDataFolder();
  provision::Report report;
  // One server-code key in the agent folder serves every user.
  const provision::FolderRequest request{
      .folder = folder, .privateFolder = true, .serverCodeKey = !InstallationHasServerCodeKey(agentDir)};
  if (!provision::ProvisionFolder(request, report)) {
    log.LogError("Local certificate provisioning failed: " + report.error);
    return false;
  }
  log.LogDebugValue("Local certificate and CA provisioned for this user in", folder.string());
  return true;
}

void Renew(const std::filesystem::path &folder, bool privateFolder, LogWriter &log) {
  provision::Report report;
  if (!provision::RenewCertificates(folder, privateFolder, report)) {
    log.LogError("Local certificate renewal failed: " + report.error);
    return;
  }
  log.LogDebugValue("Local certificate and CA renewed in", folder.string());
}

} // namespace

std::filesystem::path PrepareLocalResources(const std::filesystem::path &agentDir, LogWriter &log) {
  const bool perUser = UsesPerUserFiles(agentDir);
  const auto folder = CertificateFolder(agentDir);
  if (!HoldsCertificate(folder)) {
    // A development installation without a certificate is a mistake to be
    // reported, not repaired behind the developer's back.
    return perUser && ProvisionForUser(agentDir, log) ? UserDataFolder() : folder;
  }
  if (!provision::ExpiresWithin(folder / kLeafCertificateFile, kRenewalMargin))
    return folder;
  log.LogDebugValue("Local certificate ends within " + std::to_string(kRenewalMargin.count()) + " days",
                    (folder / kLeafCertificateFile).string());
  if (UserCanWrite(folder) && UserCanWrite(folder / "resources")) {
    Renew(folder, perUser && folder != agentDir, log);
    return folder;
  }
  return perUser && ProvisionForUser(agentDir, log) ? UserDataFolder() : folder;
}

} // namespace ostral
