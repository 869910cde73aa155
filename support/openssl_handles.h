/*
 * Gives OpenSSL objects std::unique_ptr ownership by turning a free function into a deleter type
 * at compile time. Library functions that take one pointer and return nothing go into OpenSslFree
 * directly; the inline wrappers adapt others or settle how much is freed. Certificate stacks come
 * in two kinds, and the wrong choice leaks the certificates or frees them twice.
 */
#pragma once

#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/decoder.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace ostral {

// Owning handles for the OpenSSL objects the agent and its tools use; each
// frees its object with the library's own function and cannot be copied.
template <typename T, void (*Free)(T *)> struct OpenSslFree {
  // Free is part of the type, so a handle stores no function pointer. unique_ptr skips the call
  // for null, so a failed allocation can be wrapped first and tested afterwards.
  void operator()(T *object) const { Free(object); }
};

// Frees the whole chain, so one handle on the top BIO is enough; a second one on a lower BIO would
// free it again.
inline void FreeBio(BIO *bio) {
  BIO_free_all(bio);
}
// sk_X509_free is a macro and cannot be a template argument. The certificates keep their reference
// counts.
inline void FreeX509Stack(STACK_OF(X509) * stack) {
  sk_X509_free(stack);
}
// Drops one reference per certificate, so whoever pushes one must hand a reference over.
inline void FreeX509StackAndCerts(STACK_OF(X509) * stack) {
  sk_X509_pop_free(stack, X509_free);
}
// The library call returns an int, which does not fit the void signature OpenSslFree asks for.
inline void UnloadProvider(OSSL_PROVIDER *provider) {
  OSSL_PROVIDER_unload(provider);
}

using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO, FreeBio>>;
using BigNumberPtr = std::unique_ptr<BIGNUM, OpenSslFree<BIGNUM, BN_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using PkeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, OpenSslFree<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree<EVP_MD_CTX, EVP_MD_CTX_free>>;
using MacContextPtr = std::unique_ptr<EVP_MAC_CTX, OpenSslFree<EVP_MAC_CTX, EVP_MAC_CTX_free>>;
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslFree<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using EcdsaSignaturePtr = std::unique_ptr<ECDSA_SIG, OpenSslFree<ECDSA_SIG, ECDSA_SIG_free>>;
using EncoderContextPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, OpenSslFree<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;
using DecoderContextPtr =
    std::unique_ptr<OSSL_DECODER_CTX, OpenSslFree<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using LibraryContextPtr = std::unique_ptr<OSSL_LIB_CTX, OpenSslFree<OSSL_LIB_CTX, OSSL_LIB_CTX_free>>;
using ProviderPtr = std::unique_ptr<OSSL_PROVIDER, OpenSslFree<OSSL_PROVIDER, UnloadProvider>>;
using SslContextPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX, SSL_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;
using X509StorePtr = std::unique_ptr<X509_STORE, OpenSslFree<X509_STORE, X509_STORE_free>>;
using X509StoreContextPtr = std::unique_ptr<X509_STORE_CTX, OpenSslFree<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509AlgorPtr = std::unique_ptr<X509_ALGOR, OpenSslFree<X509_ALGOR, X509_ALGOR_free>>;
using X509NamePtr = std::unique_ptr<X509_NAME, OpenSslFree<X509_NAME, X509_NAME_free>>;
using Pkcs7Ptr = std::unique_ptr<PKCS7, OpenSslFree<PKCS7, PKCS7_free>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, OpenSslFree<CMS_ContentInfo, CMS_ContentInfo_free>>;
// A stack whose certificates belong to someone else (signer lists).
using X509ViewStackPtr = std::unique_ptr<STACK_OF(X509), OpenSslFree<STACK_OF(X509), FreeX509Stack>>;
// A stack that owns its certificates.
using X509StackPtr = std::unique_ptr<STACK_OF(X509), OpenSslFree<STACK_OF(X509), FreeX509StackAndCerts>>;

} // namespace ostral
