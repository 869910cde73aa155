#pragma once

#include <QDialog>
#include <QTimer>

#include <atomic>

#include "app/log_lines.h"
#include "app/shell.h"

class QPlainTextEdit;
class QPushButton;

namespace ostral {

// The operation log window. Entries from any thread go into the shared
// lines at once and only mark them changed; while the window is visible it
// shows the changed lines once per refresh tick, so a burst of thousands of
// entries costs one repaint, no queue grows, and a hidden window costs
// nothing but the lines. No thread but the window's touches Qt. A reader
// at the end follows new lines; one who scrolled away keeps the lines in
// view while new ones arrive and old ones are trimmed.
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
  static constexpr int kRefreshMs = 50;

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

private:
  // followEnd: show the last line whatever was in view.
  void Refresh(bool followEnd);
  void OnClear();
  void OnCopy();

  LogLines lines_;
  std::atomic<bool> changed_{false};
  uint64_t linesGoneShown_ = 0;
  QTimer refreshTick_;
  QPlainTextEdit *edit_;
  QPushButton *clear_;
  QPushButton *copy_;
  QPushButton *close_;
};

} // namespace ostral
