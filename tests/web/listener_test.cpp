#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/common/tls_probe.h"
#include "tests/web/web_fixture.h"

namespace ostral::test {
namespace {

constexpr char kStartLine[] = "DEBUG - https 服務已經啟動, port = (int)";

class ListenerTest : public WebTest {
protected:
  bool Answers() const {
    auto client = Client();
    client->set_connection_timeout(2);
    const auto answer = client->Post("/ZELC", "x=1", "application/x-www-form-urlencoded");
    return answer && answer->status == 200 && answer->body == "||-1||CGI內容錯誤||";
  }
};

TEST_F(ListenerTest, RefusesEveryProtocolBelowTls12) {
  StartServing();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(listener.server()->ssl_context()), TLS1_2_VERSION);
  const struct {
    const char *protocolSwitch;
    const char *agreed;
  } cases[] = {{"-tls1", ""}, {"-tls1_1", ""}, {"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}};
  for (const auto &c : cases)
    EXPECT_EQ(OpenSslHandshake(listener.ActivePort(), c.protocolSwitch), c.agreed) << c.protocolSwitch;
  EXPECT_TRUE(Answers());
}

// Binds a loopback socket of the family on the port with the given options
// set to 1; returns errno of the bind (0 when it succeeded).
int BindError(int family, int port, const std::vector<int> &options) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  for (const int option : options) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, option, &on, sizeof on);
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *v4;
  } else {
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    v6->sin6_addr = in6addr_loopback;
    length = sizeof *v6;
  }
  const int error = ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// The loopback families the listener accepts connections on.
std::vector<int> ListeningFamilies(int port) {
  std::vector<int> families;
  for (const int family : {AF_INET, AF_INET6})
    if (BindError(family, port, {}) == EADDRINUSE)
      families.push_back(family);
  return families;
}

TEST_F(ListenerTest, NoOtherSocketBindsThePortWhileItListens) {
  StartServing();
  const int port = listener.ActivePort();
  const auto families = ListeningFamilies(port);
  ASSERT_FALSE(families.empty());
  // SO_REUSEPORT on both sockets is what would let a second listener in.
  const std::vector<std::vector<int>> optionSets{
      {}, {SO_REUSEADDR}, {SO_REUSEPORT}, {SO_REUSEADDR, SO_REUSEPORT}};
  for (const int family : families)
    for (const auto &options : optionSets)
      EXPECT_EQ(BindError(family, port, options), EADDRINUSE)
          << "family " << family << ", options " << options.size();

  // A second agent on the same base port moves on to the next one.
  HttpsListener other(log);
  ASSERT_TRUE(other.Build(agentDir()));
  other.Start(basePort);
  EXPECT_TRUE(other.IsRunning());
  EXPECT_EQ(other.ActivePort(), basePort + 1);
}

// The listening sockets of this process on the port.
std::vector<int> ListeningSockets(int port) {
  std::vector<int> found;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t optionLength = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optionLength) != 0 || listening == 0)
      continue;
    const uint16_t bound = address.ss_family == AF_INET
                               ? reinterpret_cast<sockaddr_in *>(&address)->sin_port
                               : reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port;
    if (ntohs(bound) == port)
      found.push_back(fd);
  }
  return found;
}

int OptionOf(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  ::getsockopt(fd, level, option, &value, &length);
  return value;
}

// Accepted connections inherit TCP_NODELAY from the listening socket. One
// socket per loopback address: ::1 as well where the machine has it.
TEST_F(ListenerTest, TheListeningSocketCarriesExactlyTheAgentsOptions) {
  StartServing();
  const auto sockets = ListeningSockets(listener.ActivePort());
  ASSERT_EQ(sockets.size(), ListeningFamilies(listener.ActivePort()).size());
  ASSERT_FALSE(sockets.empty());
  for (const int sock : sockets) {
    EXPECT_EQ(OptionOf(sock, SOL_SOCKET, SO_REUSEADDR), 1);
    EXPECT_EQ(OptionOf(sock, SOL_SOCKET, SO_REUSEPORT), 0);
    EXPECT_EQ(OptionOf(sock, IPPROTO_TCP, TCP_NODELAY), 1);
  }
}

TEST_F(ListenerTest, FallsBackOverTakenPortsAndFailsWhenAllThreeAreTaken) {
  BuildAndRoute();
  for (int taken = 0; taken <= 3; ++taken) {
    SCOPED_TRACE(taken);
    std::vector<std::unique_ptr<PortBlocker>> blockers;
    for (int i = 0; i < taken; ++i)
      blockers.push_back(std::make_unique<PortBlocker>(basePort + i));
    const size_t startsBefore = CountLines(LogLines(), kStartLine);
    listener.Start(basePort);
    const auto lines = LogLines();
    if (taken < 3) {
      ASSERT_TRUE(listener.IsRunning());
      EXPECT_EQ(listener.ActivePort(), basePort + taken);
      EXPECT_EQ(CountLines(lines, kStartLine + std::to_string(basePort + taken)), 1u);
      EXPECT_TRUE(Answers());
    } else {
      EXPECT_FALSE(listener.IsRunning());
      EXPECT_EQ(CountLines(lines, kStartLine), startsBefore);
    }
    listener.Stop();
  }
}

