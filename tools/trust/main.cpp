// ostral45-trust: makes the user's browsers trust the agent's local CA and
// certificate, as the agent does at every start, or takes that trust back out.

#include <iostream>
#include <string>
#include <string_view>

#include "platform/certutil.h"
#include "platform/paths.h"
#include "support/browser_trust.h"
#include "support/ini_profile.h"
#include "support/settings.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: ostral45-trust install|remove [AGENT_DIR]\n"
    "  install  import AGENT_DIR/ZELC.crt into every Firefox profile of this user and the\n"
    "           Chromium certificate database, and add the certificate overrides\n"
    "  remove   take the ZELC_SSLCA certificate and the agent's override lines back out\n"
    "  AGENT_DIR defaults to the agent folder of this program.\n";

constexpr int kDefaultPort = 46100;

ostral::TrustLog ConsoleLog() {
  return {[](std::string_view text) { std::cout << text << '\n'; },
          [](std::string_view text, std::string_view value) { std::cout << text << " = " << value << '\n'; },
          [](std::string_view text) { std::cerr << text << '\n'; }};
}

} // namespace

int main(int argc, char **argv) {
  const std::string_view command = argc >= 2 ? argv[1] : "";
  if (argc > 3 || (command != "install" && command != "remove")) {
    std::cerr << kUsage;
    return 2;
  }
  const fs::path agentDir = argc == 3 ? fs::path(argv[2]) : ostral::AgentDirectory();
  // Read without writing defaults back: the agent folder may be read-only.
  const int basePort =
      ostral::IniProfile(ostral::SettingsFileToRead(agentDir)).ReadInt("Agent", "port", kDefaultPort);
  // The user's own certificate set when there is one, as the agent serves it.
  const fs::path certificates = ostral::CertificateFolder(agentDir);
  auto subject = ostral::LoadTrustSubject(certificates, basePort);
  if (!subject) {
    if (command == "install") {
      std::cerr << "no certificate in " << (certificates / ostral::kLeafCertificateFile).string() << '\n';
      return 1;
    }
    // Without the certificate its override lines cannot be told apart; the
    // CA nickname still goes.
    std::cerr << "no certificate in " << (certificates / ostral::kLeafCertificateFile).string()
              << ": override lines are left as they are\n";
    subject.emplace();
    subject->basePort = basePort;
  }
  if (!fs::exists(ostral::kCertutilPath)) {
    std::cerr << ostral::kCertutilPath << " is missing (Debian package libnss3-tools)\n";
    return 1;
  }
  const ostral::CommandRunner runner = ostral::CertutilRunner();
  const ostral::TrustLog log = ConsoleLog();
  const ostral::TrustTarget target{ostral::HomeDirectory(), *subject, runner, log};
  const bool ok =
      command == "install" ? ostral::InstallBrowserTrust(target) : ostral::RemoveBrowserTrust(target);
  return ok ? 0 : 1;
}
