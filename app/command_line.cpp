#include "app/command_line.h"

#include <algorithm>

namespace ostral {

bool WantsTray(const std::vector<std::string> &arguments) {
  std::string line;
  for (const auto &argument : arguments)
    line += argument + " ";
  std::transform(line.begin(), line.end(), line.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return line.find("NOTRAY") == std::string::npos;
}

} // namespace ostral
