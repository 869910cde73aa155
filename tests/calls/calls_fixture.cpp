#include "tests/calls/calls_fixture.h"

#include <algorithm>
#include <fstream>

#include "support/byte_buffer.h"

namespace ostral::test {
namespace {

std::string Quoted(const std::string &text) { return "'" + text + "'"; }

} // namespace

AgentFolder::AgentFolder() { ProvisionAgentDir(path(), {"--server-auth-code", kServerAuthCode}); }

void AgentFolder::AddModule(const std::string &fileName) const {
  std::filesystem::copy_file(CALLS_TEST_MODULE, path() / fileName,
                             std::filesystem::copy_options::overwrite_existing);
}

void AgentFolder::AddFile(const std::string &fileName, const std::string &contents) const {
  WriteTextFile(path() / fileName, contents);
}

void AgentFolder::SignManifest(const std::vector<std::string> &files) const {
  std::string command = Quoted(OSTRAL45_MANIFEST_TOOL) + " --key " + Quoted(OSTRAL45_MANIFEST_PRIVATE_KEY) +
                        " --agent-dir " + Quoted(path().string());
  for (const std::string &file : files)
    command += " " + Quoted(file);
  const CommandResult result = RunCommand(command);
  ASSERT_EQ(result.status, 0) << result.output;
}

void AgentFolder::SignEmptyManifest() const {
  // One block of manifest text without a single "name = value" line, sealed
  // with the raw private-key operation as the maker's tool does.
  const std::filesystem::path block = path() / "empty-manifest.bin";
  {
    std::ofstream out(block, std::ios::binary);
    const std::string text = "# no files\r\n";
    out << text << std::string(256 - text.size(), '\0');
  }
  const CommandResult result =
      RunCommand("openssl rsautl -sign -raw -inkey " + Quoted(OSTRAL45_MANIFEST_PRIVATE_KEY) + " -in " +
                 Quoted(block.string()) + " 2>/dev/null | od -An -v -tX1 | tr -d ' \\n' > " +
                 Quoted((path() / "Ostral.ini").string()));
  std::filesystem::remove(block);
  ASSERT_EQ(result.status, 0) << result.output;
  ASSERT_EQ(ReadTextFile(path() / "Ostral.ini").size(), 512u);
}

std::vector<uint8_t> AgentFolder::CertDigest() const {
  const std::optional<ByteBuffer> cert = ByteBuffer::ReadFile(path() / "resources" / "localhost-cert.der");
  if (!cert)
    return {};
  const Sha256Digest digest = cert->Sha256Of();
  return {digest.begin(), digest.end()};
}

CallCenterTest::CallCenterTest() : log_(logRoot_.path() / "Ostral", "Basic") {
  log_.EnsureFolder();
  log_.FindLogIndex();
}

CallCenterTest::~CallCenterTest() {
  if (center_)
    center_->ReleaseAllServices();
}

CallCenter &CallCenterTest::Center() {
  if (!center_)
    center_ = std::make_unique<CallCenter>(
        log_, CallCenter::Options{agent_.path(), agent_.CertDigest(), 600, ticks_.Source(), &SystemDynamicLibraries()});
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
  if (!param1.empty())
    params.emplace("Param1", param1);
  return Center().HandleCall(params, origin);
}

void CallCenterTest::InstallAllModules() {
  for (const std::string &file : kModuleFiles)
    agent_.AddModule(file);
  agent_.SignManifest(kModuleFiles);
}

std::vector<std::string> CallCenterTest::LogLines() const {
  std::vector<std::string> lines = ReadLogLines(logRoot_.path() / "Ostral");
  for (std::string &line : lines)
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
  return lines;
}

bool CallCenterTest::Logged(const std::string &text) const { return CountLogged(text) > 0; }

size_t CallCenterTest::CountLogged(const std::string &text) const {
  const std::vector<std::string> lines = LogLines();
  return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&text](const std::string &line) {
    return line.ends_with("- " + text);
  }));
}

std::string ReplyValue(const CallReply &reply) {
  constexpr std::string_view kSuccess = "||0||";
  if (!reply.starts_with(kSuccess) || !reply.ends_with("||") || reply.size() < kSuccess.size() + 2)
    return {};
  return reply.substr(kSuccess.size(), reply.size() - kSuccess.size() - 2);
}

} // namespace ostral::test
