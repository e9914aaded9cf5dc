/*
 * Keeps the history key in a sealed file of the profile folder. write_key_file builds the JSON
 * text and seals it; read_key_file opens the file and hands its text to parse_key_file, which
 * checks the key against the stored id. parse_key_file throws on bad content, while read_key_file
 * turns that into an empty result.
 */
#include <system_error>

#include "history/history.hpp"
#include "tpm/sealed.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace kor::history {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "history.secret";

// Overwrites every string of a parsed value (the key's base64 lives in one).
void wipe_strings(json::Json& v) {
  if (v.is_string()) {
    // get_ref reaches the string inside the value; a copy would leave the original bytes in place.
    wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& child : v) wipe_strings(child);
  }
}

}  // namespace

Stored parse_key_file(std::string_view text) {
  json::Json v = json::parse(text);
  const json::Json* id = nullptr;
  const json::Json* key = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("id"); it != v.end()) id = &*it;
    if (auto it = v.find("key"); it != v.end()) key = &*it;
  } else if (v.is_array() && v.size() == 2) {
    id = &v[0];
    key = &v[1];
  }
  // From here on, each way out wipes the parsed strings, on success and on failure.
  try {
    if (!id || !key || !id->is_string() || !key->is_string()) throw Error("not a history key file");
    Bytes raw = util::base64url_decode(key->get_ref<const std::string&>());
    SecretBytes bytes(raw.begin(), raw.end());
    wipe(raw);
    if (bytes.size() != kKeyBytes) throw Error("history key of " + std::to_string(bytes.size()) + " bytes");
    Stored s = key_id(std::move(bytes));
    if (s.id != id->get_ref<const std::string&>()) throw Error("the history key does not match its id");
    // `id` and `key` point into `v`, so the wipe has to come after the comparison.
    wipe_strings(v);
    return s;
  } catch (...) {
    wipe_strings(v);
    throw;
  }
}

std::optional<Stored> read_key_file(const fs::path& profile_dir) {
  std::error_code ec;
  // With an error code, exists does not throw; a failed lookup counts as a missing file.
  if (!fs::exists(profile_dir / kFileName, ec)) return std::nullopt;
  try {
    SecretBytes plain = devicekey::open_sealed(profile_dir / kFileName);
    return parse_key_file(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_key_file(const Stored& key, const fs::path& profile_dir) {
  // The text is joined without JSON escaping. That holds for an id of hexadecimal digits and for
  // URL-safe base64, which contain no quotes or backslashes.
  SecretString text = R"({"id":")";
  text += key.id;
  text += R"(","key":")";
  std::string encoded = base64::encode(key.key.data(), key.key.size(), base64::Alphabet::UrlSafe, false);
  text += encoded;
  wipe(encoded);
  text += R"("})";
  devicekey::write_sealed(fs::path(profile_dir) / kFileName, reinterpret_cast<const std::uint8_t*>(text.data()),
                          text.size());
}

}  // namespace kor::history
