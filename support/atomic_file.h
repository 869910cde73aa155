#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace ostral {

// Writes contents to a new file beside path, with mode set before any byte is
// written, flushes it to disk and renames it over path, so a reader sees the
// old file or the new one, never a part of either, and a secret never exists
// with a wider mode than its own. On failure nothing is left behind and error
// (when given) says which step failed and why.
bool WriteFileAtomically(const std::filesystem::path &path, std::string_view contents, mode_t mode,
                         std::string *error = nullptr);

// Flushes a folder's entries (a rename or unlink in it) to disk; best effort.
void SyncFolder(const std::filesystem::path &folder);

} // namespace ostral
