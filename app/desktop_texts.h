#pragma once

#include <string>

#include "support/settings.h"

namespace ostral {

inline constexpr size_t kTrayTipLimit = 127;

// What the shown texts depend on: the user's locale name as Qt reports it
// ("zh_TW") and whether its character set is UTF-8, which stands in for the
// Traditional Chinese ANSI code page.
struct LocaleFacts {
  std::string name;
  bool utf8 = false;
};

// QLocale::system() and the character set named by LC_ALL, LC_CTYPE or LANG.
LocaleFacts SystemLocale();

// "zh_TW" or "zh-TW" in any case, with a UTF-8 character set.
bool IsTraditionalChineseDesktop(const LocaleFacts &locale);

// The tray tip before the tray cuts it: every "?" removed.
std::string TrayTipText(const AgentSettings &settings, const LocaleFacts &locale);
// At most 127 UTF-16 units, never ending inside a surrogate pair.
std::u16string CutTrayTip(std::u16string tip);

// The About box's version line.
std::string AboutVersionText(const AgentSettings &settings, const LocaleFacts &locale);

} // namespace ostral
