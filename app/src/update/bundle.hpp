// The installed application bundle and its hidden siblings: where the
// running bundle is, the names of the staging folder, the kept previous
// version and a rejected version, and putting the previous version back.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace kor::update {

// The bundle three levels above the executable (Korvale.app/Contents/MacOS/
// korvale). kor::Error "Korvale does not run from an app" or "Korvale does
// not run from an app (<folder>)".
std::filesystem::path app_bundle(const std::filesystem::path& executable);
// app_bundle of this process's executable (/proc/self/exe resolved).
std::filesystem::path app_bundle();

// ".<name>.<suffix>" beside `path`.
std::filesystem::path sibling_path(const std::filesystem::path& path, const std::string& suffix);

// "<step>: <error> (<folder>)", or, when the system refused permission, the
// longer text that tells the user what this system needs for the update.
std::string io_context(const std::string& step, const std::error_code& error, const std::filesystem::path& folder);

// Exchanges two paths in one step (Linux renameat2 with RENAME_EXCHANGE):
// both exist before and after, whatever moment a crash strikes. The error
// of the call, or none.
std::error_code exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// Flushes a folder's entries to disk; folders that cannot be synced are
// left as they are.
void sync_folder(const std::filesystem::path& dir);

// Puts the "old" sibling back in place of the bundle by one exchange, so
// the bundle is never missing; never fails.
void restore_previous(const std::filesystem::path& bundle);

// Finishes an install that a crash cut short after its exchange: a staging
// folder of the running version holds the previous version, which becomes
// the "old" sibling. A staging folder of another version (cut short before
// the exchange) is removed. Never fails.
void finish_interrupted_swap(const std::filesystem::path& bundle, const std::string& running_version);

// Deletes the leftovers of earlier installs beside the bundle: the "old"
// sibling, staging folders ("update-" and a version) and "update-failed".
void remove_leftovers_of(const std::filesystem::path& bundle);

}  // namespace kor::update
