/*
 * Reads, checks and stores the user's preferences as JSON. Reading goes from the file's text
 * through deserialize to read_object, which checks types only; sanitize then brings the values
 * into their permitted sets and ranges. store_prefs sanitizes again before writing, then announces
 * the stored values to the windows. Parse and type errors travel as PrefsError, which the two file
 * readers answer with defaults, while folder and write errors travel as Fail.
 */
#include "state/prefs.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "commands/dispatch.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace kor::lib {

namespace {

bool read_bool(const Json& v, const char* key, bool& out) {
  if (!v.is_boolean()) throw PrefsError{type_mismatch(v, "a boolean")};
  out = v.get<bool>();
  return true;
}

void read_string(const Json& v, std::string& out) {
  if (!v.is_string()) throw PrefsError{type_mismatch(v, "a string")};
  out = v.get<std::string>();
}

// Separates a number out of range from a wrong type: 256 and -1 are an "invalid value", 1.5 and
// "5" a type mismatch. Values from 101 to 255 pass here and are lowered by sanitize.
void read_u8(const Json& v, std::uint8_t& out) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > 255) throw PrefsError{"invalid value: " + describe_json_value(v) + ", expected u8"};
    out = static_cast<std::uint8_t>(n);
    return;
  }
  // Unsigned numbers have returned or thrown above, so only negative integers get here.
  if (v.is_number_integer()) throw PrefsError{"invalid value: " + describe_json_value(v) + ", expected u8"};
  throw PrefsError{type_mismatch(v, "u8")};
}

// Accepts at most 200 bytes from "!" to "~", so spaces and non-ASCII characters fail. The empty
// string passes.
bool visible_ascii(const std::string& s) {
  if (s.size() > 200) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7E) return false;
  return true;
}

// Starts from the defaults and overwrites the fields whose keys are present, so a file lacking a
// newer key still loads. Unknown keys are ignored, but one known key of the wrong type throws and
// the whole object is rejected. A new preference needs an entry here and in to_json, or it will
// not survive a save and load.
template <class J>
Prefs read_object(const J& v) {
  if (!v.is_object()) throw PrefsError{type_mismatch(Json(v), "struct Prefs")};
  Prefs p;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& k = it.key();
    Json val = *it;
    if (k == "theme") read_string(val, p.theme);
    else if (k == "language") read_string(val, p.language);
    else if (k == "notifications") read_bool(val, "", p.notifications);
    else if (k == "notification_preview") read_bool(val, "", p.notification_preview);
    else if (k == "sounds") read_bool(val, "", p.sounds);
    else if (k == "start_at_login") read_bool(val, "", p.start_at_login);
    else if (k == "minimize_to_tray") read_bool(val, "", p.minimize_to_tray);
    else if (k == "compact_mode") read_bool(val, "", p.compact_mode);
    else if (k == "audio_input") read_string(val, p.audio_input);
    else if (k == "audio_output") read_string(val, p.audio_output);
    else if (k == "video_input") read_string(val, p.video_input);
    else if (k == "echo_cancellation") read_bool(val, "", p.echo_cancellation);
    else if (k == "noise_suppression") read_bool(val, "", p.noise_suppression);
    else if (k == "auto_gain") read_bool(val, "", p.auto_gain);
    else if (k == "output_volume") read_u8(val, p.output_volume);
    else if (k == "video_quality") read_string(val, p.video_quality);
    else if (k == "mirror_self") read_bool(val, "", p.mirror_self);
    else if (k == "screen_content") read_string(val, p.screen_content);
  }
  return p;
}

}  // namespace

Prefs Prefs::from_json(const Json& v) { return read_object(v); }

// Turns a syntax error into PrefsError as well, so callers handle broken JSON and wrong types in
// one catch.
Prefs Prefs::deserialize(std::string_view text) {
  kor::json::OrderedJson v;
  try {
    v = kor::json::parse_ordered(text);
  } catch (const kor::Error& e) {
    throw PrefsError{e.full()};
  }
  return read_object(v);
}

