#include "app/log_lines.h"

#include <algorithm>

namespace ostral {

// The window's text is kept as complete lines (each was rebuilt with CR LF),
// so the combined text's line-feed count is the stored lines plus the
// entry's own line feeds; the entry's last piece is a line too. Carriage
// returns are dropped as the rebuild drops them. The entry is copied before
// the lock, which the traces of every connection pass.
void LogLines::Append(std::u16string_view entry) {
  Entry kept{std::u16string(entry), 0};
  std::erase(kept.text, u'\r');
  kept.lines = static_cast<size_t>(std::count(kept.text.begin(), kept.text.end(), u'\n')) + 1;
  std::lock_guard lock(mutex_);
  lineCount_ += kept.lines;
  entries_.push_back(std::move(kept));
  const size_t feeds = lineCount_ - 1;
  if (feeds > kLineLimit)
    DropFront(lineCount_ - kLineLimit);
}

// Under the lock.
void LogLines::DropFront(size_t lines) {
  lineCount_ -= lines;
  linesGone_ += lines;
  while (entries_.front().lines - cutLines_ <= lines) {
    lines -= entries_.front().lines - cutLines_;
    cutLines_ = 0;
    entries_.pop_front();
  }
  cutLines_ += lines;
}

void LogLines::Clear() {
  std::lock_guard lock(mutex_);
  linesGone_ += lineCount_;
  entries_.clear();
  lineCount_ = 0;
  cutLines_ = 0;
}

bool LogLines::Empty() const {
  std::lock_guard lock(mutex_);
  return lineCount_ == 0;
}

std::u16string LogLines::Joined(std::u16string_view ending) const {
  std::u16string text;
  size_t skip = cutLines_;
  for (const Entry &entry : entries_) {
    std::u16string_view rest = entry.text;
    for (; skip > 0; --skip)
      rest.remove_prefix(rest.find(u'\n') + 1);
    for (size_t feed; (feed = rest.find(u'\n')) != std::u16string_view::npos; rest.remove_prefix(feed + 1)) {
      text += rest.substr(0, feed);
      text += ending;
    }
    text += rest;
    text += ending;
  }
  return text;
}

std::u16string LogLines::Text() const {
  std::lock_guard lock(mutex_);
  return Joined(u"\r\n");
}

std::u16string LogLines::DisplayText() const {
  std::lock_guard lock(mutex_);
  return Joined(u"\n");
}

LogLines::Shown LogLines::DisplayShown() const {
  std::lock_guard lock(mutex_);
  return Shown{Joined(u"\n"), linesGone_};
}

} // namespace ostral
