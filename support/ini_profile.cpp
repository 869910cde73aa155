#include "support/ini_profile.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include "support/atomic_file.h"
#include "support/text.h"

namespace ostral {
namespace {

constexpr size_t kMaxValueUnits = 99;
// A new settings file may come to hold a PIN: only its owner reads it.
constexpr mode_t kNewFileMode = 0600;

// One process-wide lock for writers: settings are repaired from several
// threads, and a write is read-modify-write of the whole file. Readers go
// without it, since a write replaces the file in one rename.
std::mutex &ProfileMutex() {
  static std::mutex mutex;
  return mutex;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

struct ParsedFile {
  std::vector<std::string> lines; // without line ends
  std::string lineEnd = "\n";
  // Written back as found: without it, whatever follows a second mark would
  // read as the first line's start next time.
  bool bom = false;
};

ParsedFile ReadLines(const std::filesystem::path &path) {
  ParsedFile file;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return file;
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string text = buffer.str();
  if (text.starts_with(kUtf8Bom)) {
    text.erase(0, kUtf8Bom.size());
    file.bom = true;
  }
  if (text.find("\r\n") != std::string::npos)
    file.lineEnd = "\r\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    file.lines.emplace_back(line);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
  }
  return file;
}

std::optional<std::string_view> SectionName(std::string_view line) {
  const auto trimmed = Trim(line);
  if (trimmed.size() < 2 || trimmed.front() != '[')
    return std::nullopt;
  const auto close = trimmed.find(']');
  if (close == std::string_view::npos)
    return std::nullopt;
  return Trim(trimmed.substr(1, close - 1));
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

std::optional<KeyLine> ParseKeyLine(std::string_view line) {
  const auto equals = line.find('=');
  if (equals == std::string_view::npos)
    return std::nullopt;
  return KeyLine{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
}

// Where a section's lines are: [begin, end) after its header; npos when absent.
struct SectionSpan {
  size_t header = std::string::npos;
  size_t end = 0;
};

SectionSpan FindSection(const std::vector<std::string> &lines, std::string_view section) {
  SectionSpan span;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto name = SectionName(lines[i]);
    if (!name)
      continue;
    if (span.header != std::string::npos) {
      span.end = i;
      return span;
    }
    if (EqualNoCase(*name, section))
      span.header = i;
  }
  span.end = lines.size();
  return span;
}

std::optional<size_t> FindKey(const std::vector<std::string> &lines, const SectionSpan &span,
                              std::string_view key) {
  if (span.header == std::string::npos)
    return std::nullopt;
  for (size_t i = span.header + 1; i < span.end; ++i) {
    const auto parsed = ParseKeyLine(lines[i]);
    if (parsed && EqualNoCase(parsed->key, key))
      return i;
  }
  return std::nullopt;
}

// One pair of matching quotes around a value is dropped, as the Windows
// profile functions do: ProductVersion="9.9" reads 9.9.
std::string_view Unquoted(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
    return value.substr(1, value.size() - 2);
  return value;
}

// A rewrite keeps the mode the file has, which its owner may have narrowed.
mode_t ModeToWrite(const std::filesystem::path &path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : kNewFileMode;
}

// Cuts to 99 UTF-16 units without splitting a character.
std::string CutValue(std::string_view value) {
  std::u16string wide;
  if (!TryUtf8ToUtf16(value, wide))
    return std::string(value.substr(0, std::min(value.size(), kMaxValueUnits)));
  if (wide.size() <= kMaxValueUnits)
    return std::string(value);
  size_t cut = kMaxValueUnits;
  if (wide[cut - 1] >= 0xD800 && wide[cut - 1] <= 0xDBFF)
    --cut;
  return Utf16ToUtf8(std::u16string_view(wide).substr(0, cut));
}

} // namespace

std::optional<std::string> IniSnapshot::ReadString(std::string_view section, std::string_view key) const {
  const auto line = FindKey(lines_, FindSection(lines_, section), key);
  if (!line)
    return std::nullopt;
  return CutValue(Unquoted(ParseKeyLine(lines_[*line])->value));
}

int IniSnapshot::ReadInt(std::string_view section, std::string_view key, int defaultValue) const {
  const auto value = ReadString(section, key);
  return value ? StrToL(*value) : defaultValue;
}

IniSnapshot IniProfile::Load() const {
  return IniSnapshot(ReadLines(path_).lines);
}

std::optional<std::string> IniProfile::ReadString(std::string_view section, std::string_view key) const {
  return Load().ReadString(section, key);
}

int IniProfile::ReadInt(std::string_view section, std::string_view key, int defaultValue) const {
  return Load().ReadInt(section, key, defaultValue);
}

bool IniProfile::WriteString(std::string_view section, std::string_view key, std::string_view value) const {
  std::lock_guard lock(ProfileMutex());
  auto file = ReadLines(path_);
  const auto span = FindSection(file.lines, section);
  const std::string entry = std::string(key) + "=" + std::string(value);
  if (const auto line = FindKey(file.lines, span, key)) {
    file.lines[*line] = entry;
  } else if (span.header != std::string::npos) {
    size_t insertAt = span.end;
    while (insertAt > span.header + 1 && Trim(file.lines[insertAt - 1]).empty())
      --insertAt;
    file.lines.insert(file.lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
  } else {
    std::string header(1, '[');
    header.append(section).push_back(']');
    file.lines.push_back(std::move(header));
    file.lines.push_back(entry);
  }
  std::string content(file.bom ? kUtf8Bom : std::string_view{});
  for (const auto &line : file.lines)
    content += line + file.lineEnd;
  return WriteFileAtomically(path_, content, ModeToWrite(path_));
}

} // namespace ostral
