#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>

#include "platform/key_store.h"
#include "platform/key_store_openssl.h"
#include "support/atomic_file.h"

namespace ostral {

bool IsValidKeyName(std::string_view name) {
  if (name.empty() || name.size() > kMaxKeyNameLength || name == "." || name == "..")
    return false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-')
      return false;
  }
  return true;
}

namespace keystore {
namespace {

std::string SystemFailure(std::string_view what, const std::filesystem::path &path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

} // namespace

std::string OpenSslFailure(std::string_view what) {
  std::string text(what);
  const unsigned long error = ERR_get_error();
  if (error != 0) {
    char reason[256];
    ERR_error_string_n(error, reason, sizeof reason);
    text += ": ";
    text += reason;
  }
  ERR_clear_error();
  return text;
}

KeyOutcome Failure(std::string why) {
  return {KeyStatus::Failed, std::move(why)};
}

KeyOutcome InvalidName(std::string_view name) {
  return {KeyStatus::NotFound, "key name refused (" + std::to_string(name.size()) + " bytes)"};
}

KeyFileStore::KeyFileStore(std::filesystem::path folder, std::string extension)
    : KeyStore(std::move(folder)), extension_(std::move(extension)) {}

std::filesystem::path KeyFileStore::PathOf(std::string_view name) const {
  return folder() / (std::string(name) + extension_);
}

KeyOutcome KeyFileStore::Exists(std::string_view name) {
  if (!IsValidKeyName(name))
    return InvalidName(name);
  struct stat info {};
  const std::filesystem::path path = PathOf(name);
  if (::stat(path.c_str(), &info) == 0)
    return S_ISREG(info.st_mode) ? KeyOutcome{KeyStatus::Ok, {}} : Failure(path.string() + " is not a file");
  if (errno == ENOENT || errno == ENOTDIR)
    return {KeyStatus::NotFound, "no key file " + path.string()};
  return Failure(SystemFailure("cannot look at", path, errno));
}

KeyOutcome KeyFileStore::Delete(std::string_view name) {
  if (!IsValidKeyName(name))
    return InvalidName(name);
  const std::filesystem::path path = PathOf(name);
  if (::unlink(path.c_str()) != 0)
    return {errno == ENOENT ? KeyStatus::NotFound : KeyStatus::Failed,
            SystemFailure("cannot delete", path, errno)};
  SyncFolder(folder());
  return {KeyStatus::Ok, {}};
}

KeyOutcome KeyFileStore::PrepareFolder() const {
  std::error_code error;
  const bool created = std::filesystem::create_directories(folder(), error);
  if (error)
    return Failure("cannot create key folder " + folder().string() + ": " + error.message());
  // A key folder made here is private; an existing one keeps the mode its
  // installation gave it.
  if (created)
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all, error);
  if (::access(folder().c_str(), W_OK | X_OK) != 0)
    return Failure(SystemFailure("cannot write to key folder", folder(), errno));
  return {KeyStatus::Ok, {}};
}

KeyOutcome KeyFileStore::WriteAtomically(std::string_view name, std::string_view contents) const {
  if (!IsValidKeyName(name))
    return InvalidName(name);
  std::string why;
  if (!WriteFileAtomically(PathOf(name), contents, 0600, &why))
    return Failure(std::move(why));
  return {KeyStatus::Ok, {}};
}

KeyResult<std::string> KeyFileStore::ReadKeyFile(std::string_view name) const {
  if (!IsValidKeyName(name)) {
    const KeyOutcome refused = InvalidName(name);
    return {refused.status, {}, refused.why};
  }
  const std::filesystem::path path = PathOf(name);
  // Not blocking: a pipe under a key's name would otherwise wait for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0)
    return {errno == ENOENT ? KeyStatus::NotFound : KeyStatus::Failed,
            {},
            SystemFailure("cannot open", path, errno)};
  // The store's folder is shared by every account, so a key file anyone
  // else made (and left readable) would sign as theirs, not as this user's.
  struct stat info {};
  const bool looked = ::fstat(fd, &info) == 0;
  if (!looked || info.st_uid != ::geteuid() || !S_ISREG(info.st_mode)) {
    const std::string why = !looked                      ? SystemFailure("cannot look at", path, errno)
                            : info.st_uid != ::geteuid() ? path.string() + " belongs to another account"
                                                         : path.string() + " is not a file";
    ::close(fd);
    return {KeyStatus::Failed, {}, why};
  }
  std::string contents;
  char chunk[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
    if (got > 0)
      contents.append(chunk, static_cast<size_t>(got));
  }
  const int readError = errno;
  ::close(fd);
  if (got < 0)
    return {KeyStatus::Failed, {}, SystemFailure("cannot read", path, readError)};
  return {KeyStatus::Ok, std::move(contents), {}};
}

KeyResult<EcPublicPoint> PublicPointOf(EVP_PKEY *key) {
  unsigned char encoded[1 + 64];
  size_t size = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded, &size) != 1)
    return {KeyStatus::Failed, {}, OpenSslFailure("cannot read the public key")};
  if (size != sizeof encoded || encoded[0] != POINT_CONVERSION_UNCOMPRESSED)
    return {KeyStatus::Failed, {}, "the public key is not an uncompressed P-256 point"};
  KeyResult<EcPublicPoint> result{KeyStatus::Ok, {}, {}};
  std::memcpy(result.value.data(), encoded + 1, result.value.size());
  return result;
}

namespace {

bool PutNumber(const BIGNUM *number, uint8_t *out) {
  return BN_bn2binpad(number, out, 32) == 32;
}

} // namespace

KeyResult<RawEcdsaSignature> SignHashWith(EVP_PKEY *key, OSSL_LIB_CTX *context, const char *properties,
                                          const Sha256Hash &hash) {
  const PkeyContextPtr signer(EVP_PKEY_CTX_new_from_pkey(context, key, properties));
  size_t size = 0;
  if (!signer || EVP_PKEY_sign_init(signer.get()) != 1 ||
      EVP_PKEY_sign(signer.get(), nullptr, &size, hash.data(), hash.size()) != 1)
    return {KeyStatus::Failed, {}, OpenSslFailure("cannot prepare the signature")};
  std::string der(size, '\0');
  auto *out = reinterpret_cast<unsigned char *>(der.data());
  if (EVP_PKEY_sign(signer.get(), out, &size, hash.data(), hash.size()) != 1)
    return {KeyStatus::Failed, {}, OpenSslFailure("cannot sign")};
  const unsigned char *in = out;
  const EcdsaSignaturePtr parsed(d2i_ECDSA_SIG(nullptr, &in, static_cast<long>(size)));
  KeyResult<RawEcdsaSignature> result{KeyStatus::Ok, {}, {}};
  if (!parsed || !PutNumber(ECDSA_SIG_get0_r(parsed.get()), result.value.data()) ||
      !PutNumber(ECDSA_SIG_get0_s(parsed.get()), result.value.data() + 32))
    return {KeyStatus::Failed, {}, OpenSslFailure("the signature is not a P-256 ECDSA signature")};
  return result;
}

} // namespace keystore
} // namespace ostral
