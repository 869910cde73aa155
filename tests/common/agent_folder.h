#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/test_env.h"

namespace ostral::test {

// A provisioned agent folder (certificate, key, CA, server-code key) that
// tests fill with module libraries and sign a manifest for, as a maker would
// with ostral45-manifest and the build's development private key.
class AgentFolder {
public:
  // provisionArgs go to ostral45-provision, e.g. {"--server-auth-code", CODE}.
  explicit AgentFolder(const std::vector<std::string> &provisionArgs = {});
  const std::filesystem::path &path() const { return dir_.path(); }
  // Copies a library in under the file name the loader looks for.
  void AddLibrary(const std::filesystem::path &library, const std::string &fileName) const;
  void AddFile(const std::string &fileName, const std::string &contents) const;
  // Ostral.ini for these files (names relative to the folder).
  void SignManifest(const std::vector<std::string> &files) const;
  // A correctly signed Ostral.ini that lists no file.
  void SignEmptyManifest() const;
  // SHA-256 of the installed certificate, the manifest's digest prefix.
  std::vector<uint8_t> CertDigest() const;

private:
  TempDir dir_;
};

// The development private key that opens the build's manifests; empty when
// the build embeds a release public key (tests that sign then skip).
std::string ManifestPrivateKey();

} // namespace ostral::test
