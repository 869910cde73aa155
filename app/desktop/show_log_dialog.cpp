#include "app/desktop/show_log_dialog.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>

namespace ostral {

CShowLogDialog::CShowLogDialog()
    : edit_(new QPlainTextEdit(this)), clear_(new QPushButton(QString::fromUtf8("清除記錄"), this)),
      copy_(new QPushButton(QString::fromUtf8("複製"), this)),
      close_(new QPushButton(QString::fromUtf8("關閉"), this)) {
  setWindowTitle(QString::fromUtf8("作業記錄檢視"));
  edit_->setReadOnly(true);
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  clear_->setEnabled(false);
  close_->setDefault(true);

  auto *buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(clear_);
  buttons->addWidget(copy_);
  buttons->addWidget(close_);
  auto *layout = new QVBoxLayout(this);
  layout->addWidget(edit_);
  layout->addLayout(buttons);
  resize(720, 420);

  connect(clear_, &QPushButton::clicked, this, [this] { OnClear(); });
  connect(copy_, &QPushButton::clicked, this, [this] { OnCopy(); });
  connect(close_, &QPushButton::clicked, this, &QDialog::hide);
  connect(&refreshTick_, &QTimer::timeout, this, [this] {
    if (changed_.exchange(false))
      Refresh(false);
  });
}

void CShowLogDialog::AppendLogText(const std::u16string &entry) {
  lines_.Append(entry);
  changed_ = true;
}

void CShowLogDialog::showEvent(QShowEvent *event) {
  changed_ = false;
  Refresh(true);
  refreshTick_.start(kRefreshMs);
  QDialog::showEvent(event);
}

void CShowLogDialog::hideEvent(QHideEvent *event) {
  refreshTick_.stop();
  QDialog::hideEvent(event);
}

// The vertical scroll bar counts lines, so the first line in view moves up
// by the lines that left the front since the last refresh.
void CShowLogDialog::Refresh(bool followEnd) {
  QScrollBar &down = *edit_->verticalScrollBar();
  QScrollBar &across = *edit_->horizontalScrollBar();
  followEnd = followEnd || down.value() == down.maximum();
  const int64_t firstLine = down.value();
  const int column = across.value();
  LogLines::Shown shown = lines_.DisplayShown();
  edit_->setPlainText(QString::fromStdU16String(shown.text));
  const int64_t gone = static_cast<int64_t>(shown.linesGone - linesGoneShown_);
  linesGoneShown_ = shown.linesGone;
  across.setValue(column);
  down.setValue(followEnd ? down.maximum() : static_cast<int>(std::max<int64_t>(firstLine - gone, 0)));
  clear_->setEnabled(!shown.text.empty());
}

void CShowLogDialog::ShowWindow() {
  show();
  raise();
  activateWindow();
}

void CShowLogDialog::OnClear() {
  lines_.Clear();
  edit_->clear();
  clear_->setEnabled(false);
}

void CShowLogDialog::OnCopy() {
  edit_->selectAll();
  edit_->ensureCursorVisible();
  QGuiApplication::clipboard()->setText(edit_->toPlainText());
}

} // namespace ostral
