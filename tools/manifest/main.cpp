// ostral45-manifest: makes and checks the signed module list "Ostral.ini" of
// an installation (the maker's side of the module check).

#include <cstdio>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "loader/manifest_public_key.h"
#include "loader/module_manifest.h"
#include "loader/raw_rsa.h"
#include "support/atomic_file.h"
#include "support/byte_buffer.h"

namespace {

using ostral::ManifestRecord;
using ostral::ModuleFileStatus;
namespace fs = std::filesystem;

constexpr char kUsage[] = "usage: ostral45-manifest --key PRIVATE.pem --agent-dir DIR FILE...\n"
                          "       ostral45-manifest --check [--key PRIVATE.pem] --agent-dir DIR [FILE...]\n"
                          "FILE names are relative to DIR. The first form writes DIR/Ostral.ini for the\n"
                          "files; --check reports every file that does not verify against it.\n";
// Relative to the agent directory. DigestPrefix hashes this file.
constexpr char kCertificateFile[] = "resources/localhost-cert.der";
// The manifest is public: the agent only reads it.
constexpr mode_t kManifestMode = 0644;

// The exit status for files that do not verify as well as for errors while reading or writing.
// Wrong arguments give kBadUsage, so a script can tell the two apart.
constexpr int kFailed = 1;
constexpr int kBadUsage = 2;

// With check set, keyFile and files may both be empty. Without it ParseArguments insists on both.
struct Options {
  fs::path keyFile;
  fs::path agentDir;
  bool check = false;
  std::vector<std::string> files;
};

struct StatusText {
  ModuleFileStatus status;
  const char *text;
};
constexpr StatusText kStatusTexts[] = {
    {ModuleFileStatus::kVerified, "verifies"},
    {ModuleFileStatus::kNoDigest, "has no valid digest in the manifest"},
    {ModuleFileStatus::kUnreadable, "is missing or unreadable"},
    {ModuleFileStatus::kSizeDiffers, "has another size than listed"},
    {ModuleFileStatus::kDigestDiffers, "has another digest than listed"},
};

// The last return covers a status that has no entry in the table, so the report still prints a
// readable line.
const char *TextOf(ModuleFileStatus status) {
  for (const auto &entry : kStatusTexts) {
    if (entry.status == status)
      return entry.text;
  }
  return "fails";
}

int Fail(const std::string &message, int code = kFailed) {
  std::cerr << "ostral45-manifest: " << message << "\n";
  return code;
}

// An option that lacks its value, such as --key at the very end, fails the hasValue test, falls
// through to the "--" branch and is refused like an unknown option.
std::optional<Options> ParseArguments(int argc, char **argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--check") {
      options.check = true;
    } else if (argument == "--key" && hasValue) {
      options.keyFile = argv[++i];
    } else if (argument == "--agent-dir" && hasValue) {
      options.agentDir = argv[++i];
    } else if (argument.starts_with("--")) {
      return std::nullopt;
    } else {
      options.files.emplace_back(argument);
    }
  }
  // Checking needs just the directory, since the public key is built in and the manifest names the
  // files. Writing also needs a key to sign with and at least one file.
  const bool complete =
      !options.agentDir.empty() && (options.check || (!options.keyFile.empty() && !options.files.empty()));
  return complete ? std::optional<Options>(std::move(options)) : std::nullopt;
}

// The SHA-256 of the installation's certificate, 32 bytes. Both forms of the tool pass it on for
// the module digests, so the manifest belongs to this certificate and has to be written again when
// the certificate is replaced. An empty file is treated like a missing one.
std::optional<std::vector<uint8_t>> DigestPrefix(const fs::path &agentDir) {
  const auto certificate = ostral::ByteBuffer::ReadFile(agentDir / kCertificateFile);
  if (!certificate || certificate->empty())
    return std::nullopt;
  const auto digest = certificate->Sha256Of();
  return std::vector<uint8_t>(digest.begin(), digest.end());
}

// The name as the manifest holds it: relative to the agent directory, with
// nothing that would read back differently.
std::optional<std::string> ManifestName(const fs::path &agentDir, const std::string &file) {
  const fs::path path(file);
  // Works on the text of the path. With the directory /opt/agent, both /opt/agent/lib/a.so and
  // ./lib/a.so become lib/a.so, while ../a.so keeps its ".." and is refused below.
  const fs::path relative = path.is_absolute()
                                ? path.lexically_relative(fs::absolute(agentDir).lexically_normal())
                                : path.lexically_normal();
  const std::string name = relative.generic_string();
  // The test for an empty name comes first because the later ones look at the first path element
  // and at the first and last character. An equals sign, a line break or a blank at either end
  // would not survive a line-based name=value text.
  const bool representable = !name.empty() && *relative.begin() != ".." &&
                             name.find_first_of("=\r\n") == std::string::npos && name.front() != ' ' &&
                             name.back() != ' ' && name.front() != '\t' && name.back() != '\t';
  return representable ? std::optional<std::string>(name) : std::nullopt;
}