// Works on a copy and never fails: each unacceptable value is replaced on its own and the others
// are kept. An unknown theme, language or device name becomes empty, a volume of 150 becomes 100,
// and an unknown video quality becomes "hd".
Prefs Prefs::sanitize() const {
  Prefs p = *this;
  if (!(p.theme.empty() || p.theme == "light" || p.theme == "pearl" || p.theme == "midnight" ||
        p.theme == "blackdark"))
    p.theme.clear();
  if (!(p.language.empty() || p.language == "en" || p.language == "fr")) p.language.clear();
  for (std::string* dev : {&p.audio_input, &p.audio_output, &p.video_input})
    if (!visible_ascii(*dev)) dev->clear();
  if (p.output_volume > 100) p.output_volume = 100;
  if (p.video_quality != "hd" && p.video_quality != "sd") p.video_quality = "hd";
  if (p.screen_content != "detail" && p.screen_content != "motion") p.screen_content = "detail";
  return p;
}

// Json keeps insertion order, so the order of these lines is the order of keys in the file and in
// the event.
Json Prefs::to_json() const {
  Json j = Json::object();
  j["theme"] = theme;
  j["language"] = language;
  j["notifications"] = notifications;
  j["notification_preview"] = notification_preview;
  j["sounds"] = sounds;
  j["start_at_login"] = start_at_login;
  j["minimize_to_tray"] = minimize_to_tray;
  j["compact_mode"] = compact_mode;
  j["audio_input"] = audio_input;
  j["audio_output"] = audio_output;
  j["video_input"] = video_input;
  j["echo_cancellation"] = echo_cancellation;
  j["noise_suppression"] = noise_suppression;
  j["auto_gain"] = auto_gain;
  j["output_volume"] = output_volume;
  j["video_quality"] = video_quality;
  j["mirror_self"] = mirror_self;
  j["screen_content"] = screen_content;
  return j;
}

std::string Prefs::serialize() const { return kor::json::dump(to_json()); }

// One key per line, indented by two spaces, with no line feed after the closing brace. The comma
// is written before each entry but the first, so none trails the last one.
std::string Prefs::write_pretty() const {
  std::string out;
  out.reserve(128);
  out += "{\n";
  const Json j = to_json();
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out += ",\n";
    first = false;
    out += "  " + Json(it.key()).dump() + ": " + kor::json::dump(*it);
  }
  out += "\n}";
  return out;
}

// Creates the folder as a side effect, even when the caller only wants to read. Failures of either
// step are thrown as Fail.
std::filesystem::path prefs_path(Shell& shell) {
  std::filesystem::path dir;
  try {
    dir = shell.config_dir();
  } catch (const std::exception& e) {
    throw Fail{ui_error(e)};
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Fail{ec.message()};
  return dir / "prefs.json";
}

namespace {
// A missing file and one that cannot be read both give nullopt, which the callers treat as "no
// preferences yet".
std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}
}  // namespace

// Content that cannot be parsed gives the defaults for every field: a volume of 300 discards the
// whole file, whereas 150 is merely lowered to 100. A Fail from prefs_path passes through to the
// caller.
Prefs load_prefs(Shell& shell) {
  auto path = prefs_path(shell);
  auto text = slurp(path);
  if (!text) return Prefs{};
  try {
    return Prefs::deserialize(*text).sanitize();
  } catch (const PrefsError&) {
    return Prefs{};
  }
}

// Returns the values as the file has them, possibly outside the sets sanitize permits. Unlike
// load_prefs it also answers a missing settings folder with defaults instead of throwing.
Prefs read_prefs_unsanitized(Shell& shell) {
  try {
    auto text = slurp(prefs_path(shell));
    if (!text) return Prefs{};
    return Prefs::deserialize(*text);
  } catch (const Fail&) {
    return Prefs{};
  } catch (const PrefsError&) {
    return Prefs{};
  }
}

// The file and the event both carry the sanitized copy, so a listener may receive values that
// differ from the argument.
void store_prefs(Shell& shell, const Prefs& prefs) {
  auto path = prefs_path(shell);
  Prefs clean = prefs.sanitize();
  std::string text = clean.write_pretty();
  try {
    fsx::replace_file(path, text, 0644);
  } catch (const Error& e) {
    throw Fail{e.chain().back()};  // the system's text, as before
  }
  // Reached only after the file was replaced; a failed write throws Fail first and no window hears
  // of the change.
  shell.emit_all("prefs-changed", clean.to_json());
}

}  // namespace kor::lib
