/*
 * Keeps files waiting to be sent in the shared table core.staged and prepares their names and
 * types. stage_file is the one place here that adds an entry: it draws an id, stores the name,
 * size and source under it, and returns a descriptor with the same id. staged_from_paths feeds it
 * from the file system, while decode_x_name and attachment_file_name turn names from outside into
 * usable text.
 */
#include "lib/stage.hpp"

#include <sys/stat.h>

#include <cctype>
#include <map>

#include "tpm/devicekey.hpp"
#include "util/bytes.hpp"
#include "util/utf8.hpp"

namespace kor::lib {

// Describes the file without its source, so neither a local path nor the bytes are part of the
// result.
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

// Judges by the name alone, using the text after the last dot: "a.PNG" gives image/png. No dot,
// nothing after it or an unlisted ending gives application/octet-stream.
std::string attachment_mime_type(const std::string& name) {
  static const std::map<std::string, std::string> table = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"heic", "image/heic"},
      {"svg", "image/svg+xml"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"csv", "text/csv"},
      {"zip", "application/zip"},
      {"7z", "application/x-7z-compressed"},
      {"doc", "application/msword"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xls", "application/vnd.ms-excel"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"ppt", "application/vnd.ms-powerpoint"},
      {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
  };
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  // Lowers ASCII letters only, which suffices for the keys of the table and does not depend on the
  // locale.
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto it = table.find(ext);
  return it == table.end() ? "application/octet-stream" : it->second;
}

namespace {

// Splits valid UTF-8 into its scalar values' byte sequences.
std::vector<std::string> scalars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Expects one non-empty sequence as produced by scalars. C3 A9 gives 0x03 shifted left by six, or
// 0x29, which is 0xE9.
std::uint32_t code_point(const std::string& ch) {
  unsigned char c = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return c;
  std::uint32_t cp = c & (ch.size() == 2 ? 0x1F : ch.size() == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < ch.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(ch[i]) & 0x3F);
  return cp;
}

}  // namespace

// Keeps the part after the last slash or backslash, replaces unsuitable characters, then trims.
// From "C:\tmp\a:b.txt." it takes "a:b.txt.", makes it "a_b.txt." and ends with "a_b.txt". The
// result is never empty.
std::string attachment_file_name(const std::string& raw) {
  std::string name = utf8::lossy(raw);
  auto slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::vector<std::string> chars = scalars(name);
  for (auto& ch : chars) {
    std::uint32_t cp = code_point(ch);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '"' || cp == '*' || cp == ':' || cp == '<' ||
        cp == '>' || cp == '?' || cp == '|')
      ch.assign(1, '_');
  }
  // Only spaces and dots are trimmed, so ".." shrinks to nothing and ends up as "file". Control
  // characters were replaced by now, so a leading tab stays as an underscore.
  size_t b = 0, e = chars.size();
  while (b < e && (chars[b] == " " || chars[b] == ".")) ++b;
  while (e > b && (chars[e - 1] == " " || chars[e - 1] == ".")) --e;
  std::string out;
  // The limit of 200 counts whole characters, not bytes, so no UTF-8 sequence is cut in two.
  for (size_t i = b; i < e && i - b < 200; ++i) out += chars[i];
  return out.empty() ? "file" : out;
}

std::string decode_x_name(const std::string* header) {
  if (!header) return "";
  // A header with a byte other than printable ASCII or tab is refused as a whole and gives an
  // empty name.
  for (unsigned char c : *header)
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return "";
  const std::string& s = *header;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes "%20" to a space. A percent sign without two characters after it, or with ones that
    // are not hex digits, is kept as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      char a = s[i + 1], b = s[i + 2];
      int v = -1;
      // A plus sign followed by one hex digit counts as that digit's value, so "%+5" becomes the
      // byte 5.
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
  // Escapes are decoded byte by byte, so "%C3%A9" forms one character, but they can also spell
  // invalid UTF-8, which is repaired only once the whole name is there.
  return utf8::lossy(out);
}

StagedFile stage_file(App& app, std::string name, std::uint64_t size,
                      std::variant<std::filesystem::path, Bytes> source) {
  StagedFile f;
  f.id = tpm::random_id();
  // The type and the copy of the name are taken before the callback moves `name` into the table.
  f.mime = attachment_mime_type(name);
  f.name = name;
  f.size = size;
  app.core.staged.with([&](auto& table) {
    table[f.id] = StagedEntry{std::move(name), size, std::move(source)};
  });
  return f;
}

std::vector<StagedFile> staged_from_paths(App& app, const std::vector<std::filesystem::path>& paths) {
  std::vector<StagedFile> out;
  for (const auto& p : paths) {
    struct stat st {};
    // Paths that cannot be examined are skipped without an error, as are directories and other
    // special files. stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto fname = p.filename().string();
    if (fname.empty()) continue;
    // Only the path is stored, not the content, so the size is the one at the time of staging.
    out.push_back(stage_file(app, utf8::lossy(fname), static_cast<std::uint64_t>(st.st_size), p));
  }
  return out;
}

}  // namespace kor::lib
