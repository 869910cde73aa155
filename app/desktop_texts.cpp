#include "app/desktop_texts.h"

#include <QLocale>

#include <algorithm>
#include <cstdlib>

namespace ostral {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return text;
}

// The locale variable that decides the character set, as the C library
// picks it.
std::string CharacterSetLocale() {
  for (const char *name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *value = std::getenv(name);
    if (value != nullptr && *value != '\0')
      return value;
  }
  return {};
}

bool NamesUtf8(const std::string &localeName) {
  const auto dot = localeName.find('.');
  if (dot == std::string::npos)
    return false;
  std::string charset = Lower(localeName.substr(dot + 1));
  charset = charset.substr(0, charset.find('@'));
  return charset == "utf-8" || charset == "utf8";
}

bool IsUtf16High(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}

} // namespace

LocaleFacts SystemLocale() {
  return LocaleFacts{QLocale::system().name().toStdString(), NamesUtf8(CharacterSetLocale())};
}

bool IsTraditionalChineseDesktop(const LocaleFacts &locale) {
  std::string name = Lower(locale.name);
  std::replace(name.begin(), name.end(), '_', '-');
  return name == "zh-tw" && locale.utf8;
}

std::string TrayTipText(const AgentSettings &settings, const LocaleFacts &locale) {
  std::string tip = IsTraditionalChineseDesktop(locale)
                        ? settings.toolTipPrefix + settings.productVersion
                        : settings.verInfo + " - Version : " + settings.productVersion;
  std::erase(tip, '?');
  return tip;
}

std::u16string CutTrayTip(std::u16string tip) {
  if (tip.size() <= kTrayTipLimit)
    return tip;
  tip.resize(IsUtf16High(tip[kTrayTipLimit - 1]) ? kTrayTipLimit - 1 : kTrayTipLimit);
  return tip;
}

std::string AboutVersionText(const AgentSettings &settings, const LocaleFacts &locale) {
  return IsTraditionalChineseDesktop(locale) ? std::string(kProgramTitle) + " " + settings.productVersion
                                             : "Versin: " + settings.productVersion;
}

} // namespace ostral
