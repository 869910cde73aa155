#pragma once

#include "app/shell.h"

namespace ostral {

// QMessageBox with the question icon and the Yes and No buttons.
class QuestionBox : public ConfirmationPrompt {
public:
  bool AskYesNo(const std::string &caption, const std::string &text) override;
};

} // namespace ostral
