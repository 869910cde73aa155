#pragma once

#include <QDialog>

#include <atomic>

#include "app/log_lines.h"
#include "app/shell.h"

class QPlainTextEdit;
class QPushButton;

namespace ostral {

// The operation log window. Entries from any thread go into the shared
// lines at once; the window shows the result once per event-loop turn, so
// a burst of thousands of entries costs one repaint and no queue grows.
class CShowLogDialog : public QDialog, public LogWindow {
public:
  CShowLogDialog();

  void AppendLogText(const std::u16string &entry) override;
  void ShowWindow() override;
  std::u16string Text() const override { return lines_.Text(); }

  QPlainTextEdit &edit() const { return *edit_; }
  QPushButton &clearButton() const { return *clear_; }
  QPushButton &copyButton() const { return *copy_; }
  QPushButton &closeButton() const { return *close_; }

private:
  void Refresh();
  void OnClear();
  void OnCopy();

  LogLines lines_;
  std::atomic<bool> refreshPosted_{false};
  QPlainTextEdit *edit_;
  QPushButton *clear_;
  QPushButton *copy_;
  QPushButton *close_;
};

} // namespace ostral
