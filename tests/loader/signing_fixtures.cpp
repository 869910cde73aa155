/*
 * Makes the keys, certificates and signed files for the loader tests by running openssl,
 * osslsigncode and a MinGW compiler in a temporary folder. The constructor creates the roots, then
 * the intermediate, then the signers, because issuing a certificate needs the issuer's files.
 * After that, the signing methods look up a Signer in kSigners, find its files by name and return
 * the signed bytes. Their working files get numbered names, so one call does not overwrite those
 * of another.
 */
#include "tests/loader/signing_fixtures.h"

#include <atomic>

#include "loader/appended_signature.h"
#include "tests/loader/loader_test_util.h"

namespace ostral::test {
namespace {

namespace fs = std::filesystem;

// Each section is chosen by name through SignerRow::extensions. [codesign] and [server] differ in
// extendedKeyUsage, which is what the case of a signer not meant for code signing depends on; [ca]
// allows the intermediate to issue certificates.
constexpr char kExtensions[] = "[codesign]\n"
                               "basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature\n"
                               "extendedKeyUsage=codeSigning\n"
                               "[server]\n"
                               "basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n"
                               "[ca]\n"
                               "basicConstraints=critical,CA:TRUE\n"
                               "keyUsage=critical,keyCertSign\n";

constexpr char kPeSource[] = "__declspec(dllexport) int GetVersion(void) { return 1; }\n";

// The name is the base of the files name.key, name.csr and name.pem, and issuer is the base name
// of the certificate that signs this one.
struct SignerRow {
  Signer signer;
  const char *name;
  const char *issuer;
  const char *extensions;
  const char *serial;
};
// Each refused signer fails for its own reason. The foreign root is installed but its name is not
// accepted, the forged root has an accepted name but is not installed, and the server certificate
// has a good root but the wrong key usage.
constexpr SignerRow kSigners[] = {
    {Signer::kTrusted, "trusted", "trusted-root", "codesign", kTrustedSerial},
    {Signer::kForeign, "foreign", "foreign-root", "codesign", "0x2001"},
    {Signer::kForged, "forged", "forged-root", "codesign", "0x2002"},
    {Signer::kServerOnly, "server", "trusted-root", "server", "0x2003"},
    {Signer::kViaIntermediate, "intermediate-leaf", "intermediate", "codesign", "0x2004"},
};
// Issued by the trusted root; the bundle does not hold it, the signature does.
constexpr SignerRow kIntermediate{Signer::kViaIntermediate, "intermediate", "trusted-root", "ca", "0x3001"};
// Contains "GlobalSign", which is an accepted fragment, so a leaf issued under this name has an
// accepted issuer.
constexpr char kIntermediateSubject[] = "/O=Ostral Test/CN=GlobalSign Test Code Signing CA";

// kIntermediate is not in the table, so kViaIntermediate finds the leaf that signs and not its
// issuer.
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

// The -nodes option leaves the key unencrypted, so the later commands can use it without asking
// for a passphrase.
void MakeRoot(const fs::path &dir, const RootRow &root) {
  MustRun("openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj " + Quote(root.subject) + " -keyout " +
          Quote(dir / (std::string(root.name) + ".key")) + " -out " +
          Quote(dir / (std::string(root.name) + ".pem")));
}

void MakeIssued(const fs::path &dir, const SignerRow &row, const std::string &subject) {
  const std::string base = (dir / row.name).string();
  MustRun("openssl req -new -newkey rsa:2048 -nodes -subj " + Quote(subject) + " -keyout " +
          Quote(base + ".key") + " -out " + Quote(base + ".csr"));
  const std::string issuer = (dir / row.issuer).string();
  MustRun("openssl x509 -req -days 30 -in " + Quote(base + ".csr") + " -CA " + Quote(issuer + ".pem") +
          " -CAkey " + Quote(issuer + ".key") + " -set_serial " + row.serial + " -extfile " +
          Quote(dir / "extensions.cnf") + " -extensions " + row.extensions + " -out " + Quote(base + ".pem"));
}

} // namespace

const SigningFixtures &SigningFixtures::Get() {
  // Initialised on the first call and thread-safe by the rules of the language, so the slow key
  // generation runs once per process.
  static const SigningFixtures fixtures;
  return fixtures;
}

SigningFixtures::SigningFixtures() {
  const fs::path dir = dir_.path();
  WriteTextFile(dir / "extensions.cnf", kExtensions);
  for (const RootRow &root : kRoots)
    MakeRoot(dir, root);
  // Must come after the roots, since trusted-root issues it, and before the signers, since
  // intermediate-leaf is issued by it.
  MakeIssued(dir, kIntermediate, kIntermediateSubject);
  for (const SignerRow &row : kSigners)
    MakeIssued(dir, row, "/O=Ostral Test/CN=Ostral Test Publisher " + std::string(row.name));
  // The forged root is left out, so its chain has no trusted end. The intermediate is left out too
  // and has to come with the signature.
  WriteTextFile(dir / "roots.pem",
                ReadTextFile(dir / "trusted-root.pem") + ReadTextFile(dir / "foreign-root.pem"));
  WriteTextFile(dir / "module.c", kPeSource);
  MustRun("x86_64-w64-mingw32-gcc -shared -s -o " + Quote(dir / "module.dll") + " " +
          Quote(dir / "module.c"));
  unsignedPe_ = ReadBytes(dir / "module.dll");
  unsignedElf_ = ReadBytes(LOADER_TEST_MODULE);
}

// Can be called again on the same folder: an existing directory is accepted and an existing bundle
// is overwritten.
void SigningFixtures::InstallRoots(const fs::path &agentDir) const {
  fs::create_directories(agentDir / "resources");
  fs::copy_file(dir_.path() / "roots.pem", agentDir / "resources" / "publisher-roots.pem",
                fs::copy_options::overwrite_existing);
}

fs::path SigningFixtures::Scratch(const std::string &name) const {
  // Shared by all calls and atomic, so concurrent callers also get different paths, such as
  // "1-signed.dll" and "2-chain.pem".
  static std::atomic<int> counter{0};
  return dir_.path() / (std::to_string(++counter) + "-" + name);
}

std::string SigningFixtures::LeafOf(Signer signer) const {
  return (dir_.path() / (std::string(RowOf(signer).name) + ".pem")).string();
}

// The certificates a signature carries beside the signer's own.
std::string SigningFixtures::ExtraCertificatesOf(Signer signer) const {
  // The forged signature brings its own root along, so the chain can be built and only the lack of
  // trust refuses it.
  if (signer == Signer::kForged)
    return (dir_.path() / "forged-root.pem").string();
  if (signer == Signer::kViaIntermediate)
    return (dir_.path() / "intermediate.pem").string();
  return {};
}

// osslsigncode is given a single -certs file, so the signer's certificate and any extra ones are
// joined here, signer first. SignCms passes the extra ones separately through -certfile.
std::string SigningFixtures::ChainOf(Signer signer) const {
  const std::string extra = ExtraCertificatesOf(signer);
  if (extra.empty())
    return LeafOf(signer);
  const fs::path chain = Scratch("chain.pem");
  WriteTextFile(chain, ReadTextFile(LeafOf(signer)) + ReadTextFile(extra));
  return chain.string();
}

std::string SigningFixtures::KeyOf(Signer signer) const {
  return (dir_.path() / (std::string(RowOf(signer).name) + ".key")).string();
}

std::vector<uint8_t> SigningFixtures::SignPe(Signer signer, const std::string &digest) const {
  const fs::path out = Scratch("signed.dll");
  MustRun("osslsigncode sign -certs " + Quote(ChainOf(signer)) + " -key " + Quote(KeyOf(signer)) + " -h " +
          digest + " -n 'Ostral test module' -in " + Quote(dir_.path() / "module.dll") + " -out " +
          Quote(out));
  return ReadBytes(out);
}

std::vector<uint8_t> SigningFixtures::SignCms(const std::vector<uint8_t> &content, Signer signer,
                                              const std::string &options) const {
  const fs::path in = Scratch("content.bin");
  const fs::path out = Scratch("signature.der");
  WriteBytes(in, content);
  const std::string extraFile = ExtraCertificatesOf(signer);
  const std::string extra = extraFile.empty() ? std::string() : " -certfile " + Quote(extraFile);
  // Without -binary openssl would convert line endings and sign other bytes than those given. The
  // options are inserted unquoted, as flags such as -noattr or -nodetach.
  MustRun("openssl cms -sign -binary -outform DER " + options + " -in " + Quote(in) + " -signer " +
          Quote(LeafOf(signer)) + " -inkey " + Quote(KeyOf(signer)) + extra + " -out " + Quote(out));
  return ReadBytes(out);
}

std::vector<uint8_t> SigningFixtures::SignElf(Signer signer) const {
  return AppendSignature(unsignedElf_, SignCms(unsignedElf_, signer));
}

// Lays out the file as content, CMS, description and marker, so that it can be read from the end:
// the marker shows that a signature exists, and the description before it tells how long the CMS
// is.
std::vector<uint8_t> AppendSignature(std::vector<uint8_t> content, const std::vector<uint8_t> &cms) {
  content.insert(content.end(), cms.begin(), cms.end());
  std::vector<uint8_t> description(kSignatureDescriptionSize, 0);
  description[2] = kSignatureIdPkcs7;
  const auto length = static_cast<uint32_t>(cms.size());
  // Writes the length with the highest byte first. For a CMS of 1500 bytes (0x5DC), bytes 8 to 11
  // become 00 00 05 DC.
  for (size_t i = 0; i < 4; ++i)
    description[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  content.insert(content.end(), description.begin(), description.end());
  content.insert(content.end(), kAppendedSignatureMarker.begin(), kAppendedSignatureMarker.end());
  return content;
}

// Reads the little-endian offset of the NT headers at 0x3C, then skips the 4-byte signature, the
// 20-byte file header and 64 bytes of the optional header. With the headers at 0x80 the result is
// 0xD8. The input has to be a PE of at least 64 bytes, as the reads are not bounds-checked.
size_t PeChecksumOffset(const std::vector<uint8_t> &pe) {
  const size_t nt = pe[0x3C] | (pe[0x3D] << 8) | (pe[0x3E] << 16) | (static_cast<size_t>(pe[0x3F]) << 24);
  return nt + 4 + 20 + 64;
}

} // namespace ostral::test
