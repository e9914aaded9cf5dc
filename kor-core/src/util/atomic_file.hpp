// Whole-file replacement: the bytes go to a temporary sibling that then
// replaces the target in one rename, so readers see the old file or the new
// one, never a mixture.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kor::fsx {

// The temporary sibling used by the program's files: the target with its
// extension replaced by "tmp" ("device.json" -> "device.tmp").
std::filesystem::path tmp_sibling(const std::filesystem::path& target);

// A temporary sibling of that form that no other writer in this or another
// process uses at the same time ("messages.<unique>.tmp").
std::filesystem::path unique_tmp_sibling(const std::filesystem::path& target);

// Writes `data` to `tmp` (created or truncated, with `mode`), flushes it to
// disk, then renames it over `target`. Errors (kor::Error):
//   "writing <tmp>: <os error>", "chmod <tmp>: <os error>", "writing <target>: <os error>".
// On failure the temporary file is removed and the target is left as it was.
void write_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode,
                  const std::filesystem::path& tmp);

// Display form of a path for messages.
std::string display(const std::filesystem::path& p);

// Reads a whole file; throws kor::Error "reading <path>: <os error>".
std::string read_file(const std::filesystem::path& p);
// The same, but a missing file gives std::nullopt instead of an error.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& p);

}  // namespace kor::fsx
