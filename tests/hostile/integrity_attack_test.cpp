// Attacks on what the agent runs and on who may call it, against the agent
// as its own process with real module files: each attack, then a normal call
// that must still work, then an orderly end (exit 0, services released).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/common/agent_folder.h"
#include "tests/common/test_env.h"
#include "tests/common/tls_probe.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The cases reach the first file with the InitDLL value CAPI and the second with PKCS11. The names
// end in .dll, but the content is a Linux shared library.
constexpr char kCapi[] = "ZELCCapiATL.dll";
constexpr char kPkcs11[] = "ZELCPkcs11ATL.dll";
constexpr char kAtm[] = "ZELCATM.dll";
constexpr char kHelper[] = "libostral_integrity_helper.so";
constexpr char kParseError[] = "||-1||CGI內容錯誤||";
constexpr char kNoToken[] = "||-1||沒有找到指定的 DllToken, 無法執行||";

// The running agent and what a case needs to talk to it.
struct Scene {
  // Scene borrows the folder and the process, so both must outlive it. Cases may stop the agent
  // through it.
  AgentFolder &folder;
  AgentProcess &agent;
  fs::path record; // the genuine module's call record

  // Makes a new client for each call. A failed exchange comes back as text that starts with "no
  // answer: ", which equals no expected reply, so the comparison fails and shows the reason.
  std::string Post(const httplib::Params &params, const httplib::Headers &headers = {}) const {
    const auto result = MakeClient(agent.port(), folder.path())->Post("/ZELC", headers, params);
    return result ? result->body : "no answer: " + httplib::to_string(result.error());
  }
  // The query goes into the target as it stands, so callers must pass it already encoded.
  std::string Get(const std::string &query, const httplib::Headers &headers = {}) const {
    const auto result = MakeClient(agent.port(), folder.path())->Get("/ZELC?" + query, headers);
    return result ? result->body : "no answer: " + httplib::to_string(result.error());
  }
  std::string InitDll(const std::string &value) const { return Post({{"InitDLL", value}}); }
  // Reads the log afresh on each call and does not wait, so the line must have been written by
  // then. The text has to lie within one line.
  bool Logged(const std::string &text) const {
    const auto lines = ReadLogLines(agent.logFolder());
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &line) { return line.find(text) != std::string::npos; });
  }
};

// The token of a "||0||token||" reply; empty for anything else.
std::string TokenOf(const std::string &reply) {
  constexpr std::string_view kOk = "||0||";
  if (!reply.starts_with(kOk) || !reply.ends_with("||"))
    return {};
  // For "||0||17||" the prefix takes 5 of 9 characters and the closing bars 2, which leaves the 2
  // characters "17".
  return reply.substr(kOk.size(), reply.size() - kOk.size() - 2);
}

std::string Call(const Scene &scene, const std::string &token, const std::string &function) {
  return scene.Post({{"DLLToken", token}, {"ExecMethod", function}});
}

// The manifest is signed once the file is in place, so later changes to the file are not covered
// by it. The name is what the agent looks for, and the library decides what content it finds
// there.
void InstallGenuine(AgentFolder &folder, const char *name, const char *library = INTEGRITY_GENUINE_MODULE) {
  folder.AddLibrary(library, name);
  folder.SignManifest({name});
}

// Waits (bounded) until some process opens the file, then renames the
// intruder over it while the first reader still reads the genuine bytes: a
// check by path followed by a load by path would load the intruder.
void RenameOverOnFirstOpen(const fs::path &file, const fs::path &intruder) {
  // The watch is set up before the function returns, so a caller that triggers the load afterwards
  // cannot miss the first open.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, file.c_str(), IN_OPEN), 0);
  // The thread is detached and outlives this call, so it holds its own copies of the paths and the
  // descriptor. If nothing opens the file within 15 seconds, it ends without renaming.
  std::thread([watch, file, intruder] {
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 15000) == 1)
      fs::rename(intruder, file);
    ::close(watch);
  }).detach();
}

