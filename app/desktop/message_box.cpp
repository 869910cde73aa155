#include "app/desktop/message_box.h"

#include <QMessageBox>

namespace ostral {

bool QuestionBox::AskYesNo(const std::string &caption, const std::string &text) {
  QMessageBox box(QMessageBox::Question, QString::fromStdString(caption), QString::fromStdString(text),
                  QMessageBox::Yes | QMessageBox::No);
  box.setDefaultButton(QMessageBox::Yes);
  return box.exec() == QMessageBox::Yes;
}

} // namespace ostral
