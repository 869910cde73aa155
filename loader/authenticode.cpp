#include "loader/authenticode.h"

#include <algorithm>
#include <array>

#include <openssl/objects.h>

#include "loader/der_reader.h"
#include "support/openssl_handles.h"

namespace ostral {
namespace {

constexpr size_t kDosHeaderSize = 0x40;
constexpr size_t kNewHeaderPointer = 0x3C;
constexpr size_t kCoffHeaderSize = 20;
constexpr size_t kOptionalHeaderSizeField = 16; // within the COFF header
constexpr size_t kChecksumField = 64;           // within the optional header
constexpr size_t kCertificateDirectory = 4;
constexpr size_t kDirectoryEntrySize = 8;
constexpr size_t kCertificateHeaderSize = 8;
constexpr uint16_t kCertificateRevision = 0x0200;
constexpr uint16_t kPkcsSignedData = 0x0002;

struct OptionalHeaderForm {
  uint16_t magic;
  size_t directoryCountField;
  size_t directories;
};
constexpr std::array kOptionalHeaderForms{
    OptionalHeaderForm{0x10B, 92, 96},  // PE32
    OptionalHeaderForm{0x20B, 108, 112} // PE32+
};

// 1.3.6.1.4.1.311.2.1.15, the PE image data object.
constexpr std::array<uint8_t, 12> kPeImageDataOid{0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04,
                                                  0x01, 0x82, 0x37, 0x02, 0x01, 0x0F};

constexpr std::array kImageDigests{NID_sha1, NID_sha256, NID_sha384, NID_sha512};

std::optional<uint32_t> ReadLittle(std::span<const uint8_t> bytes, size_t offset, size_t width) {
  if (offset > bytes.size() || width > bytes.size() - offset)
    return std::nullopt;
  uint32_t value = 0;
  for (size_t i = width; i > 0; --i)
    value = (value << 8) | bytes[offset + i - 1];
  return value;
}

std::optional<uint32_t> Read16(std::span<const uint8_t> bytes, size_t offset) {
  return ReadLittle(bytes, offset, 2);
}
std::optional<uint32_t> Read32(std::span<const uint8_t> bytes, size_t offset) {
  return ReadLittle(bytes, offset, 4);
}

const OptionalHeaderForm *FormOf(uint32_t magic) {
  const auto *form = std::find_if(kOptionalHeaderForms.begin(), kOptionalHeaderForms.end(),
                                  [magic](const OptionalHeaderForm &f) { return f.magic == magic; });
  return form == kOptionalHeaderForms.end() ? nullptr : form;
}

// Fills the table's place and its first entry into layout.
bool ReadCertificateTable(std::span<const uint8_t> file, PeSignatureLayout &layout) {
  const auto offset = Read32(file, layout.certificateEntryOffset);
  const auto size = Read32(file, layout.certificateEntryOffset + 4);
  if (!offset || !size || *size < kCertificateHeaderSize)
    return false;
  layout.tableOffset = *offset;
  layout.tableSize = *size;
  if (layout.tableOffset < layout.certificateEntryOffset + kDirectoryEntrySize ||
      layout.tableOffset > file.size() || layout.tableSize > file.size() - layout.tableOffset)
    return false;
  const auto table = file.subspan(layout.tableOffset, layout.tableSize);
  const auto length = Read32(table, 0);
  const auto revision = Read16(table, 4);
  const auto type = Read16(table, 6);
  if (!length || *length < kCertificateHeaderSize || *length > table.size() ||
      revision != kCertificateRevision || type != kPkcsSignedData)
    return false;
  layout.pkcs7 = table.subspan(kCertificateHeaderSize, *length - kCertificateHeaderSize);
  return true;
}

} // namespace

bool IsPeFile(std::span<const uint8_t> file) {
  return file.size() >= 2 && file[0] == 'M' && file[1] == 'Z';
}

std::optional<PeSignatureLayout> ParseAuthenticode(std::span<const uint8_t> file) {
  if (!IsPeFile(file) || file.size() < kDosHeaderSize)
    return std::nullopt;
  const auto ntOffset = Read32(file, kNewHeaderPointer);
  if (!ntOffset || *ntOffset > file.size() || file.size() - *ntOffset < 4 + kCoffHeaderSize)
    return std::nullopt;
  const size_t nt = *ntOffset;
  if (file[nt] != 'P' || file[nt + 1] != 'E' || file[nt + 2] != 0 || file[nt + 3] != 0)
    return std::nullopt;
  const auto optionalSize = Read16(file, nt + 4 + kOptionalHeaderSizeField);
  const size_t optional = nt + 4 + kCoffHeaderSize;
  const auto magic = Read16(file, optional);
  const OptionalHeaderForm *form = magic ? FormOf(*magic) : nullptr;
  if (!optionalSize || form == nullptr)
    return std::nullopt;
  const auto directoryCount = Read32(file, optional + form->directoryCountField);
  const size_t entry = form->directories + kCertificateDirectory * kDirectoryEntrySize;
  if (!directoryCount || *directoryCount <= kCertificateDirectory ||
      entry + kDirectoryEntrySize > *optionalSize)
    return std::nullopt;
  PeSignatureLayout layout;
  layout.checksumOffset = optional + kChecksumField;
  layout.certificateEntryOffset = optional + entry;
  if (!ReadCertificateTable(file, layout))
    return std::nullopt;
  return layout;
}

std::optional<SpcIndirectData> ParseSpcIndirectData(std::span<const uint8_t> der) {
  const auto outer = ReadDerElement(der, kDerSequence);
  if (!outer || outer->whole.size() != der.size())
    return std::nullopt;
  const auto data = ReadDerElement(outer->contents, kDerSequence);
  if (!data ||
      !std::ranges::equal(data->contents.first(std::min(data->contents.size(), kPeImageDataOid.size())),
                          kPeImageDataOid))
    return std::nullopt;
  const auto digestInfo = ReadDerElement(outer->contents.subspan(data->whole.size()), kDerSequence);
  if (!digestInfo)
    return std::nullopt;
  const auto algorithm = ReadDerElement(digestInfo->contents, kDerSequence);
  if (!algorithm)
    return std::nullopt;
  const auto digest = ReadDerElement(digestInfo->contents.subspan(algorithm->whole.size()), kDerOctetString);
  if (!digest)
    return std::nullopt;
  return SpcIndirectData{outer->contents, algorithm->whole, digest->contents};
}

const EVP_MD *ImageDigestAlgorithm(std::span<const uint8_t> algorithmIdentifier) {
  const unsigned char *cursor = algorithmIdentifier.data();
  X509AlgorPtr algor(d2i_X509_ALGOR(nullptr, &cursor, static_cast<long>(algorithmIdentifier.size())));
  if (!algor)
    return nullptr;
  const ASN1_OBJECT *object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algor.get());
  const int nid = OBJ_obj2nid(object);
  if (std::find(kImageDigests.begin(), kImageDigests.end(), nid) == kImageDigests.end())
    return nullptr;
  return EVP_get_digestbynid(nid);
}

