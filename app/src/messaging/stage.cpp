/*
 * Keeps the table of files waiting to be sent, where an entry's source is either a path or the
 * pasted bytes themselves. Staging puts the source into core.staged under a random id and hands
 * back a view without it. The shared tables are reached through with() or take() alone.
 */
#include "messaging/stage.hpp"

#include <sys/stat.h>

#include "attachments/chunks.hpp"
#include "tpm/devicekey.hpp"
#include "util/bytes.hpp"
#include "util/utf8.hpp"

namespace kor::lib {

Json StagedFile::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["name"] = name;
  j["size"] = size;
  j["mime"] = mime;
  return j;
}

Json to_json(const std::vector<StagedFile>& files) {
  Json a = Json::array();
  for (const auto& f : files) a.push_back(f.to_json());
  return a;
}

// "a%20b" gives "a b", while a "%" without two usable digits after it stays as it is, as in "50%".
std::string decode_x_name(const std::string* header) {
  if (!header) return "";
  for (unsigned char c : *header)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return "";
  const std::string& s = *header;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      char a = s[i + 1], b = s[i + 2];
      int v = -1;
      if (a == '+' && hex_digit(b) >= 0) v = hex_digit(b);  // the number reader takes a sign
      else if (hex_digit(a) >= 0 && hex_digit(b) >= 0) v = hex_digit(a) * 16 + hex_digit(b);
      if (v >= 0) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return utf8::lossy(out);
}

StagedFile stage_file(App& app, std::string name, std::uint64_t size,
                      std::variant<std::filesystem::path, Bytes> source) {
  StagedFile f;
  f.id = tpm::random_id();
  f.mime = attachments::mime_type(name);
  // Copied here, because the name is moved into the table below.
  f.name = name;
  f.size = size;
  app.core.staged.with([&](auto& table) {
    table[f.id] = StagedEntry{std::move(name), size, std::move(source)};
  });
  return f;
}

std::uint64_t pasted_bytes(Core& core) {
  return core.staged.with([](const auto& table) {
    std::uint64_t sum = 0;
    // Entries staged by path hold no file bytes in memory, so they add nothing.
    for (const auto& [id, entry] : table)
      if (const Bytes* b = std::get_if<Bytes>(&entry.source)) sum += b->size();
    return sum;
  });
}

void drop_user_files(Core& core) {
  auto staged = core.staged.take();
  auto avatars = core.avatars.take();
  // Both are released here, outside their locks.
}

std::vector<StagedFile> staged_from_paths(App& app, const std::vector<std::filesystem::path>& paths) {
  std::vector<StagedFile> out;
  for (const auto& p : paths) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is staged too.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto fname = p.filename().string();
    if (fname.empty()) continue;
    // Only the shown name is made valid UTF-8; the source keeps the path's own bytes, which are
    // needed to open the file.
    out.push_back(stage_file(app, utf8::lossy(fname), static_cast<std::uint64_t>(st.st_size), p));
  }
  return out;
}

}  // namespace kor::lib
