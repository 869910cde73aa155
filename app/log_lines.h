#pragma once

#include <cstddef>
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

private:
  std::u16string Joined(std::u16string_view ending) const;

  mutable std::mutex mutex_;
  std::deque<std::u16string> lines_;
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
