// ostral45-provision: the certificate, key, CA certificate and server-code key
// of one installation, and optionally its stored server authorisation code.

#include <algorithm>
#include <array>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/atomic_file.h"
#include "support/ini_profile.h"
#include "support/settings.h"
#include "tools/provision/local_certificates.h"

namespace fs = std::filesystem;

namespace {

constexpr char kUsage[] =
    "usage: ostral45-provision [--force] [--server-auth-code CODE] AGENT_DIR\n"
    "  Writes what is missing of resources/localhost-cert.der, resources/localhost-key.der,\n"
    "  ZELC.crt and resources/server-code.key into AGENT_DIR.\n"
    "  --force                  replace existing files\n"
    "  --server-auth-code CODE  store CODE (1 to 47 bytes) encrypted in AGENT_DIR/setting.ini;\n"
    "                           without one the agent accepts no server answer\n";

constexpr mode_t kSecretMode = 0600;
constexpr mode_t kPublicMode = 0644;

struct Options {
  bool force = false;
  std::optional<std::string> serverAuthCode;
  fs::path agentDir;
};

struct OutputFile {
  const char *relativePath;
  mode_t mode;
};

constexpr OutputFile kLeafCertificate{"resources/localhost-cert.der", kPublicMode};
constexpr OutputFile kLeafKey{"resources/localhost-key.der", kSecretMode};
constexpr OutputFile kCaCertificate{"ZELC.crt", kPublicMode};
constexpr OutputFile kServerCodeKey{ostral::kServerCodeKeyFile, kSecretMode};
// The leaf, its key and the CA that signed it are only ever made together.
constexpr std::array kCertificateSet{kLeafCertificate, kLeafKey, kCaCertificate};

// What setting.ini can hold and read back as the code; anything else would
// be stored and then never match a server's answer.
bool ServerAuthCodeFits(const std::string &code, std::string &error) {
  if (code.size() > ostral::kMaxServerAuthCodeBytes) {
    error = "--server-auth-code CODE is " + std::to_string(code.size()) + " bytes; at most " +
            std::to_string(ostral::kMaxServerAuthCodeBytes) +
            " bytes fit setting.ini (a longer code would read back empty)";
    return false;
  }
  if (!ostral::ServerAuthCodeIsSet(code)) {
    error = "--server-auth-code CODE is the public default code, which the agent treats as not set";
    return false;
  }
  return true;
}

std::optional<Options> ParseArguments(const std::vector<std::string_view> &args, std::string &error) {
  Options options;
  std::vector<std::string_view> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      options.force = true;
    } else if (args[i] == "--server-auth-code") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        error = "--server-auth-code needs a non-empty CODE";
        return std::nullopt;
      }
      options.serverAuthCode = std::string(args[++i]);
      if (!ServerAuthCodeFits(*options.serverAuthCode, error))
        return std::nullopt;
    } else if (args[i].starts_with("-")) {
      error = "unknown option " + std::string(args[i]);
      return std::nullopt;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 1) {
    error = positional.empty() ? "AGENT_DIR is missing" : "only one AGENT_DIR may be given";
    return std::nullopt;
  }
  options.agentDir = positional.front();
  return options;
}

bool WriteOutput(const Options &options, const OutputFile &file, std::string_view content) {
  std::string error;
  if (!ostral::WriteFileAtomically(options.agentDir / file.relativePath, content, file.mode, &error)) {
    std::cerr << "ostral45-provision: " << error << '\n';
    return false;
  }
  std::cout << "wrote " << file.relativePath << '\n';
  return true;
}

bool Exists(const Options &options, const OutputFile &file) {
  std::error_code error;
  return fs::exists(options.agentDir / file.relativePath, error);
}

bool ProvisionCertificates(const Options &options) {
  const auto present = std::count_if(kCertificateSet.begin(), kCertificateSet.end(),
                                     [&](const OutputFile &file) { return Exists(options, file); });
  if (!options.force && present == static_cast<long>(kCertificateSet.size())) {
    for (const auto &file : kCertificateSet)
      std::cout << "kept " << file.relativePath << '\n';
    return true;
  }
  if (!options.force && present != 0) {
    // A new leaf needs a new CA (the old CA's key is gone), and replacing the
    // CA that browsers trust is not done without being asked.
    std::cerr << "ostral45-provision: the certificate set in " << options.agentDir.string()
              << " is incomplete; run with --force to replace all of it\n";
    return false;
  }
  std::string error;
  const auto certificates = ostral::provision::MakeLocalCertificates(error);
  if (!certificates) {
    std::cerr << "ostral45-provision: " << error << '\n';
    return false;
  }
  return WriteOutput(options, kLeafKey, certificates->leafKeyPkcs8Der) &&
         WriteOutput(options, kLeafCertificate, certificates->leafCertificateDer) &&
         WriteOutput(options, kCaCertificate, certificates->caCertificatePem);
}

bool ProvisionServerCodeKey(const Options &options) {
  if (!options.force && Exists(options, kServerCodeKey)) {
    std::cout << "kept " << kServerCodeKey.relativePath << '\n';
    return true;
  }
  const auto key = ostral::provision::MakeServerCodeKey();
  if (!key) {
    std::cerr << "ostral45-provision: the random generator failed\n";
    return false;
  }
  const ostral::IniProfile settings(options.agentDir / ostral::kSettingsFileName);
  if (!options.serverAuthCode && settings.ReadString("SERVER_AUTH", "TAG_ServerAuthCode"))
    std::cerr << "ostral45-provision: warning: the stored server authorisation code was encrypted under the "
                 "replaced key; store it again with --server-auth-code\n";
  return WriteOutput(options, kServerCodeKey, *key);
}

bool StoreServerAuthCode(const Options &options) {
  const std::string encrypted = ostral::EncryptServerAuthCode(options.agentDir, *options.serverAuthCode);
  const ostral::IniProfile settings(options.agentDir / ostral::kSettingsFileName);
  if (encrypted.empty() || !settings.WriteString("SERVER_AUTH", "TAG_ServerAuthCode", encrypted)) {
    std::cerr << "ostral45-provision: cannot store the server authorisation code in "
              << settings.path().string() << '\n';
    return false;
  }
  std::cout << "stored SERVER_AUTH/TAG_ServerAuthCode in " << ostral::kSettingsFileName << '\n';
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string error;
  const auto options = ParseArguments(std::vector<std::string_view>(argv + 1, argv + argc), error);
  if (!options) {
    std::cerr << "ostral45-provision: " << error << '\n' << kUsage;
    return 2;
  }
  std::error_code created;
  fs::create_directories(options->agentDir / "resources", created);
  if (created) {
    std::cerr << "ostral45-provision: cannot create " << (options->agentDir / "resources").string() << ": "
              << created.message() << '\n';
    return 1;
  }
  const bool done = ProvisionCertificates(*options) && ProvisionServerCodeKey(*options) &&
                    (!options->serverAuthCode || StoreServerAuthCode(*options));
  return done ? 0 : 1;
}
