#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "app/main_frame.h"
#include "calls/call_center.h"
#include "support/ini_profile.h"
#include "tests/common/agent_folder.h"
#include "tests/common/core_application.h"
#include "web/listener.h"

namespace ostral {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kClientThreads = 8;
constexpr int kCallsPerThread = 48;
// A call that finds the listener stopped (session locked) is sent again
// until this long has passed; only then does it count as unanswered.
constexpr auto kAnswerDeadline = 30s;
constexpr uint32_t kBeyondServiceTimeoutMs = (kServiceTimeoutMinutes + 1) * 60000u;

void EnsureApplication() {
  test::EnsureCoreApplication();
}

const std::regex kTokenReply(R"(\|\|0\|\|[1-9][0-9]*\|\|)");
const std::regex kTextReply(R"(\|\|0\|\|.+\|\|)");

std::string TokenOf(const std::string &reply) {
  return reply.substr(5, reply.size() - 7);
}

bool IsGoneReply(const std::string &reply) {
  return reply == "||-1||指定的 DllToken 已經逾時, 無法執行||" ||
         reply == "||-1||沒有找到指定的 DllToken, 無法執行||";
}

struct Answer {
  int status = 0;
  std::string body;
};

// One page's worth of traffic: its own connection (kept alive or not), its
// own services, and every answer checked against what the call may get.
// While the listener is stopped another program may take its first port
// (tests of other suites run beside this one); the page then follows the
// listener to the port it came back on, as a page would try all three.
class Page {
public:
  Page(const std::atomic<int> &servingPort, std::filesystem::path agentDir, bool keepAlive)
      : servingPort_(servingPort), agentDir_(std::move(agentDir)), keepAlive_(keepAlive) {}

