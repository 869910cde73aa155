#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "app/shell.h"

namespace ostral {

// The lines of the operation log window under its trimming rule: an append
// that brings the line-feed count past the limit keeps only the last
// `limit` lines, so the window holds 100 or 101 lines; every line of a
// multi-line entry counts. Appends may come from any thread.
class LogLines {
public:
  static constexpr size_t kLineLimit = 100;

  void Append(std::u16string_view entry);
  void Clear();
  bool Empty() const;
  // Every line followed by CR LF, as the window's edit control holds it.
  std::u16string Text() const;
  // Every line followed by LF, for the text widget and the clipboard.
  std::u16string DisplayText() const;
  // The same, with the number of lines trimmed or cleared from the front
  // since the lines began, so that a reader's place can be kept.
  struct Shown {
    std::u16string text;
    uint64_t linesGone = 0;
  };
  Shown DisplayShown() const;

private:
  // An entry as it arrived, carriage returns dropped: one copy per entry,
  // its lines told apart only when the text is joined.
  struct Entry {
    std::u16string text;
    size_t lines = 0;
  };

  // Under the lock.
  std::u16string Joined(std::u16string_view ending) const;
  void DropFront(size_t lines);

  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  // The lines held; the oldest entry's first `cutLines_` lines are no more.
  size_t lineCount_ = 0;
  size_t cutLines_ = 0;
  uint64_t linesGone_ = 0;
};

// The log window of an agent without a window system: it keeps its lines
// like the real window, so the frame's order and log lines stay the same.
class LogWindowStandIn : public LogWindow {
public:
  void AppendLogText(const std::u16string &entry) override { lines_.Append(entry); }
  void ShowWindow() override {}
  std::u16string Text() const override { return lines_.Text(); }

private:
  LogLines lines_;
};

} // namespace ostral
