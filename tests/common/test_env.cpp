/*
 * Gives tests their surroundings: temporary folders, environment variables, free or occupied
 * ports, shell commands, certificates and the agent as a child process. AgentProcess ties most of
 * this together: it settles on three consecutive ports, writes the first to setting.ini, starts
 * the program under a temporary home with its output going to a file, and polls over TLS until a
 * port answers. Its state hangs on the process id, which is reset once the exit status has been
 * collected. Set-up steps that fail mostly throw, while timed waits report through their return
 * value.
 */
#include "tests/common/test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "support/ini_profile.h"

extern char **environ;

namespace ostral::test {
namespace {

// Binds a loopback socket of the family; -1 when the port is taken.
int BindLoopback(int family, int port) {
  // Close-on-exec keeps the socket out of programs started later; an inherited copy would hold the
  // port after this process had closed its own.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  bool ok = false;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  } else {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    ok = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  }
  if (!ok) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The probe socket is closed again at once, so true describes this moment and reserves nothing.
bool CanBind(int family, int port) {
  const int fd = BindLoopback(family, port);
  if (fd >= 0)
    ::close(fd);
  return fd >= 0;
}

// Both loopback families must be free. On a machine without IPv6 loopback the second probe fails,
// so no port counts as free there.
bool PortFree(int port) {
  return CanBind(AF_INET, port) && CanBind(AF_INET6, port);
}

std::filesystem::path BinDir() {
  return OSTRAL45_BIN_DIR;
}

} // namespace

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, which
  // afterwards holds the real folder name.
  std::string pattern = (std::filesystem::temp_directory_path() / "ostral45-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failed removal there instead of throwing from a
  // destructor; what cannot be removed stays behind.
  std::error_code error;
  std::filesystem::remove_all(path_, error);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is copied before the variable changes, because setenv may invalidate the pointer
  // from getenv. No value means the variable was unset, which the destructor restores differently
  // from an empty one.
  if (const char *old = std::getenv(name_.c_str()))
    previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

int FindFreePortRange(int count) {
  // Spread concurrent test processes over the range so they rarely collide.
  static std::mt19937 random(std::random_device{}());
  // The highest base leaves room below 65535: a range of three starting at 60000 ends at 60002.
  std::uniform_int_distribution<int> start(20000, 60000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int base = start(random);
    bool all = true;
    // Stops at the first taken port; the next attempt draws a new base instead of moving on by
    // one.
    for (int i = 0; i < count && all; ++i)
      all = PortFree(base + i);
    if (all)
      return base;
  }
  throw std::runtime_error("no free port range");
}

// Built by appending: GCC 12's optimiser reports a false -Wrestrict overlap
// for a string literal added in front of a temporary string.
std::map<std::string, std::string> EnvironmentWith(const std::map<std::string, std::string> &extra) {
  std::map<std::string, std::string> environment;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    // Splits at the first equals sign, so A=b=c gives the name A and the value b=c. An entry
    // without one is dropped.
    const auto equals = text.find('=');
    if (equals != std::string_view::npos)
      environment[std::string(text.substr(0, equals))] = text.substr(equals + 1);
  }
  for (const auto &[name, value] : extra)
    environment[name] = value;
  return environment;
}

pid_t StartWithOutput(const std::vector<std::string> &argv,
                      const std::map<std::string, std::string> &environment,
                      const std::filesystem::path &output, bool ownProcessGroup) {
  // The spawn call wants pointers to writable characters, hence the copies. Those pointers lead
  // into args and assignments, so neither may change between building the lists and the spawn.
  std::vector<std::string> args = argv;
  std::vector<std::string> assignments;
  for (const auto &[name, value] : environment) {
    std::string &assignment = assignments.emplace_back(name);
    assignment += '=';
    assignment += value;
  }
  const auto pointers = [](std::vector<std::string> &texts) {
    std::vector<char *> list;
    for (auto &text : texts)
      list.push_back(text.data());
    // The spawn call finds the end of each list by this null pointer.
    list.push_back(nullptr);
    return list;
  };
  const std::vector<char *> argvPointers = pointers(args);
  const std::vector<char *> envPointers = pointers(assignments);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order they were added. Standard error must be duplicated after the
  // output file is opened, or it would go to the test's own standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownProcessGroup) {
    // Group 0 makes the child's own process id its group id, so a signal to the negated id reaches
    // the whole group.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  }
  pid_t pid = -1;
  // The error comes back as the return value, not in errno. An empty argv throws from at().
  const int rc =
      posix_spawnp(&pid, args.at(0).c_str(), &actions, &attributes, argvPointers.data(), envPointers.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    throw std::runtime_error("cannot start " + args.at(0));
  return pid;
}

size_t CountLines(const std::vector<std::string> &lines, const std::string &text) {
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
    return line.find(text) != std::string::npos;
  }));
}

