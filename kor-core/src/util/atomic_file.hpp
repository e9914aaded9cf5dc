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
// disk, renames it over `target` and flushes the folder, so the new file
// survives a power cut once this returns. Errors (kor::Error):
//   "writing <tmp>: <os error>", "chmod <tmp>: <os error>", "writing <target>: <os error>".
// On failure the temporary file is removed; the target is left as it was
// unless only the folder flush failed (the rename is then done but may not
// be on disk yet).
void write_atomic(const std::filesystem::path& target, std::string_view data, mode_t mode,
                  const std::filesystem::path& tmp);

// write_atomic through a fresh unique_tmp_sibling, after removing the stale
// temporaries of `target` (remove_stale_tmp_siblings). Any number of
// threads and processes may replace one file at once: each rename is whole,
// the last one wins, and none fails another.
void replace_file(const std::filesystem::path& target, std::string_view data, mode_t mode);

// Removes the unique_tmp_sibling temporaries of `target` ("<stem>.<pid>-<n>.tmp")
// that a killed writer left behind: those whose process no longer exists and
// that no writer holds locked. A temporary of a live process (including one
// that took the pid of a dead writer) is kept. Best effort: errors are ignored.
void remove_stale_tmp_siblings(const std::filesystem::path& target);

// A name of that form for a file of any suffix: "<target>.<pid>-<n><suffix>"
// ("photo.jpg" with ".part" -> "photo.jpg.<pid>-<n>.part"). The writer
// holds it locked (flock) while it writes, so remove_stale_writer_files can
// tell a killed writer's file from a live one.
std::filesystem::path unique_writer_sibling(const std::filesystem::path& target, std::string_view suffix);

// Removes the files of `dir` named "<any name>.<pid>-<n><suffix>" that a
// killed writer left behind, under the same rules as
// remove_stale_tmp_siblings. Best effort: errors are ignored.
void remove_stale_writer_files(const std::filesystem::path& dir, std::string_view suffix);

// Creates the folder and its missing parents, each new one with mode 0700
// whatever the umask, so other local users cannot list or enter it; the
// folder itself, when it exists with access for others and belongs to this
// user, is narrowed to 0700. Existing parents are left as they are.
void create_private_directories(const std::filesystem::path& dir, std::error_code& ec);

// Display form of a path for messages.
std::string display(const std::filesystem::path& p);

// Reads a whole file; throws kor::Error "reading <path>: <os error>".
std::string read_file(const std::filesystem::path& p);
// The same, but a missing file gives std::nullopt instead of an error.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& p);

}  // namespace kor::fsx
