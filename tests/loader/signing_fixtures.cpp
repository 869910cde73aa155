#include "tests/loader/signing_fixtures.h"

#include <atomic>

#include "loader/appended_signature.h"
#include "tests/loader/loader_test_util.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;

constexpr char kExtensions[] = "[codesign]\n"
                               "basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=codeSigning\n"
                               "[server]\n"
                               "basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n";

constexpr char kPeSource[] = "__declspec(dllexport) int GetVersion(void) { return 1; }\n";

struct SignerRow {
  Signer signer;
  const char *name;
  const char *root;
  const char *extensions;
  const char *serial;
};
constexpr SignerRow kSigners[] = {
    {Signer::kTrusted, "trusted", "trusted-root", "codesign", kTrustedSerial},
    {Signer::kForeign, "foreign", "foreign-root", "codesign", "0x2001"},
    {Signer::kForged, "forged", "forged-root", "codesign", "0x2002"},
    {Signer::kServerOnly, "server", "trusted-root", "server", "0x2003"},
};

const SignerRow &RowOf(Signer signer) {
  for (const SignerRow &row : kSigners) {
    if (row.signer == signer)
      return row;
  }
  return kSigners[0];
}

struct RootRow {
  const char *name;
  const char *subject;
};
// The forged root takes the real authority's name in a single command.
constexpr RootRow kRoots[] = {
    {"trusted-root", "/O=Ostral Test/CN=DigiCert Global Root G2 Test Lab"},
    {"foreign-root", "/O=Ostral Test/CN=Ostral Test Foreign Root"},
    {"forged-root", "/CN=DigiCert Global Root G2"},
};

void MakeRoot(const fs::path &dir, const RootRow &root) {
  MustRun("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj " + Quote(root.subject) + " -keyout " +
          Quote(dir / (std::string(root.name) + ".key")) + " -out " +
          Quote(dir / (std::string(root.name) + ".pem")));
}

void MakeLeaf(const fs::path &dir, const SignerRow &row) {
  const std::string base = (dir / row.name).string();
  MustRun("openssl req -new -newkey rsa:2048 -nodes -subj " +
          Quote("/O=Ostral Test/CN=Ostral Test Publisher " + std::string(row.name)) + " -keyout " +
          Quote(base + ".key") + " -out " + Quote(base + ".csr"));
  const std::string root = (dir / row.root).string();
  MustRun("openssl x509 -req -days 30 -in " + Quote(base + ".csr") + " -CA " + Quote(root + ".pem") +
          " -CAkey " + Quote(root + ".key") + " -set_serial " + row.serial + " -extfile " +
          Quote(dir / "extensions.cnf") + " -extensions " + row.extensions + " -out " + Quote(base + ".pem"));
}

} // namespace

const SigningFixtures &SigningFixtures::Get() {
  static const SigningFixtures fixtures;
  return fixtures;
}

SigningFixtures::SigningFixtures() {
  const fs::path dir = dir_.path();
  WriteTextFile(dir / "extensions.cnf", kExtensions);
  for (const RootRow &root : kRoots)
    MakeRoot(dir, root);
  for (const SignerRow &row : kSigners)
    MakeLeaf(dir, row);
  WriteTextFile(dir / "roots.pem",
                ReadTextFile(dir / "trusted-root.pem") + ReadTextFile(dir / "foreign-root.pem"));
  WriteTextFile(dir / "module.c", kPeSource);
  MustRun("x86_64-w64-mingw32-gcc -shared -s -o " + Quote(dir / "module.dll") + " " +
          Quote(dir / "module.c"));
  unsignedPe_ = ReadBytes(dir / "module.dll");
  unsignedElf_ = ReadBytes(LOADER_TEST_MODULE);
}

void SigningFixtures::InstallRoots(const fs::path &agentDir) const {
  fs::create_directories(agentDir / "resources");
  fs::copy_file(dir_.path() / "roots.pem", agentDir / "resources" / "publisher-roots.pem",
                fs::copy_options::overwrite_existing);
}

fs::path SigningFixtures::Scratch(const std::string &name) const {
  static std::atomic<int> counter{0};
  return dir_.path() / (std::to_string(++counter) + "-" + name);
}

std::string SigningFixtures::CertificatesOf(Signer signer) const {
  const fs::path leaf = dir_.path() / (std::string(RowOf(signer).name) + ".pem");
  if (signer != Signer::kForged)
    return leaf.string();
  const fs::path chain = Scratch("forged-chain.pem");
  WriteTextFile(chain, ReadTextFile(leaf) + ReadTextFile(dir_.path() / "forged-root.pem"));
  return chain.string();
}

std::string SigningFixtures::KeyOf(Signer signer) const {
  return (dir_.path() / (std::string(RowOf(signer).name) + ".key")).string();
}

std::vector<uint8_t> SigningFixtures::SignPe(Signer signer, const std::string &digest) const {
  const fs::path out = Scratch("signed.dll");
  MustRun("osslsigncode sign -certs " + Quote(CertificatesOf(signer)) + " -key " + Quote(KeyOf(signer)) +
          " -h " + digest + " -n 'Ostral test module' -in " + Quote(dir_.path() / "module.dll") + " -out " +
          Quote(out));
  return ReadBytes(out);
}

std::vector<uint8_t> SigningFixtures::SignCms(const std::vector<uint8_t> &content, Signer signer,
                                              bool detached) const {
  const fs::path in = Scratch("content.bin");
  const fs::path out = Scratch("signature.der");
  WriteBytes(in, content);
  const fs::path leaf = dir_.path() / (std::string(RowOf(signer).name) + ".pem");
  const std::string extra =
      signer == Signer::kForged ? " -certfile " + Quote(dir_.path() / "forged-root.pem") : std::string();
  MustRun("openssl cms -sign -binary -outform DER" + std::string(detached ? "" : " -nodetach") + " -in " +
          Quote(in) + " -signer " + Quote(leaf) + " -inkey " + Quote(KeyOf(signer)) + extra + " -out " +
          Quote(out));
  return ReadBytes(out);
}

std::vector<uint8_t> SigningFixtures::SignElf(Signer signer) const {
  return AppendSignature(unsignedElf_, SignCms(unsignedElf_, signer));
}

std::vector<uint8_t> AppendSignature(std::vector<uint8_t> content, const std::vector<uint8_t> &cms) {
  content.insert(content.end(), cms.begin(), cms.end());
  std::vector<uint8_t> description(kSignatureDescriptionSize, 0);
  description[2] = kSignatureIdPkcs7;
  const auto length = static_cast<uint32_t>(cms.size());
  for (size_t i = 0; i < 4; ++i)
    description[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  content.insert(content.end(), description.begin(), description.end());
  content.insert(content.end(), kAppendedSignatureMarker.begin(), kAppendedSignatureMarker.end());
  return content;
}

size_t PeChecksumOffset(const std::vector<uint8_t> &pe) {
  const size_t nt = pe[0x3C] | (pe[0x3D] << 8) | (pe[0x3E] << 16) | (static_cast<size_t>(pe[0x3F]) << 24);
  return nt + 4 + 20 + 64;
}

} // namespace ostral::test
