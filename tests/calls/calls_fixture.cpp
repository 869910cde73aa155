/*
 * Lets a test play the web page: it turns InitDLL and ExecMethod requests into parameter maps for
 * one CallCenter in the same process. The token from LoadToken goes into Exec, and both must name
 * the same origin for the service to be found. Effects are read back from disk, from the module's
 * call record and from the agent log.
 */
#include "tests/calls/calls_fixture.h"

#include <algorithm>
#include <sstream>

namespace ostral::test {
CallCenterTest::CallCenterTest() : log_(logRoot_.path() / "Ostral", "Basic") {
  log_.EnsureFolder();
  log_.FindLogIndex();
}

CallCenterTest::~CallCenterTest() {
  if (center_)
    center_->ReleaseAllServices();
}

// Built on the first request, since the certificate digest is taken from the folder at that
// moment; later requests reuse the same center and its services.
CallCenter &CallCenterTest::Center() {
  if (!center_)
    center_ =
        std::make_unique<CallCenter>(log_, CallCenter::Options{agent_.path(), agent_.CertDigest(), 600,
                                                               ticks_.Source(), &SystemDynamicLibraries()});
  return *center_;
}

CallReply CallCenterTest::InitDll(const std::string &value, const std::string &origin) {
  return Center().HandleCall({{"InitDLL", value}}, origin);
}

std::string CallCenterTest::LoadToken(const std::string &value, const std::string &origin) {
  const CallReply reply = InitDll(value, origin);
  const std::string token = ReplyValue(reply);
  EXPECT_FALSE(token.empty()) << value << " -> " << reply;
  return token;
}

CallReply CallCenterTest::Exec(const std::string &token, const std::string &method, const std::string &param1,
                               const std::string &origin) {
  CallParams params{{"DLLToken", token}, {"ExecMethod", method}};
  // An empty param1 leaves Param1 out of the request instead of sending it empty.
  if (!param1.empty())
    params.emplace("Param1", param1);
  return Center().HandleCall(params, origin);
}

void CallCenterTest::AddModule(const std::string &fileName) const {
  agent_.AddLibrary(CALLS_TEST_MODULE, fileName);
}

void CallCenterTest::InstallAllModules() {
  for (const std::string &file : kModuleFiles)
    AddModule(file);
  agent_.SignManifest(kModuleFiles);
}

std::vector<std::string> CallCenterTest::ModuleCalls() const {
  const std::filesystem::path file = recordDir_.path() / "calls.txt";
  std::vector<std::string> calls;
  // The module creates the record with its first call, so a missing file means no calls.
  if (!std::filesystem::exists(file))
    return calls;
  std::istringstream lines(ReadTextFile(file));
  for (std::string line; std::getline(lines, line);)
    calls.push_back(line);
  return calls;
}

std::vector<std::string> CallCenterTest::LogLines() const {
  std::vector<std::string> lines = ReadLogLines(logRoot_.path() / "Ostral");
  // The carriage return must go, or the ends_with match in CountLogged would never succeed.
  for (std::string &line : lines)
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
  return lines;
}

bool CallCenterTest::Logged(const std::string &text) const {
  return CountLogged(text) > 0;
}

size_t CallCenterTest::CountLogged(const std::string &text) const {
  const std::vector<std::string> lines = LogLines();
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&text](const std::string &line) { return line.ends_with("- " + text); }));
}

std::string ReplyValue(const CallReply &reply) {
  constexpr std::string_view kSuccess = "||0||";
  // "||0||55||" has 9 characters, and 9 - 5 - 2 leaves "55". The size check rejects a bare
  // "||0||", whose last bars would count twice and make the subtraction wrap around.
  if (!reply.starts_with(kSuccess) || !reply.ends_with("||") || reply.size() < kSuccess.size() + 2)
    return {};
  return reply.substr(kSuccess.size(), reply.size() - kSuccess.size() - 2);
}

} // namespace ostral::test
