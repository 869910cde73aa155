#pragma once

#include <string>
#include <vector>

namespace ostral {

// The tray is wanted unless "NOTRAY" occurs anywhere in the command line,
// in any letter case.
bool WantsTray(const std::vector<std::string> &arguments);

} // namespace ostral
