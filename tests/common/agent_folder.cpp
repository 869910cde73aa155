/*
 * Gives tests a temporary agent folder that is provisioned on construction, then filled with
 * libraries and files, and finally sealed with a signed manifest. Provisioning and signing go
 * through helper tools, so paths are shell-quoted before they enter a command.
 */
#include "tests/common/agent_folder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/byte_buffer.h"

namespace ostral::test {
namespace {

std::string Quoted(const std::string &text) {
  return ShellQuoted(text);
}

} // namespace

std::string ManifestPrivateKey() {
  return OSTRAL45_MANIFEST_PRIVATE_KEY;
}

AgentFolder::AgentFolder(const std::vector<std::string> &provisionArgs) {
  ProvisionAgentDir(path(), provisionArgs);
}

void AgentFolder::AddLibrary(const std::filesystem::path &library, const std::string &fileName) const {
  std::filesystem::copy_file(library, path() / fileName, std::filesystem::copy_options::overwrite_existing);
}

void AgentFolder::AddFile(const std::string &fileName, const std::string &contents) const {
  WriteTextFile(path() / fileName, contents);
}

void AgentFolder::SignManifest(const std::vector<std::string> &files) const {
  std::string command = Quoted(std::string(OSTRAL45_BIN_DIR) + "/ostral45-manifest") + " --key " +
                        Quoted(ManifestPrivateKey()) + " --agent-dir " + Quoted(path().string());
  for (const std::string &file : files)
    command.append(" ").append(Quoted(file));
  const CommandResult result = RunCommand(command);
  // A failed ASSERT leaves just this function; the calling test runs on with the failure recorded.
  ASSERT_EQ(result.status, 0) << result.output;
}

void AgentFolder::SignEmptyManifest() const {
  // One block of manifest text without a single "name = value" line, sealed
  // with the raw private-key operation as the maker's tool does.
  const std::filesystem::path block = path() / "empty-manifest.bin";
  {
    // The inner scope closes the stream, so the block is complete on disk before openssl reads it.
    // A raw private-key operation needs input as long as the key, 256 bytes: 12 of text and 244
    // zeros.
    std::ofstream out(block, std::ios::binary);
    const std::string text = "# no files\r\n";
    out << text << std::string(256 - text.size(), '\0');
  }
  const CommandResult result = RunCommand(
      "openssl rsautl -sign -raw -inkey " + Quoted(ManifestPrivateKey()) + " -in " + Quoted(block.string()) +
      " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n' > " + Quoted((path() / "Ostral.ini").string()));
  std::filesystem::remove(block);
  ASSERT_EQ(result.status, 0) << result.output;
  // A pipeline reports the status of its last command, here tr, so a failed openssl shows up in
  // this check. 256 bytes give 512 hex digits.
  ASSERT_EQ(ReadTextFile(path() / "Ostral.ini").size(), 512u);
}

std::vector<uint8_t> AgentFolder::CertDigest() const {
  const std::optional<ByteBuffer> cert = ByteBuffer::ReadFile(path() / "resources" / "localhost-cert.der");
  if (!cert)
    return {};
  const Sha256Digest digest = cert->Sha256Of();
  return {digest.begin(), digest.end()};
}

} // namespace ostral::test