// A leading run of other characters is dropped and a trailing one leaves a single underscore:
// "port 0: taken!" becomes port_0_taken_.
std::string TestNameOf(std::string_view description) {
  std::string name;
  for (const char ch : description) {
    if (std::isalnum(static_cast<unsigned char>(ch)))
      name += ch;
    else if (!name.empty() && name.back() != '_')
      name += '_';
  }
  return name;
}

std::string ShellQuoted(std::string_view text) {
  std::string quoted(1, '\'');
  for (const char c : text) {
    // Closes the quotes, adds an escaped quote and opens them again, so it's becomes 'it'\''s'.
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

CommandResult RunCommand(const std::string &commandLine) {
  CommandResult result;
  // The redirection lands at the end of the text and so covers only the last command of a list or
  // pipeline. Wrap several commands in parentheses to capture the errors of them all.
  FILE *pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
  if (pipe == nullptr)
    return result;
  std::array<char, 4096> chunk{};
  size_t n = 0;
  // Reads until the command closes its output; a command with much to print would otherwise block
  // on a full pipe or be cut off.
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
    result.output.append(chunk.data(), n);
  const int status = ::pclose(pipe);
  // A shell ended by a signal has no exit status and gives -1, as a failed popen does.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

PortBlocker::PortBlocker(int port) {
  for (const int family : {AF_INET, AF_INET6}) {
    const int fd = BindLoopback(family, port);
    // Nothing accepts here: the kernel completes connections into the backlog, so a client can
    // connect but gets no answer.
    if (fd < 0 || ::listen(fd, 4) != 0)
      throw std::runtime_error("cannot hold port " + std::to_string(port));
    sockets_.push_back(fd);
  }
}

PortBlocker::~PortBlocker() {
  for (const int fd : sockets_)
    ::close(fd);
}

// The agent folder goes last on the command line, after any extra arguments.
void ProvisionAgentDir(const std::filesystem::path &agentDir, const std::vector<std::string> &extraArgs) {
  std::string command = (BinDir() / "ostral45-provision").string();
  for (const auto &arg : extraArgs)
    command += " '" + arg + "'";
  command += " '" + agentDir.string() + "'";
  const auto result = RunCommand(command);
  if (result.status != 0)
    throw std::runtime_error("provisioning failed: " + result.output);
}

void InstallRsaCertificateSet(const std::filesystem::path &agentDir) {
  // The CA's private key exists only in this folder and disappears with it on return, so nothing
  // more can be signed under this CA.
  const TempDir work;
  // A path length of 0 lets the CA sign end certificates but no further CAs. The full masks narrow
  // each address constraint to one address, and the leaf's names below must stay within these
  // constraints.
  WriteTextFile(work.path() / "ca.ext",
                "basicConstraints=critical,CA:TRUE,pathlen:0\n"
                "keyUsage=critical,keyCertSign,cRLSign\n"
                "subjectKeyIdentifier=hash\n"
                "nameConstraints=critical,permitted;DNS:localhost,permitted;IP:127.0.0.1/255.255.255.255,"
                "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n");
  WriteTextFile(work.path() / "leaf.ext", "basicConstraints=critical,CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                          "extendedKeyUsage=serverAuth\n"
                                          "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                                          "subjectKeyIdentifier=hash\n"
                                          "authorityKeyIdentifier=keyid:always\n");
  const auto resources = agentDir / "resources";
  // Long enough that the agent does not renew the set at start.
  const std::string steps =
      "cd " + ShellQuoted(work.path().string()) +
      " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.csr"
      " -subj '/O=Ostral45/CN=Ostral45 localhost CA'"
      " && openssl x509 -req -in ca.csr -signkey ca.key -days 825 -extfile ca.ext -out ca.pem"
      " && openssl req -new -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "
      "/O=Ostral45/CN=localhost"
      " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -extfile "
      "leaf.ext"
      " -outform der -out " +
      ShellQuoted((resources / "localhost-cert.der").string()) +
      " && openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform der -out " +
      ShellQuoted((resources / "localhost-key.der").string()) + " && cp ca.pem " +
      ShellQuoted((agentDir / "ZELC.crt").string());
  // The parentheses make RunCommand's redirection cover each openssl step, so the exception
  // carries the message of the one that failed.
  const CommandResult made = RunCommand("(" + steps + ")");
  if (made.status != 0)
    throw std::runtime_error("making the RSA certificate set failed: " + made.output);
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
std::string ReadTextFile(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void WriteTextFile(const std::filesystem::path &path, const std::string &text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Connects by name rather than by address, since verification also compares the host with the
// names in the certificate.
std::unique_ptr<httplib::SSLClient> MakeClient(int port, const std::filesystem::path &agentDir) {
  auto client = std::make_unique<httplib::SSLClient>("localhost", port);
  client->set_ca_cert_path((agentDir / "ZELC.crt").c_str());
  client->enable_server_certificate_verification(true);
  client->set_connection_timeout(5);
  client->set_read_timeout(30);
  return client;
}

AgentProcess::AgentProcess(Options options) : options_(std::move(options)) {
  if (options_.program.empty())
    options_.program = BinDir() / "ostral45";
  basePort_ = options_.basePort != 0 ? options_.basePort : FindFreePortRange(3);
  // Written before the start below, so that the new process finds its port in place.
  IniProfile(options_.agentDir / "setting.ini").WriteString("Agent", "port", std::to_string(basePort_));

  std::filesystem::create_directories(root_.path() / "state");
  std::filesystem::create_directories(root_.path() / "runtime");
  std::map<std::string, std::string> extra{
      {"OSTRAL45_AGENT_DIR", options_.agentDir.string()},
      {"HOME", root_.path().string()},
      {"XDG_STATE_HOME", (root_.path() / "state").string()},
      {"XDG_RUNTIME_DIR", (root_.path() / "runtime").string()},
  };
  // The caller's entries win over the defaults. Overriding HOME or XDG_STATE_HOME does not change
  // what home() and logFolder() return.
  for (const auto &[name, value] : options_.environment)
    extra[name] = value;
  std::vector<std::string> argv{options_.program.string()};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  pid_ = StartWithOutput(argv, EnvironmentWith(extra), root_.path() / "output.txt");
  if (options_.waitUntilServing && !WaitUntilServing())
    throw std::runtime_error("the agent did not start serving: " + Output());
}

AgentProcess::~AgentProcess() {
  // Stop gives -1 both for a process that outlived the wait and for one ended by a signal. The
  // second look at pid_ tells them apart, as it is still positive only while the process has not
  // been collected.
  if (pid_ > 0 && Stop() == -1 && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool AgentProcess::Running() {
  if (pid_ <= 0)
    return false;
  int status = 0;
  // A successful waitpid also removes the child, whose id the system may then reuse. The status is
  // therefore stored and pid_ reset, so that no later call signals or waits for a stranger.
  const pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    pid_ = -1;
    return false;
  }
  return true;
}

bool AgentProcess::WaitUntilServing(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Gives up early when the process ends. The deadline is checked between rounds over the ports,
  // so a slow round can overrun it.
  while (std::chrono::steady_clock::now() < deadline && Running()) {
    for (int port = basePort_; port < basePort_ + 3; ++port) {
      auto client = MakeClient(port, options_.agentDir);
      client->set_connection_timeout(1);
      // Any HTTP response counts, whatever its status; only a failed connection, handshake or
      // transfer moves on to the next port.
      if (auto answer = client->Post("/ZELC", "x=1", "application/x-www-form-urlencoded")) {
        port_ = port;
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A timeout leaves the process running and returns -1, the same value as for an end by signal;
// Running() tells which it was.
int AgentProcess::WaitForExit(int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

// A process that has already ended gets no signal and its stored status is returned. There is no
// SIGKILL here; the destructor sends it.
int AgentProcess::Stop(int timeoutMs) {
  if (!Running())
    return status_;
  ::kill(pid_, SIGTERM);
  return WaitForExit(timeoutMs);
}

std::string AgentProcess::Output() const {
  return ReadTextFile(root_.path() / "output.txt");
}

std::vector<std::string> ReadLogLines(const std::filesystem::path &logFolder) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // With an error code, a folder that does not exist gives no entries and so no lines, instead of
  // an exception.
  for (const auto &entry : std::filesystem::directory_iterator(logFolder, error))
    files.push_back(entry.path());
  // Directory order is unspecified, so sorting is what makes the line order repeatable.
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto &file : files) {
    std::istringstream in(ReadTextFile(file));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
  }
  return lines;
}

bool RunUnprivileged(const std::function<void()> &body, uid_t account) {
  if (::geteuid() != 0) {
    body();
    return true;
  }
  // Text still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  const pid_t child = ::fork();
  if (child < 0)
    return false;
  if (child == 0) {
    // The order matters: changing groups and gid needs root, which setuid gives up for good.
    // Status 2 marks a failure here, before body has run.
    if (::setgroups(0, nullptr) != 0 || ::setgid(account) != 0 || ::setuid(account) != 0)
      ::_exit(2);
    body();
    // Failures recorded in the child stay in its memory, so only the exit status carries them
    // back. Leaving through _exit skips destructors and exit handlers that belong to the parent,
    // and also the flushing, hence this call.
    std::fflush(stdout);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  // A signal can interrupt the wait, which is then simply repeated.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void GiveToUnprivileged(const std::filesystem::path &folder) {
  if (::geteuid() != 0)
    return;
  // The iteration below yields only what is inside the folder, so the folder itself is changed
  // here.
  if (::chown(folder.c_str(), kUnprivilegedAccount, kUnprivilegedAccount) != 0)
    throw std::runtime_error("chown failed: " + folder.string());
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
    if (::lchown(entry.path().c_str(), kUnprivilegedAccount, kUnprivilegedAccount) != 0)
      throw std::runtime_error("chown failed: " + entry.path().string());
}

} // namespace ostral::test
