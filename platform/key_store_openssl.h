#pragma once

// Pieces shared by the OpenSSL key store back ends; not part of the key
// store interface.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "platform/key_store.h"
#include "support/openssl_handles.h"

namespace ostral::keystore {

using EvpPkeyPtr = PkeyPtr;

// what, followed by the reason OpenSSL queued (the queue is emptied).
std::string OpenSslFailure(std::string_view what);

KeyOutcome Failure(std::string why);
KeyOutcome InvalidName(std::string_view name);

// A back end that keeps each key in one file "<name><extension>" of its folder.
class KeyFileStore : public KeyStore {
public:
  KeyOutcome Exists(std::string_view name) override;
  KeyOutcome Delete(std::string_view name) override;

protected:
  KeyFileStore(std::filesystem::path folder, std::string extension);

  std::filesystem::path PathOf(std::string_view name) const;
  // Creates the folder (mode 0700) when it is missing and checks that new
  // files can be made in it.
  KeyOutcome PrepareFolder() const;
  // A new file of mode 0600 beside the target, flushed to disk, then renamed
  // over it, so a key file is either whole or absent.
  KeyOutcome WriteAtomically(std::string_view name, std::string_view contents) const;
  KeyResult<std::string> ReadKeyFile(std::string_view name) const;

private:
  std::string extension_;
};

// The uncompressed public point of a P-256 key.
KeyResult<EcPublicPoint> PublicPointOf(EVP_PKEY *key);
// ECDSA over an already computed SHA-256 hash, as r then s.
KeyResult<RawEcdsaSignature> SignHashWith(EVP_PKEY *key, OSSL_LIB_CTX *context, const char *properties,
                                          const Sha256Hash &hash);

} // namespace ostral::keystore
