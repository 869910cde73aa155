#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "support/log_writer.h"
#include "tests/common/test_env.h"
#include "web/peer_check.h"

namespace ostral::test {
namespace {

// A connected pair over loopback: the accepted end and the client end.
struct LoopbackPair {
  explicit LoopbackPair(int family) {
    listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in &>(address) = {AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
    } else {
      auto &v6 = reinterpret_cast<sockaddr_in6 &>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
    }
    if (::bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(listener, 1) != 0)
      return;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    client = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr *>(&address), length) == 0)
      accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    for (const int fd : {accepted, client, listener})
      if (fd >= 0)
        ::close(fd);
  }
  LoopbackPair(const LoopbackPair &) = delete;
  LoopbackPair &operator=(const LoopbackPair &) = delete;
  int listener = -1;
  int client = -1;
  int accepted = -1;
};

TEST(PeerUid, IsTheOwnerOfTheOtherEndOnBothLoopbackAddresses) {
  for (const int family : {AF_INET, AF_INET6}) {
    LoopbackPair pair(family);
    if (pair.accepted < 0) {
      EXPECT_EQ(family, AF_INET6) << "127.0.0.1 is always there";
      continue;
    }
    EXPECT_EQ(PeerUid(pair.accepted), ::geteuid()) << family;
    EXPECT_EQ(PeerUid(pair.client), ::geteuid()) << "either end names the other";
  }
}

TEST(PeerUid, NothingForWhatIsNoConnectedTcpSocket) {
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(PeerUid(file), std::nullopt);
  ::close(file);
  LoopbackPair pair(AF_INET);
  EXPECT_EQ(PeerUid(pair.listener), std::nullopt) << "a listening socket has no peer";
  EXPECT_EQ(PeerUid(-1), std::nullopt);
}

// Connection threads live on after a moment without descriptors (a flood of
// connections, a low limit); the connections they serve afterwards must
// still be told apart by their owner.
TEST(PeerUid, AThreadThatRanOutOfDescriptorsFindsOwnersAgainAfterwards) {
  LoopbackPair pair(AF_INET);
  ASSERT_GE(pair.accepted, 0);
  std::optional<uid_t> starved;
  std::optional<uid_t> later;
  std::thread([&] {
    rlimit previous{};
    ::getrlimit(RLIMIT_NOFILE, &previous);
    const rlimit low{64, previous.rlim_max};
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      filler.push_back(fd);
    starved = PeerUid(pair.accepted);
    for (const int fd : filler)
      ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &previous);
    later = PeerUid(pair.accepted);
  }).join();
  EXPECT_EQ(starved, std::nullopt);
  EXPECT_EQ(later, ::geteuid());
}

size_t LinesWith(const std::filesystem::path &folder, const std::string &text) {
  size_t count = 0;
  for (const std::string &line : ReadLogLines(folder))
    count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

// Seen from an agent of another user, this process's own connections are
// foreign: every one is refused, and a flood of them makes one line per
// interval, which counts the ones it left out.
TEST(PeerAdmission, RefusesOtherUsersAndLogsAtMostOneLinePerInterval) {
  TempDir logDir;
  LogWriter log(logDir.path(), "Basic");
  log.EnsureFolder();
  log.FindLogIndex();
  PeerAdmission own(log, ::geteuid());
  PeerAdmission otherAgent(log, ::geteuid() + 1, std::chrono::milliseconds(300));
  const std::string refused = "拒絕其他使用者的連線 : uid = " + std::to_string(::geteuid()) + ", port = ";
  for (int i = 0; i < 3; ++i) {
    LoopbackPair pair(AF_INET);
    EXPECT_TRUE(own.Admit(pair.accepted));
    EXPECT_FALSE(otherAgent.Admit(pair.accepted));
  }
  EXPECT_EQ(LinesWith(logDir.path(), refused), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  {
    LoopbackPair pair(AF_INET);
    EXPECT_FALSE(otherAgent.Admit(pair.accepted));
  }
  EXPECT_EQ(LinesWith(logDir.path(), "(2 more refused before)"), 1u);

  PeerAdmission noInterval(log, ::geteuid() + 1, std::chrono::milliseconds(0));
  LoopbackPair pair(AF_INET);
  EXPECT_FALSE(noInterval.Admit(pair.accepted));
  EXPECT_FALSE(noInterval.Admit(-1)) << "no owner found: refused";
  EXPECT_EQ(LinesWith(logDir.path(), refused), 3u);
  EXPECT_EQ(LinesWith(logDir.path(), "無法查明連線的使用者, 拒絕連線 : port = ?"), 1u);
}

} // namespace
} // namespace ostral::test
