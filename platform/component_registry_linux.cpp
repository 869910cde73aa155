#include "platform/component_registry.h"

namespace ostral {

bool IsComponentRegistered(std::u16string_view) {
  return false;
}

} // namespace ostral
