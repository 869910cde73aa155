#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/certutil.h"
#include "tests/common/test_env.h"

namespace ostral {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// No child of this process is left unreaped.
bool NoChildLeft() {
  return ::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(RunProgramTest, StatusOutputAndFirstErrorLineComeBackAndTheChildIsReaped) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    bool started;
    int exitStatus;
    std::string output;
    std::string firstErrorLine;
  };
  const std::vector<Case> cases{
      {"/bin/sh",
       {"-c", "printf out; echo 'first line' >&2; echo second >&2; exit 3"},
       true,
       3,
       "out",
       "first line"},
      {"/bin/sh", {"-c", "head -c 200000 /dev/zero"}, true, 0, std::string(200000, '\0'), ""},
      {"/bin/sh", {"-c", "kill -KILL $$"}, true, -1, "", ""},
      {"/nonexistent/certutil", {}, false, -1, "", ""},
  };
  for (const auto &c : cases) {
    const CommandOutcome outcome = RunProgram(c.program, c.args, {}, 10s);
    EXPECT_EQ(outcome.started, c.started) << c.args.back();
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus) << c.args.back();
    EXPECT_EQ(outcome.output, c.output) << c.args.back();
    EXPECT_EQ(outcome.firstErrorLine, c.firstErrorLine) << c.args.back();
  }
  EXPECT_TRUE(NoChildLeft());
}

TEST(RunProgramTest, TheChildGetsTheAddedEnvironmentAndNoBlockedSignals) {
  test::ScopedEnv previous("NSS_DEFAULT_DB_TYPE", "dbm");
  sigset_t terminate, old;
  sigemptyset(&terminate);
  sigaddset(&terminate, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &terminate, &old); // as the agent's threads run
  const CommandOutcome outcome =
      RunProgram("/bin/sh", {"-c", "env | grep ^NSS_; grep ^SigBlk /proc/self/status"},
                 {"NSS_DEFAULT_DB_TYPE=sql"}, 10s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(outcome.output, "NSS_DEFAULT_DB_TYPE=sql\nSigBlk:\t0000000000000000\n");
}

TEST(RunProgramTest, TheTimeLimitAndAStopRequestKillAndReapTheChild) {
  auto started = Clock::now();
  CommandOutcome outcome = RunProgram("/bin/sleep", {"30"}, {}, 300ms);
  EXPECT_TRUE(outcome.started);
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, -1);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(NoChildLeft());

  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  started = Clock::now();
  outcome = RunProgram("/bin/sleep", {"30"}, {}, 20s, stop.get_token());
  stopper.join();
  EXPECT_TRUE(outcome.started);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(NoChildLeft());

  // Once stopped, nothing more is started.
  EXPECT_FALSE(RunProgram("/bin/true", {}, {}, 10s, stop.get_token()).started);
}

TEST(RunProgramTest, AChildOfTheChildHoldingTheOutputDoesNotHoldUpTheRun) {
  const auto started = Clock::now();
  const CommandOutcome outcome = RunProgram("/bin/sh", {"-c", "sleep 3 & echo done"}, {}, 10s);
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.output, "done\n");
  EXPECT_LT(Clock::now() - started, 2500ms);
}

} // namespace
} // namespace ostral
