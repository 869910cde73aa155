// The timer sweep and the release at exit, with the tick moved by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "calls/service_table.h"
#include "tests/calls/calls_fixture.h"

namespace ostral::test {
namespace {

constexpr uint32_t kMinute = 60000;
// 600 minutes are 36,000,000 milliseconds, well inside the range of a 32-bit tick.
constexpr uint32_t kTimeout = 600 * kMinute;
constexpr char kNotFound[] = "||-1||沒有找到指定的 DllToken, 無法執行||";

// Builds the form in which the log writes a number: IntLine("x", 2) gives "x = (int)2".
std::string IntLine(const std::string &text, long long value) {
  return text + " = (int)" + std::to_string(value);
}

class SweepTest : public CallCenterTest {
protected:
  void SetUp() override { InstallAllModules(); }

  // Alive when the agent still answers an agent-level function for it; such
  // a call does not refresh the service's tick.
  bool Alive(const std::string &token) { return Exec(token, "GetAuthenState") != kNotFound; }
};

// The limit is strict: a service aged exactly kTimeout is kept, and one millisecond more discards
// it.
TEST_F(SweepTest, DiscardsAServiceOneMillisecondPastItsTimeout) {
  struct Case {
    const char *kind;
    uint32_t startTick;
    uint32_t age;
    bool kept;
  };
  // For the wrapping rows, 0xFFFF0000 lies 65,536 below the wrap, so after 36,000,000 ms the tick
  // reads 35,934,464; unsigned subtraction of the start still gives 36,000,000. In the TPM row,
  // advancing by 0xFFFFFFFF leaves the tick one millisecond before the start. Such a service must
  // be kept, although a plain unsigned age would look like the longest possible idle time.
  const Case cases[] = {
      {"CAPI", 0x7FFF0000, kTimeout, true},
      {"CAPI", 0x7FFF0000, kTimeout + 1, false},
      {"PKCS11", 0x00001000, kTimeout, true},
      {"PKCS11", 0x00001000, kTimeout + 1, false},
      {"CARD", 0x7FFF0000, kTimeout + 1, false},
      {"ATM", 0x7FFF0000, kTimeout + 1, false},
      // The tick wraps past 0xFFFFFFFF while the service ages.
      {"CAPI", 0xFFFF0000, kTimeout, true},
      {"CAPI", 0xFFFF0000, kTimeout + 1, false},
      {"CAPI", 0xFFFFFFFF, kTimeout + 1, false},
      // Swept in the millisecond it was made: not idle at all.
      {"CAPI", 0x12345678, 0, true},
      {"TPM", 0x7FFF0000, 0xFFFFFFFF, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " from " + std::to_string(c.startTick) + " aged " +
                 std::to_string(c.age));
    // The tick is set before the load so that the service's clock starts at startTick. The release
    // at the end of the loop body clears the table for the next row.
    ticks_.Set(c.startTick);
    const std::string token = LoadToken(c.kind);
    ticks_.Advance(c.age);
    Center().SweepServices();
    EXPECT_EQ(Alive(token), c.kept);
    Center().ReleaseAllServices();
  }
}

// A timed-out service goes in two steps: the first sweep ends it but leaves its slot in the table,
// and the next sweep finds the empty slot and removes it.
TEST_F(SweepTest, LogsEveryStepAndRemovesTheEmptiedSlotNextTime) {
  const std::string capi = LoadToken("CAPI");
  ticks_.Advance(kMinute);
  const std::string atm = LoadToken("ATM");
  ticks_.Advance(kTimeout);
  Center().SweepServices();

  EXPECT_FALSE(Alive(capi));
  EXPECT_TRUE(Alive(atm));
  EXPECT_EQ(CountLogged("子程式為 CAPI 元件"), 1u);
  EXPECT_TRUE(Logged(IntLine("子程式的 tokenId", std::stoll(capi))));
  EXPECT_EQ(CountLogged(IntLine("子程式的逾時設定(分鐘)", 600)), 2u);
  // CAPI was loaded one minute before ATM, so it has been idle for 60,000 + 36,000,000 ms, or
  // 36,060 seconds, and is past the limit. ATM stands at exactly 36,000 seconds and stays.
  EXPECT_TRUE(Logged(IntLine("子程式的停用時間(秒)", 36060)));
  EXPECT_TRUE(Logged(IntLine("子程式的停用時間(秒)", 36000)));
  EXPECT_EQ(CountLogged("判斷這個子程式已經逾期, 元件強制進行結束"), 1u);
  EXPECT_EQ(CountLogged("判斷這個子程式尚未逾期"), 1u);
  EXPECT_TRUE(Logged("Basic(" + capi + ") 服務子程式已逾時, 結束服務"));
  EXPECT_TRUE(Logged(IntLine("執行中子程式數量", 2))) << "the emptied slot still counts";
  EXPECT_FALSE(Logged("判斷子程式早已結束"));

  Center().SweepServices();
  EXPECT_EQ(CountLogged("判斷子程式早已結束"), 1u);
  EXPECT_TRUE(Logged(IntLine("執行中子程式數量", 1)));
  EXPECT_EQ(Center().ServiceCount(), 1u);
}

// Both services are loaded at the same tick and called at 35,940,000 ms. At the sweep, 120,000 ms
// later, CAPI has been idle for two minutes, while ATM still counts from its load and has reached
// 36,060,000 ms.
TEST_F(SweepTest, ASuccessfulModuleCallRestartsTheClock) {
  const std::string atm = LoadToken("ATM");
  ASSERT_EQ(Exec(atm, "GetSN"), "||0||3001||") << "the gate answers, the module is not reached";
  const std::string capi = LoadToken("CAPI");
  ticks_.Advance(kTimeout - kMinute);
  EXPECT_EQ(Exec(capi, "GetErrorCode"), "||0||55||");
  EXPECT_EQ(Exec(atm, "GetSN"), "||0||3001||");
  ticks_.Advance(2 * kMinute);
  Center().SweepServices();
  EXPECT_TRUE(Alive(capi));
  EXPECT_FALSE(Alive(atm)) << "a call the gate refused is no use of the service";
}

TEST_F(SweepTest, AnEmptyTableIsNotSwept) {
  Center().SweepServices();
  Center().ReleaseAllServices();
  EXPECT_FALSE(Logged(IntLine("執行中子程式數量", 0)));
  const std::vector<std::string> lines = LogLines();
  // Looks for the text without its number, so a closing line with any count would be found.
  EXPECT_TRUE(std::none_of(lines.begin(), lines.end(), [](const std::string &line) {
    return line.find("所有子程式已經全部結束") != std::string::npos;
  }));
}

TEST_F(SweepTest, Pkcs11ServicesAreLoggedOutBeforeTheyGo) {
  const std::string swept = LoadToken("PKCS11");
  ticks_.Advance(kTimeout + 1);
  // Loaded after the clock moved, so its age is zero at the sweep and it is left for the release
  // below.
  const std::string released = LoadToken("PKCS11");
  Center().SweepServices();
  EXPECT_EQ(ModuleCalls(), std::vector<std::string>{"Logout"});
  EXPECT_EQ(CountLogged(IntLine("強制 Logout()", 0)), 1u);
  EXPECT_EQ(CountLogged("子程式為 PKCS11 元件"), 2u);

  Center().ReleaseAllServices();
  // The record of module calls is not cleared in between: the first Logout is the sweep's, the
  // second the release's.
  EXPECT_EQ(ModuleCalls(), (std::vector<std::string>{"Logout", "Logout"}));
  EXPECT_TRUE(Logged(IntLine("中介程式即將結束, 強制結束 PKCS11 元件, tokenId", std::stoll(released))));
  EXPECT_FALSE(Logged(IntLine("中介程式即將結束, 強制結束 PKCS11 元件, tokenId", std::stoll(swept))));
  EXPECT_EQ(CountLogged(IntLine("強制 Logout()", 0)), 2u);
  EXPECT_TRUE(Logged(IntLine("所有子程式已經全部結束, 數量", 2)))
      << "slots, including the one the sweep emptied";
}

// ATM and TPM services are released without a line of their own, yet they are gone afterwards and
// the closing count of 4 includes them.
TEST_F(SweepTest, ReleaseNamesTheKindsThatHaveALine) {
  std::vector<std::pair<std::string, std::string>> tokens;
  for (const char *kind : {"CAPI", "CARD", "ATM", "TPM"})
    tokens.emplace_back(kind, LoadToken(kind));
  Center().ReleaseAllServices();

  for (const auto &[kind, token] : tokens) {
    SCOPED_TRACE(kind);
    const bool hasLine = kind == "CAPI" || kind == "CARD";
    EXPECT_EQ(Logged(IntLine("中介程式即將結束, 強制結束 " + kind + " 元件, tokenId", std::stoll(token))),
              hasLine);
    EXPECT_EQ(Exec(token, "GetAuthenState"), kNotFound);
  }
  EXPECT_TRUE(Logged(IntLine("所有子程式已經全部結束, 數量", 4)));
  EXPECT_TRUE(ModuleCalls().empty()) << "only PKCS11 services are logged out";
}

// A page that never releases keeps working: its 65th service takes the place
// of its least recently used one, released with its kind's lines, and no
// other origin's service is touched.
TEST_F(SweepTest, An65thServiceOfAnOriginReleasesItsLeastRecentlyUsedOne) {
  // The oldest service of all, but of another origin. It must survive, which shows that the least
  // recently used one is sought within the loading origin.
  const std::string other = LoadToken("CAPI", "https://other.example");
  std::vector<std::string> tokens;
  for (int i = 0; i < 64; ++i) {
    ticks_.Advance(1000);
    // Counted from the start, tokens[i] is loaded at second i + 1. Making tokens[1] the PKCS11
    // service lets the log lines tell which one was released.
    tokens.push_back(LoadToken(i == 1 ? "PKCS11" : "CAPI"));
  }
  ticks_.Advance(1000);
  // This call moves tokens[0] from second 1 to second 65, which leaves tokens[1], at second 2, as
  // the least recently used when the 65th load comes.
  EXPECT_TRUE(Exec(tokens[0], "GetErrorCode").starts_with("||0||")) << "now the most recently used";
  ticks_.Advance(1000);
  const std::string newest = LoadToken("CAPI");

  EXPECT_TRUE(Logged(IntLine("中介程式即將結束, 強制結束 PKCS11 元件, tokenId", std::stoll(tokens[1]))));
  EXPECT_TRUE(Logged(IntLine("強制 Logout()", 0)));
  EXPECT_FALSE(Alive(tokens[1]));
  // 64 services of the page's origin plus the one of the other origin.
  EXPECT_EQ(Center().ServiceCount(), 65u);
  for (const std::string &token : {tokens[0], tokens[2], tokens[63], newest})
    EXPECT_TRUE(Alive(token)) << token;
  EXPECT_NE(Exec(other, "GetAuthenState", {}, "https://other.example"), kNotFound);

  ticks_.Advance(1000);
  // tokens[2] is next in line. The Alive checks above did not change that, because the agent-level
  // function they call leaves the tick alone.
  LoadToken("CAPI");
  EXPECT_TRUE(Logged(IntLine("中介程式即將結束, 強制結束 CAPI 元件, tokenId", std::stoll(tokens[2]))));
  EXPECT_FALSE(Alive(tokens[2]));
  EXPECT_TRUE(Alive(tokens[0]));
  EXPECT_EQ(Center().ServiceCount(), 65u);
}

// Services the loader never made ready, as the table receives them from
// other code paths: a PKCS11 service that holds no library and an entry
// without a service.
TEST_F(SweepTest, UnloadedServicesAreReleasedWithoutTheModule) {
  // The null first member is what leaves the services made below without a library.
  const ServiceOptions options{nullptr, ticks_.Source(), 600, agent_.path()};
  ServiceTable table(log_, ticks_.Source(), "Basic");
  auto unloaded = std::make_shared<ServiceEntry>(CreateModuleService(ModuleKind::Pkcs11, options),
                                                 kPageOrigin, agent_.path());
  auto empty = std::make_shared<ServiceEntry>(nullptr, kPageOrigin, agent_.path());
  const uint32_t unloadedToken = table.Add(unloaded);
  ASSERT_NE(table.Add(empty), 0u);

  ticks_.Advance(kTimeout + 1);
  table.SweepServices();
  // With no library to call, the logout is still logged, with -1 as its result.
  EXPECT_EQ(CountLogged(IntLine("強制 Logout()", -1)), 1u);
  EXPECT_EQ(table.LiveCount(), 1u) << "the entry without a service is left to the release";

  // A second table on the same log takes an unloaded service through the release instead of the
  // sweep, so the -1 line is then counted twice over both tables.
  ServiceTable other(log_, ticks_.Source(), "Basic");
  auto second = std::make_shared<ServiceEntry>(CreateModuleService(ModuleKind::Pkcs11, options), kPageOrigin,
                                               agent_.path());
  const uint32_t secondToken = other.Add(second);
  other.ReleaseAllServices();
  EXPECT_TRUE(Logged(IntLine("中介程式即將結束, 強制結束 PKCS11 元件, tokenId", secondToken)));
  EXPECT_EQ(CountLogged(IntLine("強制 Logout()", -1)), 2u);
  EXPECT_NE(unloadedToken, 0u);
  table.ReleaseAllServices();
  // Two slots: the one the sweep emptied and the entry that never had a service. The other table
  // held one slot, so this line cannot be its own.
  EXPECT_TRUE(Logged(IntLine("所有子程式已經全部結束, 數量", 2)));
  EXPECT_TRUE(ModuleCalls().empty());
}

TEST_F(SweepTest, AServiceIsNotDiscardedWhileACallRunsOnIt) {
  const ServiceOptions options{nullptr, ticks_.Source(), 600, agent_.path()};
  ServiceTable table(log_, ticks_.Source(), "Basic");
  auto entry = std::make_shared<ServiceEntry>(CreateModuleService(ModuleKind::Capi, options), kPageOrigin,
                                              agent_.path());
  const uint32_t token = table.Add(entry);
  ticks_.Advance(kTimeout + 1);
  {
    // What DispatchCall holds while the module works.
    std::lock_guard running(entry->callMutex);
    // The sweep runs while this scope holds the entry's mutex, so it has to pass over the busy
    // entry rather than wait for it. The service stays in place and can still be found, although
    // its time is up.
    table.SweepServices();
    EXPECT_NE(entry->service, nullptr);
    EXPECT_EQ(table.Find(token, kPageOrigin), entry);
  }
  // The clock has not moved; letting go of the mutex is enough for the next sweep to discard the
  // service. The test's own shared_ptr keeps the entry itself alive, so the cleared service
  // pointer can be looked at.
  table.SweepServices();
  EXPECT_EQ(entry->service, nullptr);
  EXPECT_EQ(table.Find(token, kPageOrigin), nullptr);
}

// InitDLL, module calls and agent-level calls on several threads while the
// timer thread sweeps with a clock that runs through whole timeouts. Each
// reply must be one the call can give; the thread-sanitizer build checks the
// table's locking on the same run.
TEST_F(SweepTest, CallsAndLoadsRunWhileTheSweepDiscards) {
  Center();
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  // A call may find its entry just before the sweep takes the service away.
  const std::set<CallReply> gone{kNotFound, "||-1||指定的 DllToken 已經逾時, 無法執行||"};
  std::mutex unexpectedMutex;
  std::vector<CallReply> unexpected;
  // Accepts the reply of a live service or one of the two replies for a service that is gone.
  // Others are collected under the mutex and judged on the main thread after the joins.
  const auto expect = [&](const CallReply &reply, const CallReply &alive) {
    if (reply != alive && !gone.contains(reply)) {
      std::lock_guard lock(unexpectedMutex);
      unexpected.push_back(reply);
    }
  };
  std::atomic<bool> sweeping{true};
  std::thread sweeper([&] {
    while (sweeping) {
      // Steps of 12,000,000 ms: an unused service reaches exactly the timeout after three steps
      // and is discarded on the fourth, so services vanish while the callers are still using them.
      ticks_.Advance(kTimeout / 3);
      Center().SweepServices();
    }
  });
  std::vector<std::thread> callers;
  for (int thread = 0; thread < kThreads; ++thread) {
    callers.emplace_back([&, thread] {
      const bool capi = thread % 2 == 0;
      for (int round = 0; round < kRounds; ++round) {
        const CallReply loaded = InitDll(capi ? "CAPI" : "ATM");
        const std::string token = ReplyValue(loaded);
        // A load that gave no token passes its own reply on, so that the failure message shows it.
        // A good load compares a constant with itself and records nothing.
        expect(token.empty() ? loaded : "token", "token");
        expect(Exec(token, capi ? "GetErrorCode" : "ReadSN"), capi ? "||0||55||" : "||0||3001||");
        expect(Exec(token, "GenAuthenCode"), "||0||3006||");
      }
    });
  }
  for (std::thread &caller : callers)
    caller.join();
  // The sweeper is stopped after the callers have been joined, so that sweeping overlaps their
  // work to the last round.
  sweeping = false;
  sweeper.join();
  // The streamed text is evaluated only when the expectation fails, so front() is never called on
  // an empty vector.
  EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " replies, first: " << unexpected.front();

  ticks_.Advance(kTimeout + 1);
  Center().SweepServices();
  EXPECT_EQ(Center().ServiceCount(), 0u);
}

} // namespace
} // namespace ostral::test
