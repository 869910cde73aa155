#pragma once

#include <QDialog>

#include <string>

class QIcon;
class QLabel;

namespace ostral {

// The About box: the agent's icon, its version line and an OK button.
class CAboutDlg : public QDialog {
public:
  CAboutDlg(const std::string &versionText, const QIcon &icon, QWidget *parent = nullptr);
  QLabel &versionLabel() const { return *version_; }

private:
  QLabel *version_;
};

} // namespace ostral
