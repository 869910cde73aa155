#pragma once

#include <string_view>

namespace ostral {

// Whether a component identifier is registered with the system. Nothing is
// registered on Linux; a loaded module is ready without it.
bool IsComponentRegistered(std::u16string_view progId);

} // namespace ostral
