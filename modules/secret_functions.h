#pragma once

#include <string_view>

namespace ostral {

// Whether a module function takes a PIN, password or key among its
// parameters, so that a request trace must not show any parameter value.
// Names compare exactly, as the function tables do.
bool FunctionTakesSecret(std::string_view functionName);

} // namespace ostral
