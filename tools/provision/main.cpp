// ostral45-provision: the certificate, key, CA certificate and server-code key
// of one installation, or of one user of a system installation, and
// optionally its stored server authorisation code.

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"
#include "support/ini_profile.h"
#include "support/per_user_files.h"
#include "support/provisioning.h"
#include "support/settings.h"

namespace fs = std::filesystem;

namespace {

// Printed after the specific message whenever ParseArguments refuses the command line.
constexpr char kUsage[] =
    "usage: ostral45-provision [--force] [--server-auth-code-file FILE] AGENT_DIR\n"
    "       ostral45-provision --user [--force] [--server-auth-code-file FILE]\n"
    "  Writes what is missing of resources/localhost-cert.der, resources/localhost-key.der,\n"
    "  ZELC.crt and resources/server-code.key into AGENT_DIR.\n"
    "  --user                   write them into ${XDG_DATA_HOME:-~/.local/share}/Ostral (0700, files\n"
    "                           0600) for the installation this program belongs to; the server-code\n"
    "                           key only when the installation has none\n"
    "  --force                  replace existing files\n"
    "  --server-auth-code-file FILE\n"
    "                           store the code that FILE holds (its first line; - reads standard\n"
    "                           input), 1 to 47 bytes, encrypted in the installation's setting.ini\n"
    "                           (with --user, in the user's copy of it); without one the agent\n"
    "                           accepts no server answer\n"
    "  --server-auth-code CODE  the same with CODE itself, which every user of the machine can read\n"
    "                           in the process list while this runs\n";

// With --user, agentDir is the installation that this program belongs to and not the folder that
// gets written. RequestFor and StoreServerAuthCode choose the target from the user flag.
struct Options {
  bool force = false;
  bool user = false;
  std::optional<std::string> serverAuthCode;
  bool codeOnCommandLine = false;
  fs::path agentDir;
};

// The first line of the file (or of standard input for "-"), without its
// line end: how a secret reaches the tool without showing in the process list.
std::optional<std::string> ReadCodeFrom(std::string_view source, std::string &error) {
  std::ifstream file;
  if (source != "-") {
    file.open(std::string(source), std::ios::binary);
    if (!file) {
      error = "cannot read --server-auth-code-file " + std::string(source);
      return std::nullopt;
    }
  }
  // Binds a reference to one of the two streams without copying. The file object is declared
  // outside the if above so that it is still alive here.
  std::istream &in = source == "-" ? std::cin : file;
  std::string code;
  std::getline(in, code);
  // A file with Windows line ends leaves a carriage return after getline, which would otherwise
  // become part of the code.
  if (!code.empty() && code.back() == '\r')
    code.pop_back();
  return code;
}

// What setting.ini can hold and read back as the code; anything else would
// be stored and then never match a server's answer.
bool ServerAuthCodeFits(const std::string &code, std::string &error) {
  // Counts bytes and not characters: 16 Chinese characters of three bytes make 48 and are refused,
  // as the limit is 47.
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

// Returns nothing and sets error at the first problem. The code is read and checked right here, so
// an unusable one ends the run before a file is written.
std::optional<Options> ParseArguments(const std::vector<std::string_view> &args, std::string &error) {
  Options options;
  std::vector<std::string_view> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--force") {
      options.force = true;
    } else if (args[i] == "--user") {
      options.user = true;
    } else if (args[i] == "--server-auth-code" || args[i] == "--server-auth-code-file") {
      const bool fromFile = args[i] == "--server-auth-code-file";
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        error =
            fromFile ? "--server-auth-code-file needs a FILE" : "--server-auth-code needs a non-empty CODE";
        return std::nullopt;
      }
      // Takes the next argument whatever it looks like. That is how a single "-" reaches
      // ReadCodeFrom, while elsewhere it would be refused as an unknown option.
      const std::string_view value = args[++i];
      options.serverAuthCode = fromFile ? ReadCodeFrom(value, error) : std::string(value);
      options.codeOnCommandLine = !fromFile;
      if (!options.serverAuthCode)
        return std::nullopt;
      // Can be true just for a file or standard input, since an empty value on the command line
      // was refused above.
      if (options.serverAuthCode->empty()) {
        error = "--server-auth-code-file " + std::string(value) + " holds no code";
        return std::nullopt;
      }
      if (!ServerAuthCodeFits(*options.serverAuthCode, error))
        return std::nullopt;
    } else if (args[i].starts_with("-")) {
      error = "unknown option " + std::string(args[i]);
      return std::nullopt;
    } else {
      positional.push_back(args[i]);
    }
  }
  // Decided after the loop, so --user may stand before or after the other arguments.
  if (options.user) {
    if (!positional.empty()) {
      error = "--user takes no AGENT_DIR";
      return std::nullopt;
    }
    options.agentDir = ostral::AgentDirectory();
    return options;
  }
  if (positional.size() != 1) {
    error = positional.empty() ? "AGENT_DIR is missing" : "only one AGENT_DIR may be given";
    return std::nullopt;
  }
  options.agentDir = positional.front();
  return options;
}