// Does everything that can fail on bad input before it touches the target. The first file that
// cannot be named or read ends the run, and an existing manifest stays as it was.
int WriteManifest(const Options &options, const std::vector<uint8_t> &prefix) {
  const ostral::PkeyPtr key = ostral::ReadPrivateKeyFile(options.keyFile);
  if (!key)
    return Fail("cannot read an RSA private key from " + options.keyFile.string());
  std::string text;
  std::set<std::string> seen;
  for (const std::string &file : options.files) {
    const auto name = ManifestName(options.agentDir, file);
    if (!name)
      return Fail(file + ": not a file name inside " + options.agentDir.string() +
                  " that the manifest can hold");
    // Compares the normalised names, so a.so and ./a.so count as the same file.
    if (!seen.insert(*name).second)
      return Fail(*name + ": named twice");
    ManifestRecord record{*name, {}, 0};
    // Fills record.size as well as returning the digest, so both describe the same reading of the
    // file.
    const auto digest = ostral::DigestModuleFile(options.agentDir / *name, prefix, record.size);
    if (!digest)
      return Fail(*name + ": cannot read " + (options.agentDir / *name).string());
    record.digest = *digest;
    text += ostral::FormatManifestLine(record);
  }
  std::string error;
  const auto sealed = ostral::SealManifest(text, key.get(), error);
  if (!sealed)
    return Fail(error);
  // Opens the sealed text again with the public half, as a reader would, before it replaces a
  // manifest that may still work.
  if (ostral::OpenManifest(*sealed, ostral::PublicKeyPem(key.get())) != text)
    return Fail("the sealed manifest does not open again with the key's public half");
  const fs::path target = options.agentDir / ostral::kManifestFileName;
  // Written atomically, so an agent that starts at this moment finds the old list or the new one,
  // but no half of either.
  if (!ostral::WriteFileAtomically(target, *sealed, kManifestMode))
    return Fail("cannot write " + target.string());
  const ostral::PkeyPtr builtIn = ostral::ReadPublicKeyPem(ostral::kManifestPublicKeyPem);
  // EVP_PKEY_eq returns 1 for equal keys and 0 or a negative number otherwise, hence the
  // comparison with 1. A different key gives a note and not a failure: the manifest is already
  // written and the tool still returns 0.
  if (!builtIn || EVP_PKEY_eq(key.get(), builtIn.get()) != 1)
    std::cerr << "ostral45-manifest: note: this key is not the one built into this program's agent\n";
  std::cout << "wrote " << target.string() << " (" << options.files.size() << " files)\n";
  return 0;
}

// Opens the manifest with the built-in public key or, when --key is given, with the public half of
// that private key. It then goes through all records and counts failures instead of stopping at
// the first, so one run shows each file that needs attention.
int CheckManifest(const Options &options, const std::vector<uint8_t> &prefix) {
  std::string publicPem = ostral::kManifestPublicKeyPem;
  if (!options.keyFile.empty()) {
    const ostral::PkeyPtr key = ostral::ReadPrivateKeyFile(options.keyFile);
    if (!key)
      return Fail("cannot read an RSA private key from " + options.keyFile.string());
    publicPem = ostral::PublicKeyPem(key.get());
  }
  ostral::ModuleManifest manifest(prefix, publicPem);
  const fs::path path = options.agentDir / ostral::kManifestFileName;
  if (!manifest.LoadManifest(path))
    return Fail(path.string() + " cannot be read or does not open with the key");
  // An empty list would otherwise pass with "0 files verify".
  if (manifest.records().empty())
    return Fail(path.string() + " lists no files");
  int failures = 0;
  std::set<std::string> listed;
  for (const ManifestRecord &record : manifest.records()) {
    listed.insert(record.name);
    const ModuleFileStatus status = manifest.CheckModuleFile(record);
    if (status != ModuleFileStatus::kVerified) {
      std::cout << record.name << ": " << TextOf(status) << "\n";
      ++failures;
    }
  }
  for (const std::string &file : options.files) {
    const auto name = ManifestName(options.agentDir, file);
    // Names go through ManifestName so that they are spelled as in the manifest. One that it
    // refuses cannot be in the list and is reported the same way.
    if (!name || listed.count(*name) == 0) {
      std::cout << file << ": is not listed\n";
      ++failures;
    }
  }
  if (failures > 0)
    return kFailed;
  std::cout << manifest.records().size() << " files verify\n";
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  const auto options = ParseArguments(argc, argv);
  if (!options) {
    std::cerr << kUsage;
    return kBadUsage;
  }
  // Needed by both forms, so a directory without a certificate is reported here, before a key or a
  // manifest is read.
  const auto prefix = DigestPrefix(options->agentDir);
  if (!prefix)
    return Fail("cannot read " + (options->agentDir / kCertificateFile).string() +
                " (the installation's certificate; run ostral45-provision first)");
  return options->check ? CheckManifest(*options, *prefix) : WriteManifest(*options, *prefix);
}