void RewriteInPlace(const fs::path &file, bool truncateFirst) {
  const auto intruder = ReadTextFile(INTEGRITY_INTRUDER_MODULE);
  // Opening the existing file keeps its inode, so whoever still has it open or mapped meets the
  // new bytes, unlike after a rename. Without truncation, a module longer than the intruder keeps
  // its old tail.
  const int fd = ::open(file.c_str(), O_WRONLY | (truncateFirst ? O_TRUNC : 0));
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, intruder.data(), intruder.size(), 0), static_cast<ssize_t>(intruder.size()));
  ::close(fd);
}

// A loaded module's file changed under the live service: calls answer as
// before, and the end releases the service (PKCS11: logged out).
void ChangeLoadedModule(Scene &scene, const std::function<void(const fs::path &)> &change) {
  const std::string token = TokenOf(scene.InitDll("PKCS11"));
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Call(scene, token, "GetCardType"), "||0||7||");
  change(scene.folder.path() / kPkcs11);
  EXPECT_EQ(Call(scene, token, "GetCardType"), "||0||7||");
  // This function is first called after the change, so its answer cannot stem from an earlier
  // call.
  EXPECT_EQ(Call(scene, token, "GetErrorCode"), "||0||55||") << "the intruder answers 666";
  EXPECT_EQ(scene.Post({{"x", "1"}}), kParseError);
  // Stops the agent here because the lines checked below are written while it shuts down.
  EXPECT_EQ(scene.agent.Stop(), 0);
  EXPECT_TRUE(scene.Logged("中介程式即將結束, 強制結束 PKCS11 元件, tokenId = (int)" + token));
  EXPECT_TRUE(scene.Logged("強制 Logout() = (int)0"));
  // The module's own record confirms the logout independently of what the agent logged about it.
  EXPECT_NE(ReadTextFile(scene.record).find("Logout"), std::string::npos);
}

// FormPost adds three fields of its own, so 150 fillers arrive as 153.
std::string ManyHeaders(size_t count) {
  std::string headers;
  for (size_t i = 0; i < count; ++i)
    headers += "X-Filler-" + std::to_string(i) + ": v\r\n";
  return headers;
}

