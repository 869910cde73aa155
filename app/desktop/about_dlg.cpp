#include "app/desktop/about_dlg.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QVBoxLayout>

namespace ostral {

CAboutDlg::CAboutDlg(const std::string &versionText, const QIcon &icon, QWidget *parent)
    : QDialog(parent), version_(new QLabel(QString::fromStdString(versionText), this)) {
  setWindowTitle(QString::fromUtf8("版本說明"));
  auto *picture = new QLabel(this);
  picture->setPixmap(icon.pixmap(48, 48));
  auto *row = new QHBoxLayout;
  row->addWidget(picture);
  row->addWidget(version_, 1);
  auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  auto *layout = new QVBoxLayout(this);
  layout->addLayout(row);
  layout->addWidget(buttons);
}

} // namespace ostral
