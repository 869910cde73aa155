#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace ostral {

// Why a module image may not be loaded, from its ELF dynamic section: an
// RPATH or RUNPATH (a search path of its own, e.g. "$ORIGIN"), a needed
// library or filtee named by a path, or one whose name is present in the
// agent folder. Modules depend on system libraries only, found by the
// system's search. nullopt: nothing to refuse (an image that is not ELF of
// this machine is left to the loader, which will not open it).
std::optional<std::string> DependencyRefusal(std::span<const uint8_t> image,
                                             const std::filesystem::path &agentDir);

} // namespace ostral
