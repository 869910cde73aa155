#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <httplib.h>

namespace ostral::test {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::filesystem::path &path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for its lifetime.
class ScopedEnv {
public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
  std::string name_;
  std::optional<std::string> previous_;
};

// The first of `count` consecutive ports that nothing listens on, on 127.0.0.1 and ::1.
int FindFreePortRange(int count);

// Listens on a port on 127.0.0.1 and ::1, as another program holding it would.
class PortBlocker {
public:
  explicit PortBlocker(int port);
  ~PortBlocker();
  PortBlocker(const PortBlocker &) = delete;
  PortBlocker &operator=(const PortBlocker &) = delete;

private:
  std::vector<int> sockets_;
};

// Runs bin/ostral45-provision into agentDir (certificate, key, CA, server-code key).
void ProvisionAgentDir(const std::filesystem::path &agentDir, const std::vector<std::string> &extraArgs = {});

// Replaces a provisioned folder's certificate set by the kind that earlier
// installations hold: an RSA-2048 leaf for the same three names, under a new
// P-256 CA with the same name constraints (ZELC.crt). Made with `openssl`.
void InstallRsaCertificateSet(const std::filesystem::path &agentDir);

std::string ReadTextFile(const std::filesystem::path &path);
void WriteTextFile(const std::filesystem::path &path, const std::string &text);

// The test's own environment with these variables set (replacing same-named
// ones).
std::map<std::string, std::string> EnvironmentWith(const std::map<std::string, std::string> &extra);

// Starts argv (argv[0] looked up on PATH when it names no folder) with this
// environment, standard input from /dev/null and standard output and error
// into `output`; in a process group of its own when asked, so that it can be
// ended with everything it started. Throws when it cannot start.
pid_t StartWithOutput(const std::vector<std::string> &argv,
                      const std::map<std::string, std::string> &environment,
                      const std::filesystem::path &output, bool ownProcessGroup = false);

// A case's description as a test name: letters and digits, other runs as "_".
std::string TestNameOf(std::string_view description);

// The text as one /bin/sh word: in single quotes, each quote inside as '\''.
std::string ShellQuoted(std::string_view text);

// Runs a command line through /bin/sh; returns its exit status and what it printed.
struct CommandResult {
  int status = -1;
  std::string output;
};
CommandResult RunCommand(const std::string &commandLine);

// A client for the agent on localhost:port that trusts the installation's ZELC.crt.
std::unique_ptr<httplib::SSLClient> MakeClient(int port, const std::filesystem::path &agentDir);

// The agent as a separate process: bin/ostral45 NOTRAY (or another copy of
// it), with its agent folder, home, state and runtime folders all temporary.
class AgentProcess {
public:
  struct Options {
    std::filesystem::path agentDir{}; // provisioned; setting.ini gets the port
    std::filesystem::path program{};  // default bin/ostral45
    std::vector<std::string> args{"NOTRAY"};
    std::map<std::string, std::string> environment{}; // added to the temporary folders
    int basePort = 0;                                 // 0: a free range of three is found
    bool waitUntilServing = true;
  };

  explicit AgentProcess(Options options);
  ~AgentProcess();
  AgentProcess(const AgentProcess &) = delete;
  AgentProcess &operator=(const AgentProcess &) = delete;

  // Waits (bounded) until a TLS call on one of the three ports answers.
  bool WaitUntilServing(int timeoutMs = 15000);
  // SIGTERM, then waits; returns the exit status (-1 when it had to be killed).
  int Stop(int timeoutMs = 15000);
  // Waits for the process to end by itself (bounded); exit status or -1.
  int WaitForExit(int timeoutMs);
  bool Running();

  pid_t pid() const { return pid_; }
  int basePort() const { return basePort_; }
  int port() const { return port_; } // the port that answered
  const std::filesystem::path &home() const { return root_.path(); }
  std::filesystem::path logFolder() const { return root_.path() / "state" / "Ostral"; }
  std::filesystem::path runtimeDir() const { return root_.path() / "runtime"; }
  const std::filesystem::path &agentDir() const { return options_.agentDir; }
  std::string Output() const; // what the process printed

private:
  Options options_;
  TempDir root_;
  pid_t pid_ = -1;
  int basePort_ = 0;
  int port_ = 0;
  int status_ = -1;
};

// Runs body as an account that owns none of the test's files, so that a
// folder the test made read-only is read-only for it: uid and gid `account`
// (65534, nobody, unless told) in a child process when the test runs as root,
// else in this process. Failed expectations in body fail the test either
// way; false when the child's did.
inline constexpr uid_t kUnprivilegedAccount = 65534;
bool RunUnprivileged(const std::function<void()> &body, uid_t account = kUnprivilegedAccount);
// Hands a folder and everything in it to the account RunUnprivileged uses
// (nothing to do unless root).
void GiveToUnprivileged(const std::filesystem::path &folder);

// Every line of every log file in a folder, in file-name order.
std::vector<std::string> ReadLogLines(const std::filesystem::path &logFolder);
// How many of the lines contain the text.
size_t CountLines(const std::vector<std::string> &lines, const std::string &text);

// The setting.ini keys a reading writes back when they are missing, as
// section and key.
inline constexpr std::pair<const char *, const char *> kWrittenBackKeys[] = {
    {"StringFileInfo", "ProductVersion"},
    {"ToolTip", "toolTipPrefix"},
    {"verInfo", "verInfo"},
    {"Agent", "port"},
    {"SERVER_AUTH", "TAG_ServerAuthCode"},
    {"NSIS_INSTALLER_FILE_INFO", "InstallDir"}};

} // namespace ostral::test
