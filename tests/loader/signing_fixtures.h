#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/common/test_env.h"

namespace ostral::test {

// Who signs a fixture. All certificates are made with openssl at test time.
enum class Signer {
  kTrusted,         // code signing, issued by "DigiCert Global Root G2 Test Lab" (in the roots bundle)
  kForeign,         // code signing, issued by "Ostral Test Foreign Root" (in the roots bundle)
  kForged,          // code signing, issued by a self-signed "DigiCert Global Root G2" (not in the bundle)
  kServerOnly,      // TLS server only, issued by the trusted root
  kViaIntermediate, // code signing, issued by "GlobalSign Test Code Signing CA" under the trusted root
};

// The trusted leaf's serial number and the line the check prints for it.
inline constexpr char kTrustedSerial[] = "0x1234AB";
inline constexpr char kTrustedSerialLine[] = "Serial Number: 12 34 ab \n";

// Signed and unsigned module files for the publisher check, made once per
// test process: a PE library built with mingw-w64 and signed with
// osslsigncode, the ELF test module signed with `openssl cms -sign`.
class SigningFixtures {
public:
  static const SigningFixtures &Get();
  SigningFixtures(const SigningFixtures &) = delete;
  SigningFixtures &operator=(const SigningFixtures &) = delete;

  // Copies the bundle (trusted and foreign roots) to resources/publisher-roots.pem.
  void InstallRoots(const std::filesystem::path &agentDir) const;

  const std::vector<uint8_t> &UnsignedPe() const { return unsignedPe_; }
  const std::vector<uint8_t> &UnsignedElf() const { return unsignedElf_; }

  // An Authenticode signature with this image hash algorithm ("sha1", "sha256", ...).
  std::vector<uint8_t> SignPe(Signer signer, const std::string &digest = "sha256") const;
  // A detached DER CMS SignedData over content; options go to `openssl cms
  // -sign` as well (e.g. "-nodetach", "-noattr").
  std::vector<uint8_t> SignCms(const std::vector<uint8_t> &content, Signer signer,
                               const std::string &options = "") const;
  // The ELF module with a detached signature appended in the kernel-module layout.
  std::vector<uint8_t> SignElf(Signer signer) const;

private:
  SigningFixtures();
  std::filesystem::path Scratch(const std::string &name) const;
  std::string LeafOf(Signer signer) const;
  std::string ExtraCertificatesOf(Signer signer) const; // empty: none
  std::string ChainOf(Signer signer) const;             // PEM: leaf, then the extra certificates
  std::string KeyOf(Signer signer) const;

  TempDir dir_;
  std::vector<uint8_t> unsignedPe_;
  std::vector<uint8_t> unsignedElf_;
};

// content, then the CMS, the 12-byte description with the CMS length, the marker.
std::vector<uint8_t> AppendSignature(std::vector<uint8_t> content, const std::vector<uint8_t> &cms);

// Offset of the PE checksum field (the image hash leaves it out).
size_t PeChecksumOffset(const std::vector<uint8_t> &pe);

} // namespace ostral::test