// Turns the options into the order for ProvisionFolder. Without --user everything goes into the
// given directory. With it, files go into the user's private data folder, and a server-code key is
// requested just when the installation has none.
ostral::provision::FolderRequest RequestFor(const Options &options) {
  if (!options.user)
    return {.folder = options.agentDir,
            .force = options.force,
            .settingsFile = options.agentDir / ostral::kSettingsFileName};
  // One server-code key in the agent folder serves every user.
  return {.folder = ostral::UserDataFolder(),
          .force = options.force,
          .privateFolder = true,
          .serverCodeKey = !ostral::InstallationHasServerCodeKey(options.agentDir),
          .settingsFile = ostral::SettingsFileToRead(options.agentDir)};
}

// Expects serverAuthCode to be set and the folder to be provisioned, because the code is encrypted
// for the installation in agentDir. With --user the result goes into the user's copy of the
// settings, and the installation's own file is not the target.
bool StoreServerAuthCode(const Options &options) {
  const std::string encrypted = ostral::EncryptServerAuthCode(options.agentDir, *options.serverAuthCode);
  const fs::path target = options.user ? ostral::SettingsFileToWrite(options.agentDir)
                                       : options.agentDir / ostral::kSettingsFileName;
  // The order matters: with an empty cipher text or no target path, the evaluation stops before
  // WriteString, so no empty value replaces a stored code.
  if (encrypted.empty() || target.empty() ||
      !ostral::IniProfile(target).WriteString("SERVER_AUTH", "TAG_ServerAuthCode", encrypted)) {
    std::cerr << "ostral45-provision: cannot store the server authorisation code in " << target.string()
              << '\n';
    return false;
  }
  std::cout << "stored SERVER_AUTH/TAG_ServerAuthCode in " << target.string() << '\n';
  return true;
}

} // namespace

int main(int argc, char **argv) {
  std::string error;
  // Skips the program name, so index 0 in ParseArguments is the first real argument.
  const auto options = ParseArguments(std::vector<std::string_view>(argv + 1, argv + argc), error);
  if (!options) {
    std::cerr << "ostral45-provision: " << error << '\n' << kUsage;
    return 2;
  }
  ostral::provision::Report report;
  if (options->codeOnCommandLine)
    report.warnings.push_back("a CODE on the command line can be read by every user of this machine while "
                              "the tool runs; give it with --server-auth-code-file FILE (- for standard "
                              "input) instead");
  // Only a warning: the files are still written, but the agent will not look at them as long as
  // this user can write to the installation.
  if (options->user && !ostral::UsesPerUserFiles(options->agentDir))
    report.warnings.push_back("the installation in " + options->agentDir.string() +
                              " can be written by this user, so its agent keeps using its own files");
  // The report is printed before the result is looked at, so that after a failure the user still
  // sees the lines collected up to then.
  const bool provisioned = ostral::provision::ProvisionFolder(RequestFor(*options), report);
  for (const auto &line : report.lines)
    std::cout << line << '\n';
  for (const auto &warning : report.warnings)
    std::cerr << "ostral45-provision: warning: " << warning << '\n';
  if (!provisioned) {
    std::cerr << "ostral45-provision: " << report.error << '\n';
    return 1;
  }
  // The condition reads as (no code given or code stored) ? 0 : 1. Without a code the store step
  // is skipped and the result is 0. A code that cannot be stored gives 1, although the provisioned
  // files stay in place.
  return !options->serverAuthCode || StoreServerAuthCode(*options) ? 0 : 1;
}
