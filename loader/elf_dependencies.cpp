#include "loader/elf_dependencies.h"

#include <elf.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

namespace ostral {
namespace {

struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Dyn = Elf64_Dyn;
  static constexpr unsigned char kClass = ELFCLASS64;
};
struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Dyn = Elf32_Dyn;
  static constexpr unsigned char kClass = ELFCLASS32;
};

template <typename T> bool ReadAt(std::span<const uint8_t> image, uint64_t offset, T &value) {
  if (offset > image.size() || image.size() - offset < sizeof(T))
    return false;
  std::memcpy(&value, image.data() + offset, sizeof(T));
  return true;
}

// The entries that name a library the system loads with the module: its
// needed libraries and its filtees (auxiliary or standard filters).
struct NamedLibraryTag {
  int64_t tag;
  const char *label;
};
constexpr NamedLibraryTag kNamedLibraryTags[] = {
    {DT_NEEDED, "NEEDED"},
    {DT_AUXILIARY, "AUXILIARY"},
    {DT_FILTER, "FILTER"},
};

struct NamedLibrary {
  const char *label;
  uint64_t offset; // in the string table
};

const char *NamedLibraryLabel(int64_t tag) {
  for (const NamedLibraryTag &entry : kNamedLibraryTags)
    if (entry.tag == tag)
      return entry.label;
  return nullptr;
}

struct DynamicFacts {
  std::vector<NamedLibrary> libraries;
  std::optional<uint64_t> rpath;
  std::optional<uint64_t> runpath;
  uint64_t stringTable = 0; // address
  uint64_t stringTableSize = 0;
};

template <typename Elf> class ElfView {
public:
  explicit ElfView(std::span<const uint8_t> image) : image_(image) {}

  // false: malformed headers.
  bool ReadSegments() {
    typename Elf::Ehdr header{};
    if (!ReadAt(image_, 0, header) || header.e_phentsize != sizeof(typename Elf::Phdr))
      return false;
    for (uint64_t i = 0; i < header.e_phnum; ++i) {
      typename Elf::Phdr segment{};
      if (!ReadAt(image_, header.e_phoff + i * sizeof segment, segment))
        return false;
      if (segment.p_type == PT_LOAD)
        loads_.push_back(segment);
      else if (segment.p_type == PT_DYNAMIC) {
        dynamic_ = segment;
        hasDynamic_ = true;
      }
    }
    return true;
  }

  bool hasDynamic() const { return hasDynamic_; }

  // false: malformed dynamic section.
  bool ReadDynamic(DynamicFacts &facts) const {
    const uint64_t end = dynamic_.p_offset + dynamic_.p_filesz;
    for (uint64_t at = dynamic_.p_offset; at + sizeof(typename Elf::Dyn) <= end;
         at += sizeof(typename Elf::Dyn)) {
      typename Elf::Dyn entry{};
      if (!ReadAt(image_, at, entry))
        return false;
      const uint64_t value = entry.d_un.d_val;
      if (const char *label = NamedLibraryLabel(entry.d_tag)) {
        facts.libraries.push_back({label, value});
        continue;
      }
      switch (entry.d_tag) {
      case DT_NULL:
        return true;
      case DT_RPATH:
        facts.rpath = value;
        break;
      case DT_RUNPATH:
        facts.runpath = value;
        break;
      case DT_STRTAB:
        facts.stringTable = value;
        break;
      case DT_STRSZ:
        facts.stringTableSize = value;
        break;
      default:
        break;
      }
    }
    return false; // no DT_NULL inside the segment
  }

  // The NUL-terminated string at offset of the table at address; nullopt
  // when it lies outside the file.
  std::optional<std::string> String(const DynamicFacts &facts, uint64_t offset) const {
    if (offset >= facts.stringTableSize)
      return std::nullopt;
    const auto fileOffset = FileOffsetOf(facts.stringTable + offset);
    if (!fileOffset || *fileOffset >= image_.size())
      return std::nullopt;
    const auto *start = reinterpret_cast<const char *>(image_.data() + *fileOffset);
    const size_t room = std::min<uint64_t>(image_.size() - *fileOffset, facts.stringTableSize - offset);
    const size_t length = strnlen(start, room);
    if (length == room)
      return std::nullopt;
    return std::string(start, length);
  }

private:
  std::optional<uint64_t> FileOffsetOf(uint64_t address) const {
    for (const auto &segment : loads_) {
      if (address >= segment.p_vaddr && address - segment.p_vaddr < segment.p_filesz)
        return segment.p_offset + (address - segment.p_vaddr);
    }
    return std::nullopt;
  }

  std::span<const uint8_t> image_;
  std::vector<typename Elf::Phdr> loads_;
  // A plain value and a flag: GCC's Release build takes an optional's
  // payload for uninitialized here.
  typename Elf::Phdr dynamic_{};
  bool hasDynamic_ = false;
};

bool PresentIn(const std::filesystem::path &folder, const std::string &name) {
  std::error_code error;
  return std::filesystem::exists(folder / name, error);
}

template <typename Elf>
std::optional<std::string> RefusalOf(std::span<const uint8_t> image, const std::filesystem::path &agentDir) {
  ElfView<Elf> view(image);
  if (!view.ReadSegments())
    return "malformed ELF program headers";
  if (!view.hasDynamic())
    return std::nullopt;
  DynamicFacts facts;
  if (!view.ReadDynamic(facts))
    return "malformed dynamic section";
  const auto text = [&](uint64_t offset) { return view.String(facts, offset).value_or("?"); };
  if (facts.rpath)
    return "RPATH " + text(*facts.rpath);
  if (facts.runpath)
    return "RUNPATH " + text(*facts.runpath);
  for (const NamedLibrary &library : facts.libraries) {
    const auto name = view.String(facts, library.offset);
    if (!name)
      return "malformed dynamic section";
    if (name->find('/') != std::string::npos)
      return std::string(library.label) + " by path " + *name;
    if (PresentIn(agentDir, *name))
      return std::string(library.label) + " " + *name + " is in the agent folder";
  }
  return std::nullopt;
}

} // namespace

std::optional<std::string> DependencyRefusal(std::span<const uint8_t> image,
                                             const std::filesystem::path &agentDir) {
  if (image.size() < EI_NIDENT || std::memcmp(image.data(), ELFMAG, SELFMAG) != 0)
    return std::nullopt;
  constexpr unsigned char kHostData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (image[EI_DATA] != kHostData)
    return std::nullopt;
  if (image[EI_CLASS] == Elf64::kClass)
    return RefusalOf<Elf64>(image, agentDir);
  if (image[EI_CLASS] == Elf32::kClass)
    return RefusalOf<Elf32>(image, agentDir);
  return std::nullopt;
}

} // namespace ostral
