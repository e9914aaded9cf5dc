// Files staged for sending (picked, dropped or pasted), and the window-side
// rules around them.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "commands/dispatch.hpp"

namespace kor::lib {

struct StagedFile {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime;
  Json to_json() const;
};
Json to_json(const std::vector<StagedFile>& files);

// Registers an entry under a fresh id and answers its front-end view.
StagedFile stage_file(App& app, std::string name, std::uint64_t size,
                      std::variant<std::filesystem::path, Bytes> source);
// Stages the regular files among the paths, in order; others are skipped.
std::vector<StagedFile> staged_from_paths(App& app, const std::vector<std::filesystem::path>& paths);

// Pasted files are held in memory: all of them together stay below this.
inline constexpr std::uint64_t kMaxPastedBytes = std::uint64_t{512} << 20;
// The bytes of pasted files in the staging table.
std::uint64_t pasted_bytes(Core& core);
// Forgets the signed-out user's staged files and cached avatars.
void drop_user_files(Core& core);

// The "x-name" header of a pasted file: printable ASCII and tabs only, then
// percent-decoded and read as UTF-8 (invalid sequences replaced); else "".
std::string decode_x_name(const std::string* header);

}  // namespace kor::lib
