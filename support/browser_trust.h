#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/per_user_files.h"

namespace ostral {

class LogWriter;

inline constexpr char kTrustNickname[] = "ZELC_SSLCA";
inline constexpr char kOverrideFileName[] = "cert_override.txt";
inline constexpr char kSha256Oid[] = "OID.2.16.840.1.101.3.4.2.1";

// What one certutil run gave back.
struct CommandOutcome {
  bool started = false; // false: certutil is missing or the run was called off
  bool timedOut = false;
  int exitStatus = -1; // -1 unless it exited by itself
  std::string output;  // standard output, bytes as written
  std::string firstErrorLine;
};

// Runs certutil with these arguments. The runner owns the program path, its
// environment and its time limit, so this code never starts a process itself.
using CommandRunner = std::function<CommandOutcome(const std::vector<std::string> &args)>;

// Where the trust steps report; the agent's log, or the console of the tool.
struct TrustLog {
  std::function<void(std::string_view text)> debug;
  std::function<void(std::string_view text, std::string_view value)> debugValue;
  std::function<void(std::string_view text)> error;
};
TrustLog TrustLogTo(LogWriter &log);

// The installation whose certificates the browsers are to trust.
struct TrustSubject {
  std::filesystem::path caFile; // ZELC.crt (PEM or DER)
  std::vector<uint8_t> caDer;   // empty when ZELC.crt cannot be read
  std::string fingerprint;      // SHA-256 of the server certificate, "AA:BB:…"
  std::string databaseKey;      // Base64 of the browser's record of serial and issuer
  int basePort = 0;
};

// nullopt when the server certificate is missing or not a certificate; the
// listener reports that already.
std::optional<TrustSubject> LoadTrustSubject(const std::filesystem::path &certificateFolder, int basePort);

// One line of cert_override.txt for a port, without its line end.
std::string OverrideEntry(const TrustSubject &subject, int port);
// Whether content holds an entry for the port and fingerprint, in the form
// written here or in the form the browser rewrites it to
// ("localhost:<port>:", no flags, no key).
bool HasOverrideEntry(std::string_view content, const TrustSubject &subject, int port);
// content without the lines that are entries of the subject's three ports,
// for its certificate or, in the form written here, for an earlier one of the
// same issuer (a renewed certificate leaves no override of the old behind).
std::string WithoutOverrideEntries(std::string_view content, const TrustSubject &subject);

// The three folders that may hold a profiles.ini, under home.
std::vector<std::filesystem::path> FirefoxProfileRoots(const std::filesystem::path &home);
// The profile folders that profiles.ini in root lists (relative and
// absolute Path= entries), in file order, each once. nullopt when root has
// no readable profiles.ini.
std::optional<std::vector<std::filesystem::path>> ReadProfilesIni(const std::filesystem::path &root);
// The NSS databases that Chromium-family browsers read under home: the
// shared one, and the snap browser's when it is installed.
std::vector<std::filesystem::path> ChromiumDatabases(const std::filesystem::path &home);

struct TrustTarget {
  std::filesystem::path home;
  const TrustSubject &subject;
  const CommandRunner &runner;
  const TrustLog &log;
};

// Override files and CA import for every Firefox profile. False when any
// step failed (each failure is logged).
bool InstallFirefoxTrust(const TrustTarget &target);
// The CA in every Chromium database, creating the shared one when missing.
bool InstallChromiumTrust(const TrustTarget &target);
// Both, Firefox first; the Chromium step runs whatever Firefox gave.
bool InstallBrowserTrust(const TrustTarget &target);
// Takes the nickname out of every profile and database and the subject's
// override lines out of every override file, leaving every other line.
bool RemoveBrowserTrust(const TrustTarget &target);

} // namespace ostral