  // The answer, or nullopt when none came before the deadline.
  std::optional<Answer> Send(const std::function<httplib::Result(httplib::SSLClient &)> &request) {
    const auto deadline = Clock::now() + kAnswerDeadline;
    while (Clock::now() < deadline) {
      auto result = request(Client());
      if (result)
        return Answer{result->status, result->body};
      lastError_ = result.error();
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  httplib::Error lastError() const { return lastError_; }

  std::optional<Answer> Post(const std::string &form) {
    return Send([&](httplib::SSLClient &client) {
      return client.Post("/ZELC", form, "application/x-www-form-urlencoded");
    });
  }

  std::optional<Answer> Preflight() {
    const httplib::Headers headers{{"Origin", "https://bank.example"},
                                   {"Access-Control-Request-Method", "POST"}};
    return Send([&](httplib::SSLClient &client) { return client.Options("/ZELC", headers); });
  }

private:
  httplib::SSLClient &Client() {
    if (const int port = servingPort_.load(); port != port_) {
      port_ = port;
      client_ = test::MakeClient(port, agentDir_);
      client_->set_keep_alive(keepAlive_);
    }
    return *client_;
  }

  const std::atomic<int> &servingPort_;
  std::filesystem::path agentDir_;
  bool keepAlive_;
  int port_ = 0;
  std::unique_ptr<httplib::SSLClient> client_;
  httplib::Error lastError_ = httplib::Error::Success;
};

struct Tally {
  std::atomic<int> answered{0};
  std::atomic<int> unanswered{0};
  std::mutex mutex;
  std::vector<std::string> wrong; // what came back that the call may not get
};

class StressTest : public testing::Test {
protected:
  void SetUp() override {
    EnsureApplication();
    folder.AddLibrary(STRESS_CARD_MODULE, "ZELCCARD.dll");
    folder.SignManifest({"ZELCCARD.dll"});
    basePort = test::FindFreePortRange(3);
    IniProfile(folder.path() / "setting.ini").WriteString("Agent", "port", std::to_string(basePort));
    frame =
        std::make_unique<CMainFrame>(false, CMainFrame::Environment{folder.path(), logDir.path() / "Ostral",
                                                                    [this] { return ticks.load(); }});
  }

  // The HTTP library fills function-local statics (a method set, regular
  // expressions) on first use, behind guards the sanitizer cannot see in an
  // uninstrumented library. One call from this thread, and a stop that joins
  // the worker that answered it, order those first uses before every thread
  // that the test starts.
  void FillLibraryStatics() {
    servingPort = frame->listener().ActivePort();
    Page page(servingPort, folder.path(), true);
    ASSERT_TRUE(page.Post("DLLToken=16777216&ExecMethod=GetVersion"));
    ASSERT_TRUE(page.Preflight());
    CycleSession();
  }

  // The listener stops, and comes back on one of its three ports.
  void CycleSession() {
    frame->OnSessionChange(kSessionLock);
    EXPECT_FALSE(frame->listener().IsRunning());
    std::this_thread::sleep_for(20ms);
    frame->OnSessionChange(kSessionUnlock);
    EXPECT_TRUE(frame->listener().IsRunning());
    EXPECT_GE(frame->listener().ActivePort(), basePort);
    EXPECT_LE(frame->listener().ActivePort(), basePort + 2);
    servingPort = frame->listener().ActivePort();
    ++lockCycles;
  }

  void Check(bool ok, const std::string &what, const std::optional<Answer> &answer, const Page &page) {
    if (!answer) {
      ++tally.unanswered;
      Note(what + " -> no answer, last error: " + httplib::to_string(page.lastError()));
      return;
    }
    ++tally.answered;
    if (!ok)
      Note(what + " -> " + std::to_string(answer->status) + " " + answer->body);
  }

  void Note(const std::string &wrong) {
    const std::lock_guard lock(tally.mutex);
    tally.wrong.push_back(wrong);
  }

  bool IsCall(const std::optional<Answer> &answer, const std::regex &pattern) {
    return answer && answer->status == 200 && std::regex_match(answer->body, pattern);
  }

  // Loads a module, then uses and reuses its token; in between, calls with a
  // token nobody holds and preflights.
  void RunPage(int index) {
    Page page(servingPort, folder.path(), index % 2 == 0);
    std::string cardToken;
    std::string tpmToken;
    // After a call that got no answer every page stops: the test has failed.
    for (int n = 0; n < kCallsPerThread && tally.unanswered.load() == 0; ++n) {
      switch (n % 6) {
      case 0: {
        const auto answer = page.Post("InitDLL=ZELCCARD.dll");
        Check(IsCall(answer, kTokenReply), "InitDLL CARD", answer, page);
        cardToken = IsCall(answer, kTokenReply) ? TokenOf(answer->body) : "";
        break;
      }
      case 1: {
        const auto answer = page.Post("InitDLL=TPM");
        Check(IsCall(answer, kTokenReply), "InitDLL TPM", answer, page);
        tpmToken = IsCall(answer, kTokenReply) ? TokenOf(answer->body) : "";
        break;
      }
      case 2: {
        // The sweep may have discarded the service since it was made.
        const auto answer = page.Post("DLLToken=" + cardToken + "&ExecMethod=GetErrorCode");
        Check(answer && answer->status == 200 && (answer->body == "||0||0||" || IsGoneReply(answer->body)),
              "GetErrorCode", answer, page);
        break;
      }
      case 3: {
        const auto answer = page.Post("DLLToken=" + tpmToken + "&ExecMethod=GetServerCode");
        Check(IsCall(answer, kTextReply), "GetServerCode", answer, page);
        break;
      }
      case 4: {
        const auto answer = page.Post("DLLToken=16777216&ExecMethod=GetVersion");
        Check(answer && answer->status == 200 && answer->body == "||-1||沒有找到指定的 DllToken, 無法執行||",
              "unknown token", answer, page);
        break;
      }
      default: {
        const auto answer = page.Preflight();
        Check(answer && answer->status == 204, "preflight", answer, page);
        break;
      }
      }
    }
  }

  // The frame's own thread: session lock and unlock, and the service timer
  // with every service aged past its timeout, until the pages are done. The
  // listener stays up until some calls got through, so that the pages make
  // progress however slow the build (thread sanitizer) or the machine is.
  void RunFrameEvents(const std::atomic<int> &pagesLeft) {
    while (pagesLeft.load() > 0) {
      CycleSession();
      WaitForProgress(pagesLeft);
      ticks += kBeyondServiceTimeoutMs;
      frame->OnTimer(kServiceTimerId);
      ++sweeps;
    }
  }

  void WaitForProgress(const std::atomic<int> &pagesLeft) {
    const int target = tally.answered.load() + kClientThreads;
    const auto deadline = Clock::now() + kAnswerDeadline / 2;
    while (pagesLeft.load() > 0 && tally.answered.load() < target && Clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
  }

  test::AgentFolder folder;
  test::TempDir logDir;
  int basePort = 0;
  std::atomic<int> servingPort{0};
  std::atomic<uint32_t> ticks{1000};
  std::unique_ptr<CMainFrame> frame;
  Tally tally;
  int lockCycles = 0;
  int sweeps = 0;
};

struct TraceCounts {
  int requestBegin = 0, requestEnd = 0, responseBegin = 0, responseEnd = 0, lines = 0;
  std::vector<std::string> broken; // lines that belong to no whole entry
};

// Every line must be a whole DEBUG or ERROR line, or part of a trace block
// that runs uninterrupted from its begin line to its end line and the empty
// line that closes the entry.
TraceCounts ReadEntries(const std::vector<std::string> &lines) {
  static const std::regex stamp(R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  static const std::regex logLine(R"(\[[^\]]+\] (DEBUG|ERROR) - .*)");
  struct Marker {
    const char *suffix;
    int TraceCounts::*count;
    bool opens;
  };
  static const Marker markers[] = {{"] https Request begin", &TraceCounts::requestBegin, true},
                                   {"] http Request end", &TraceCounts::requestEnd, false},
                                   {"] https Response begin", &TraceCounts::responseBegin, true},
                                   {"] https Response end", &TraceCounts::responseEnd, false}};
  TraceCounts counts;
  bool inTrace = false;
  bool traceJustEnded = false;
  for (const std::string &line : lines) {
    ++counts.lines;
    const bool stamped = std::regex_search(line, stamp, std::regex_constants::match_continuous);
    const Marker *marker = nullptr;
    for (const Marker &m : markers)
      if (stamped && line.ends_with(m.suffix))
        marker = &m;
    bool whole = false;
    if (marker) {
      ++(counts.*(marker->count));
      whole = marker->opens != inTrace;
      inTrace = marker->opens;
    } else if (inTrace) {
      whole = line.starts_with("- ") || line.starts_with("-- ");
    } else {
      whole = (traceJustEnded && line.empty()) || std::regex_match(line, logLine);
    }
    traceJustEnded = marker && !marker->opens;
    if (!whole)
      counts.broken.push_back(line);
  }
  if (inTrace)
    counts.broken.push_back("(a trace block without its end)");
  return counts;
}

TEST_F(StressTest, CallsLocksSweepsAndReleaseTogetherLeaveEveryCallAnsweredAndEveryEntryWhole) {
  ASSERT_EQ(frame->OnCreate(), 0);
  FillLibraryStatics();

  std::atomic<int> pagesLeft{kClientThreads};
  std::vector<std::thread> pages;
  for (int i = 0; i < kClientThreads; ++i)
    pages.emplace_back([this, i, &pagesLeft] {
      RunPage(i);
      --pagesLeft;
    });
  RunFrameEvents(pagesLeft);
  for (auto &page : pages)
    page.join();

  EXPECT_GT(frame->calls().ServiceCount(), 0u);
  frame.reset();

  EXPECT_EQ(tally.unanswered.load(), 0);
  EXPECT_EQ(tally.answered.load(), kClientThreads * kCallsPerThread);
  EXPECT_TRUE(tally.wrong.empty()) << tally.wrong.size() << " wrong answers, first: " << tally.wrong.front();
  EXPECT_GT(lockCycles, 1);
  EXPECT_GT(sweeps, 0);

  const auto lines = test::ReadLogLines(logDir.path() / "Ostral");
  const TraceCounts counts = ReadEntries(lines);
  EXPECT_TRUE(counts.broken.empty()) << counts.broken.size()
                                     << " broken lines, first: " << counts.broken.front();
  // A call whose answer was lost when the listener stopped is sent again,
  // so the agent may have traced more calls than were answered.
  EXPECT_GE(counts.requestBegin, tally.answered.load() + 2);
  EXPECT_EQ(counts.requestEnd, counts.requestBegin);
  EXPECT_EQ(counts.responseBegin, counts.requestBegin);
  EXPECT_EQ(counts.responseEnd, counts.requestBegin);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &line) {
                            return line.find("所有子程式已經全部結束, 數量") != std::string::npos;
                          }),
            1);
}

} // namespace
} // namespace ostral
