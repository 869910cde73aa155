#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

namespace ostral {

// Trusted roots for module signatures, relative to the agent directory; the
// system bundle serves when the file is absent.
inline constexpr char kPublisherRootsFile[] = "resources/publisher-roots.pem";
// The setting.ini section with the eight installation-specific fragments
// ("Name1" to "Name8"); read only.
inline constexpr char kPublisherNamesSection[] = "PublisherCheck";
inline constexpr int kConfiguredNameCount = 8;

// True when the file carries a valid embedded signature whose signer chains
// to a trusted root, may sign code, is issued under an accepted authority
// name and has a display name. The kind of signature follows the file's
// first bytes: Authenticode for PE images, an appended CMS signature for
// everything else. Prints the signer's "Serial Number: " line on standard
// output once the signature holds. Nothing is logged; every failure is false.
bool CheckPublisher(const std::filesystem::path &file, const std::filesystem::path &agentDir);

// The same decision over a module image already in memory.
bool CheckPublisherBytes(std::span<const uint8_t> file, const std::filesystem::path &agentDir);

// The same decision over bytes already in memory and a loaded root store.
bool VerifyPublisherSignature(std::span<const uint8_t> file, X509_STORE *roots);

// The file-name fragments that select which libraries get the check: the
// five module names, then the configured ones (empty values are skipped).
std::vector<std::string> PublisherCheckedNames(const std::filesystem::path &agentDir);

// Windows' simple display name: the first common name, else organizational
// unit, else organization, else e-mail address; nullopt when none is there.
std::optional<std::string> SimpleDisplayName(const X509_NAME *name);

// The authority names a signer's issuer must contain (case-sensitive).
bool IsTrustedIssuerName(std::string_view displayName);

} // namespace ostral
