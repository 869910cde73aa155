#include "app/log_lines.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace ostral {

namespace {

// An entry's lines; carriage returns are dropped as the rebuild drops them.
std::vector<std::u16string> LinesOf(std::u16string_view entry) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  while (true) {
    const size_t feed = entry.find(u'\n', start);
    std::u16string line(entry.substr(start, feed == std::u16string_view::npos ? feed : feed - start));
    std::erase(line, u'\r');
    lines.push_back(std::move(line));
    if (feed == std::u16string_view::npos)
      return lines;
    start = feed + 1;
  }
}

} // namespace

// The window's text is kept as complete lines (each was rebuilt with CR LF),
// so the combined text's line-feed count is the stored lines plus the
// entry's own line feeds; the entry's last piece is a line too. The entry is
// split before the lock, which the traces of every connection pass.
void LogLines::Append(std::u16string_view entry) {
  std::vector<std::u16string> lines = LinesOf(entry);
  std::lock_guard lock(mutex_);
  std::move(lines.begin(), lines.end(), std::back_inserter(lines_));
  const size_t feeds = lines_.size() - 1;
  if (feeds > kLineLimit)
    lines_.erase(lines_.begin(), lines_.end() - static_cast<std::ptrdiff_t>(kLineLimit));
}

void LogLines::Clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool LogLines::Empty() const {
  std::lock_guard lock(mutex_);
  return lines_.empty();
}

std::u16string LogLines::Joined(std::u16string_view ending) const {
  std::lock_guard lock(mutex_);
  std::u16string text;
  for (const auto &line : lines_) {
    text += line;
    text += ending;
  }
  return text;
}

std::u16string LogLines::Text() const {
  return Joined(u"\r\n");
}

std::u16string LogLines::DisplayText() const {
  return Joined(u"\n");
}

} // namespace ostral