// Listens on one loopback address only, as another program could.
class AddressBlocker {
public:
  AddressBlocker(int family, int port) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address{};
    socklen_t length = sizeof(sockaddr_in);
    if (family == AF_INET) {
      auto &v4 = reinterpret_cast<sockaddr_in &>(address);
      v4 = {AF_INET, htons(static_cast<uint16_t>(port)), {htonl(INADDR_LOOPBACK)}, {}};
    } else {
      const int on = 1;
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
      auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(static_cast<uint16_t>(port));
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    listening_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&address), length) == 0 && ::listen(fd_, 1) == 0;
  }
  ~AddressBlocker() { ::close(fd_); }
  AddressBlocker(const AddressBlocker &) = delete;
  AddressBlocker &operator=(const AddressBlocker &) = delete;
  bool listening() const { return listening_; }

private:
  int fd_;
  bool listening_ = false;
};

// A port is the agent's only with both loopback addresses: another program
// on either one moves the listener on, and a stop gives both back.
TEST_F(ListenerTest, APortTakenOnEitherLoopbackAddressCountsAsTaken) {
  BuildAndRoute();
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family);
    AddressBlocker blocker(family, basePort);
    if (!blocker.listening()) {
      EXPECT_EQ(family, AF_INET6) << "127.0.0.1 is always there";
      continue;
    }
    listener.Start(basePort);
    ASSERT_TRUE(listener.IsRunning());
    EXPECT_EQ(listener.ActivePort(), basePort + 1);
    EXPECT_TRUE(Answers());
    listener.Stop();
    for (const int each : {AF_INET, AF_INET6})
      EXPECT_NE(BindError(each, basePort + 1, {}), EADDRINUSE) << "released by the stop: " << each;
  }
}

TEST_F(ListenerTest, StopAndStartCyclesComeBackOnTheBasePort) {
  StartServing();
  for (int cycle = 0; cycle < 5; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(Answers());
    listener.Stop();
    EXPECT_FALSE(listener.IsRunning());
    EXPECT_FALSE(Answers());
    listener.Start(basePort);
    ASSERT_TRUE(listener.IsRunning());
    EXPECT_EQ(listener.ActivePort(), basePort);
  }
  // A start while running starts nothing.
  listener.Start(basePort);
  EXPECT_EQ(CountLines(LogLines(), kStartLine), 6u);
  EXPECT_TRUE(Answers());
}

// Each case spoils the provisioned folder in one way.
struct ResourceCase {
  const char *name;
  std::function<void(const std::filesystem::path &agent, const std::filesystem::path &spare)> spoil;
  std::vector<std::string> errorLines;
  bool certificateDigest;
};

const std::filesystem::path kCert = "resources/localhost-cert.der";
const std::filesystem::path kKey = "resources/localhost-key.der";

TEST_F(ListenerTest, MissingOrBrokenResourcesLogTheirLinesAndBuildNoServer) {
  const std::string certMissing = "ERROR - 資源檔(IDR_LOCAL_CERT)不存在 !";
  const std::string certFailed = "ERROR - 載入資源檔(IDR_LOCAL_CERT)失敗 !";
  const std::string keyMissing = "ERROR - 資源檔(IDR_LOCAL_KEY)不存在 !";
  const std::string keyFailed = "ERROR - 載入資源檔(IDR_LOCAL_KEY)失敗 !";
  const auto replaceWithFolder = [](const std::filesystem::path &file) {
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
  };
  const std::vector<ResourceCase> cases{
      {"certificate missing",
       [](auto &agent, auto &) { std::filesystem::remove(agent / kCert); },
       {certMissing},
       false},
      {"key missing", [](auto &agent, auto &) { std::filesystem::remove(agent / kKey); }, {keyMissing}, true},
      {"both missing",
       [](auto &agent, auto &) {
         std::filesystem::remove(agent / kCert);
         std::filesystem::remove(agent / kKey);
       },
       {certMissing, keyMissing},
       false},
      {"certificate unreadable",
       [&](auto &agent, auto &) { replaceWithFolder(agent / kCert); },
       {certFailed},
       false},
      {"key unreadable", [&](auto &agent, auto &) { replaceWithFolder(agent / kKey); }, {keyFailed}, true},
      {"certificate empty",
       [](auto &agent, auto &) { WriteTextFile(agent / kCert, ""); },
       {certFailed},
       false},
      {"certificate not DER",
       [](auto &agent, auto &) { WriteTextFile(agent / kCert, "not a certificate"); },
       {certFailed},
       true},
      {"key not DER",
       [](auto &agent, auto &) { WriteTextFile(agent / kKey, "not a key"); },
       {keyFailed},
       true},
      {"key of another installation",
       [](auto &agent, auto &spare) {
         std::filesystem::copy_file(spare / kKey, agent / kKey,
                                    std::filesystem::copy_options::overwrite_existing);
       },
       {keyFailed},
       true},
  };
  TempDir spare;
  ProvisionAgentDir(spare.path());
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    ProvisionAgentDir(folder.path());
    c.spoil(folder.path(), spare.path());
    LogWriter caseLog(folder.path() / "log", "web");
    caseLog.EnsureFolder();
    HttpsListener broken(caseLog);
    EXPECT_FALSE(broken.Build(folder.path()));
    EXPECT_EQ(broken.server(), nullptr);
    EXPECT_EQ(broken.CertificateDigest().has_value(), c.certificateDigest);
    broken.Start(basePort);
    EXPECT_FALSE(broken.IsRunning());
    const auto lines = ReadLogLines(folder.path() / "log");
    ASSERT_EQ(lines.size(), c.errorLines.size());
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].ends_with(c.errorLines[i])) << lines[i];
  }
}

} // namespace
} // namespace ostral::test