std::optional<std::vector<uint8_t>> PeImageDigest(std::span<const uint8_t> file,
                                                  const PeSignatureLayout &layout, const EVP_MD *algorithm) {
  // The regions are in file order by construction of the layout; checked
  // again here because a caller may build a layout by hand.
  const std::array<std::pair<size_t, size_t>, 3> skipped{
      {{layout.checksumOffset, 4},
       {layout.certificateEntryOffset, kDirectoryEntrySize},
       {layout.tableOffset, layout.tableSize}}};
  DigestContextPtr context(EVP_MD_CTX_new());
  if (algorithm == nullptr || !context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1)
    return std::nullopt;
  size_t position = 0;
  for (const auto &[start, length] : skipped) {
    if (start < position || start > file.size() || length > file.size() - start)
      return std::nullopt;
    if (EVP_DigestUpdate(context.get(), file.data() + position, start - position) != 1)
      return std::nullopt;
    position = start + length;
  }
  if (EVP_DigestUpdate(context.get(), file.data() + position, file.size() - position) != 1)
    return std::nullopt;
  std::vector<uint8_t> digest(static_cast<size_t>(EVP_MD_get_size(algorithm)));
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &size) != 1 || size != digest.size())
    return std::nullopt;
  return digest;
}

} // namespace ostral
