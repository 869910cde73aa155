#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "calls/call_center.h"
#include "modules/module_kinds.h"
#include "platform/tick.h"
#include "support/log_writer.h"
#include "tests/common/agent_folder.h"
#include "tests/common/test_env.h"

namespace ostral::test {

inline constexpr char kServerAuthCode[] = "BANK-7731-CODE";
inline constexpr char kPageOrigin[] = "https://bank.example";
// Where the test module records its calls (tests/calls/module).
inline constexpr char kModuleRecordVariable[] = "OSTRAL45_CALLS_MODULE_RECORD";

// Library files of the module kinds, as the loader looks for them.
inline const std::vector<std::string> kModuleFiles = [] {
  std::vector<std::string> files;
  for (const ModuleKindInfo &info : kModuleKinds)
    if (info.file != nullptr)
      files.emplace_back(info.file);
  return files;
}();

// A millisecond tick the test moves by hand.
class ManualTicks {
public:
  explicit ManualTicks(uint32_t start) : now_(std::make_shared<std::atomic<uint32_t>>(start)) {}
  TickSource Source() const {
    return [now = now_] { return now->load(); };
  }
  void Advance(uint32_t milliseconds) { now_->fetch_add(milliseconds); }
  void Set(uint32_t now) { now_->store(now); }

private:
  std::shared_ptr<std::atomic<uint32_t>> now_;
};

// A CallCenter over an agent folder, with a log the test can read.
class CallCenterTest : public ::testing::Test {
protected:
  CallCenterTest();
  ~CallCenterTest() override;

  // Builds the center; tests arrange the folder first.
  CallCenter &Center();
  CallReply InitDll(const std::string &value, const std::string &origin = kPageOrigin);
  // The token of a successful InitDLL (fails the test otherwise).
  std::string LoadToken(const std::string &value, const std::string &origin = kPageOrigin);
  CallReply Exec(const std::string &token, const std::string &method, const std::string &param1 = {},
                 const std::string &origin = kPageOrigin);
  // A folder holding every kind's module under a valid manifest.
  void InstallAllModules();
  // Copies the test module library in under fileName.
  void AddModule(const std::string &fileName) const;

  // The module exports called so far, one "name" or "name<TAB>hex text" each.
  std::vector<std::string> ModuleCalls() const;

  std::vector<std::string> LogLines() const;
  // Whether some log line ends with this text (the part after the level).
  bool Logged(const std::string &text) const;
  size_t CountLogged(const std::string &text) const;

  AgentFolder agent_{{"--server-auth-code", kServerAuthCode}};
  TempDir logRoot_;
  TempDir recordDir_;
  ScopedEnv record_{kModuleRecordVariable, (recordDir_.path() / "calls.txt").string()};
  LogWriter log_;
  ManualTicks ticks_{0x7FFF0000};
  std::unique_ptr<CallCenter> center_;
};

// "||0||<value>||" -> value; empty when the reply has another form.
std::string ReplyValue(const CallReply &reply);

} // namespace ostral::test