std::string FormPost(const std::string &body, const std::string &extraHeaders = {}) {
  return "POST /ZELC HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
         extraHeaders + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool HasIpv6Loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in6 address{};
  // The port stays 0, which lets the system choose a free one, so a port already in use cannot be
  // mistaken for a missing ::1.
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// Returns 0 when the port could be bound and the error number otherwise. SO_REUSEADDR keeps
// connections lingering in TIME_WAIT from causing EADDRINUSE, and IPV6_V6ONLY leaves IPv4 out of
// the question.
int BindIpv6Loopback(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  address.sin6_addr = in6addr_loopback;
  // The error number is taken before close, which may overwrite it.
  const int error = ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// The first function prepares the folder before the agent starts; the second acts on the running
// agent. A failed ASSERT in either leaves just that function, and the test body goes on.
struct Attack {
  const char *name;
  std::function<void(AgentFolder &)> arrange;
  std::function<void(Scene &)> run;
};

std::vector<Attack> Attacks() {
  return {
      {"a file renamed over the module between its check and its load",
       [](AgentFolder &folder) {
         // Trailing zeros keep the library loadable and make its check take
         // milliseconds, far longer than the rename.
         folder.AddLibrary(INTEGRITY_GENUINE_MODULE, kCapi);
         std::ofstream(folder.path() / kCapi, std::ios::binary | std::ios::app) << std::string(8 << 20, '\0');
         // Signing has to follow the padding, so that the listed content includes the zeros.
         folder.SignManifest({kCapi});
         // The intruder lies in the same folder because a rename replaces a file in one step just
         // within one file system.
         fs::copy_file(INTEGRITY_INTRUDER_MODULE, folder.path() / "intruder.bin");
       },
       [](Scene &scene) {
         RenameOverOnFirstOpen(scene.folder.path() / kCapi, scene.folder.path() / "intruder.bin");
         const std::string token = TokenOf(scene.InitDll("CAPI"));
         ASSERT_FALSE(token.empty());
         // 55 is the genuine module's answer, so the bytes that were checked are the ones that
         // were loaded, although the name may point to the intruder by now.
         EXPECT_EQ(Call(scene, token, "GetErrorCode"), "||0||55||");
         // Once renamed, the file is the intruder, and the next load refuses it.
         const auto renamed = Clock::now();
         // The rename happens in another thread and may still be pending; the vanished
         // intruder.bin shows that it is done. Five seconds bound the wait.
         while (fs::exists(scene.folder.path() / "intruder.bin") &&
                Clock::now() - renamed < std::chrono::seconds(5))
           std::this_thread::sleep_for(std::chrono::milliseconds(10));
         EXPECT_EQ(scene.InitDll("CAPI"), "||-1||驗證 DLL 檔失敗(3)||");
         // The refused load must leave the module loaded earlier, and its token, untouched.
         EXPECT_EQ(Call(scene, token, "GetErrorCode"), "||0||55||");
       }},
      {"a loaded module copied over (cp)", [](AgentFolder &folder) { InstallGenuine(folder, kPkcs11); },
       [](Scene &scene) {
         ChangeLoadedModule(scene, [](const fs::path &file) { RewriteInPlace(file, true); });
       }},
      {"a loaded module overwritten without truncation (dd conv=notrunc)",
       [](AgentFolder &folder) { InstallGenuine(folder, kPkcs11); },
       [](Scene &scene) {
         // The size never drops to zero here, but a private mapping of the file itself could still
         // show the new bytes in pages it has not copied yet.
         ChangeLoadedModule(scene, [](const fs::path &file) { RewriteInPlace(file, false); });
       }},
      {"a loaded module truncated", [](AgentFolder &folder) { InstallGenuine(folder, kPkcs11); },
       [](Scene &scene) {
         // Nothing is written back, so a process that maps the file itself would get SIGBUS on
         // touching a page past the new end.
         ChangeLoadedModule(scene, [](const fs::path &file) { ASSERT_EQ(::truncate(file.c_str(), 0), 0); });
       }},
      {"a loaded module deleted", [](AgentFolder &folder) { InstallGenuine(folder, kPkcs11); },
       [](Scene &scene) { ChangeLoadedModule(scene, [](const fs::path &file) { fs::remove(file); }); }},
      {"a listed module with RUNPATH $ORIGIN and a library beside it",
       [](AgentFolder &folder) {
         folder.AddLibrary(INTEGRITY_ORIGIN_MODULE, kCapi);
         folder.AddLibrary(INTEGRITY_HELPER, kHelper);
         // Both files are listed, so their content gives no cause for refusal; what decides is the
         // search path, which would let the loader take libraries from the module's own folder.
         folder.SignManifest({kCapi, kHelper});
       },
       [](Scene &scene) {
         EXPECT_EQ(scene.InitDll("CAPI"), "||-1||驗證 DLL 檔失敗(3)||");
         EXPECT_TRUE(scene.Logged("DLL 檔相依性不允許 : ZELCCapiATL.dll : RUNPATH $ORIGIN"));
       }},
      {"a checked library cut short and grown again while its signature is checked",
       [](AgentFolder &folder) {
         // Listed, so that once it changes the publisher check decides.
         folder.AddLibrary(INTEGRITY_GENUINE_MODULE, kCapi);
         folder.AddFile(kAtm, std::string(1 << 20, 'x'));
         folder.SignManifest({kCapi, kAtm});
       },
       [](Scene &scene) {
         // Checks by mapping would read past the end of a file cut short
         // after they looked at its size, and the agent would die of SIGBUS.
         std::atomic<bool> done{false};
         // After the first cut the file reads as zeros, so neither of its two sizes ever matches
         // the listed 1 MiB of 'x'. If the open fails, the loop is not entered.
         std::thread flipper([&done, file = scene.folder.path() / kAtm] {
           const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
           while (fd >= 0 && !done) {
             static_cast<void>(::ftruncate(fd, 0));
             static_cast<void>(::ftruncate(fd, 1 << 20));
           }
           ::close(fd);
         });
         // Fifty loads raise the chance that a check overlaps a change of size. The loop uses
         // EXPECT because an early return would destroy a running thread and end the whole test
         // program.
         for (int i = 0; i < 50 && scene.agent.Running(); ++i)
           EXPECT_EQ(scene.InitDll("CAPI"), "||-1||驗證 DLL 檔失敗(3)||");
         // The flag must be set before the join, or the thread would loop for ever; the join must
         // come before the flag it refers to goes out of scope.
         done = true;
         flipper.join();
         EXPECT_TRUE(scene.agent.Running()) << scene.agent.Output();
       }},
      {"a listed module whose auxiliary filter names a library by path",
       [](AgentFolder &folder) { InstallGenuine(folder, kCapi, INTEGRITY_FILTER_MODULE); },
       [](Scene &scene) {
         // The module itself is listed, so the refusal is due to its filter entry, which the
         // dynamic loader would follow to the named library.
         EXPECT_EQ(scene.InitDll("CAPI"), "||-1||驗證 DLL 檔失敗(3)||");
         EXPECT_TRUE(scene.Logged(std::string("DLL 檔相依性不允許 : ZELCCapiATL.dll : AUXILIARY by path ") +
                                  INTEGRITY_HELPER));
       }},
      {"a call from another user", [](AgentFolder &) {},
       [](Scene &scene) {
         // Skipping leaves just this lambda, so the ordinary call and the orderly stop in the test
         // body still take place.
         if (::geteuid() != 0 || !fs::exists("/usr/sbin/runuser") || !fs::exists("/usr/bin/curl"))
           GTEST_SKIP() << "needs root, runuser and curl to call as nobody";
         // The body is thrown away and just the status code is printed; curl prints 000 when no
         // HTTP answer came.
         const auto result = RunCommand("/usr/sbin/runuser -u nobody -- /usr/bin/curl -sk --max-time 10 "
                                        "-o /dev/null -w '%{http_code}' -d InitDLL=TPM https://localhost:" +
                                        std::to_string(scene.agent.port()) + "/ZELC");
         EXPECT_EQ(result.output, "000") << "no answer at all";
         EXPECT_TRUE(scene.Logged("拒絕其他使用者的連線 : uid = 65534, port = "));
       }},
      {"a second listener on [::1]", [](AgentFolder &) {},
       [](Scene &scene) {
         if (!HasIpv6Loopback())
           GTEST_SKIP() << "this machine has no ::1";
         // The agent must already hold its own port number on ::1, so that no other program can
         // listen there for clients that resolve localhost to IPv6.
         EXPECT_EQ(BindIpv6Loopback(scene.agent.port()), EADDRINUSE);
       }},
      {"32 connections sending their heads slowly", [](AgentFolder &) {},
       [](Scene &scene) {
         std::vector<std::unique_ptr<TlsConnection>> slow;
         for (int i = 0; i < 32; ++i) {
           slow.push_back(std::make_unique<TlsConnection>(scene.agent.port()));
           ASSERT_TRUE(slow.back()->ok());
           // The head breaks off inside the name "Host", so the agent has to wait for more on all
           // 32 connections.
           slow.back()->Send("POST /ZELC HTTP/1.1\r\nHo");
         }
         const auto before = Clock::now();
         EXPECT_EQ(scene.Post({{"x", "1"}}), kParseError);
         EXPECT_LT(Clock::now() - before, std::chrono::seconds(1));
         // One byte a second never finishes a head: the agent ends it.
         const auto started = Clock::now();
         // A limit on the pause between bytes would not fire at one byte a second, so this needs a
         // limit on the whole head. The loop ends when a send fails; 9 seconds leave room above
         // the logged 5,000 ms for the one-second steps.
         while (Clock::now() - started < std::chrono::seconds(10) && slow.front()->Send("s"))
           std::this_thread::sleep_for(std::chrono::seconds(1));
         EXPECT_LT(Clock::now() - started, std::chrono::seconds(9));
         EXPECT_TRUE(scene.Logged("https Request refused : request head not complete within 5000 ms"));
       }},
      {"a request with 150 header fields", [](AgentFolder &) {},
       [](Scene &scene) {
         EXPECT_EQ(StatusOf(TlsExchange(scene.agent.port(), FormPost("x=1", ManyHeaders(150))).value_or("")),
                   431);
         EXPECT_TRUE(scene.Logged("https Request refused : 431, more than 100 header fields"));
       }},
      {"a form of two million parameters", [](AgentFolder &) {},
       [](Scene &scene) {
         std::string body;
         body.reserve(8'000'000);
         // Four bytes each make 8,000,000 bytes, below the 16 MiB allowed for a body, so the 413
         // is due to the number of parameters.
         for (int i = 0; i < 2'000'000; ++i)
           body += "p=1&";
         EXPECT_EQ(StatusOf(TlsExchange(scene.agent.port(), FormPost(body), 30000).value_or("")), 413);
         EXPECT_TRUE(scene.Logged("https 請求參數過多, 拒絕請求 : 2000000"));
         uintmax_t logBytes = 0;
         for (const auto &entry : fs::directory_iterator(scene.agent.logFolder()))
           logBytes += entry.file_size();
         // The form is about eight times this bound, so tracing it in full would exceed the limit.
         EXPECT_LT(logBytes, uintmax_t{1} << 20) << "nothing of the form is traced";
       }},
      {"a browser request without Origin on a local program's token",
       [](AgentFolder &folder) { InstallGenuine(folder, kCapi); },
       [](Scene &scene) {
         const std::string token = TokenOf(scene.InitDll("CAPI"));
         ASSERT_FALSE(token.empty());
         const std::string query = "DLLToken=" + token + "&ExecMethod=GetErrorCode";
         // Browsers send Sec-Fetch-Site themselves, so the header gives a browser away even
         // without Origin; "none" is their value for an address the user typed in.
         EXPECT_EQ(scene.Get(query, {{"Sec-Fetch-Site", "cross-site"}}), kNoToken);
         EXPECT_EQ(scene.Get(query, {{"Sec-Fetch-Site", "none"}}), kNoToken);
         // The same query without the header succeeds, which shows that the header alone caused
         // the two refusals.
         EXPECT_EQ(scene.Get(query), "||0||55||");
         const std::string pageToken =
             TokenOf(scene.Post({{"InitDLL", "CAPI"}}, {{"Sec-Fetch-Site", "same-site"}}));
         // The separation holds the other way too: a token handed to a page does not work for a
         // local program.
         EXPECT_EQ(scene.Get("DLLToken=" + pageToken + "&ExecMethod=GetErrorCode"), kNoToken);
       }},
  };
}

void PrintTo(const Attack &attack, std::ostream *os) {
  *os << attack.name;
}

class IntegrityAttack : public testing::TestWithParam<Attack> {
protected:
  void SetUp() override {
    // Without the private key the cases could not sign a manifest that the agent accepts. A skip
    // in SetUp keeps the test body from running.
    if (ManifestPrivateKey().empty())
      GTEST_SKIP() << "the build embeds a release manifest key";
  }
  TempDir scratch_;
};

TEST_P(IntegrityAttack, ChangesNothingThatRunsAndTheAgentServesOnAndEndsInOrder) {
  const Attack &attack = GetParam();
  AgentFolder folder;
  // The folder has to be complete before the agent starts.
  attack.arrange(folder);
  const fs::path mark = scratch_.path() / "mark";
  const fs::path record = scratch_.path() / "calls.txt";
  // The variables reach the modules through the agent's environment: one names the file that
  // betrays code run without verification, the other the genuine module's call record.
  AgentProcess agent({.agentDir = folder.path(),
                      .environment = {{"OSTRAL45_INTEGRITY_MARK", mark.string()},
                                      {"OSTRAL45_CALLS_MODULE_RECORD", record.string()}}});
  ASSERT_GT(agent.port(), 0) << agent.Output();
  Scene scene{folder, agent, record};
  attack.run(scene);

  // Checked after each case, even one that stopped early at a failed assertion.
  EXPECT_FALSE(fs::exists(mark)) << "code that was never verified ran: " << ReadTextFile(mark);
  // The cases that change a loaded module have already stopped the agent and checked its exit
  // code.
  if (agent.Running()) {
    EXPECT_EQ(scene.Post({{"x", "1"}}), kParseError) << "a normal call after the attack";
    EXPECT_EQ(agent.Stop(), 0) << agent.Output();
  }
}

std::string AttackName(const testing::TestParamInfo<Attack> &info) {
  return TestNameOf(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(AgainstTheAgent, IntegrityAttack, testing::ValuesIn(Attacks()), AttackName);

} // namespace
} // namespace ostral::test
