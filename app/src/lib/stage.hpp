// Files staged for sending (picked, dropped or pasted), and the window-side
// rules around them.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "lib/dispatch.hpp"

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

// The attachment naming rules used when staging.
std::string attachment_mime_type(const std::string& name);
std::string attachment_file_name(const std::string& name);

// The "x-name" header of a pasted file: printable ASCII and tabs only, then
// percent-decoded and read as UTF-8 (invalid sequences replaced); else "".
std::string decode_x_name(const std::string* header);

}  // namespace kor::lib
