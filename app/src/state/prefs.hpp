// The user's preferences, kept in "prefs.json" in the configuration folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace kor::lib {

struct Prefs {
  std::string theme;
  std::string language;
  bool notifications = true;
  bool notification_preview = false;
  bool sounds = true;
  bool start_at_login = false;
  bool minimize_to_tray = true;
  bool compact_mode = false;
  std::string audio_input;
  std::string audio_output;
  std::string video_input;
  bool echo_cancellation = true;
  bool noise_suppression = true;
  bool auto_gain = true;
  std::uint8_t output_volume = 100;
  std::string video_quality = "hd";
  bool mirror_self = true;
  std::string screen_content = "detail";

  bool operator==(const Prefs&) const = default;

  // Reads a JSON value: absent keys take their defaults, unknown keys are
  // ignored. Throws PrefsError with the reader's description.
  static Prefs from_json(const Json& v);
  // Reads JSON text strictly (a key given twice, trailing text: errors).
  static Prefs deserialize(std::string_view text);
  Prefs sanitize() const;
  Json to_json() const;
  std::string serialize() const;     // compact
  std::string write_pretty() const;  // two-space indent, no final line end
};

struct PrefsError {
  std::string reason;
};

// The folder's "prefs.json"; creates the folder. Throws Fail with the text.
std::filesystem::path prefs_path(Shell& shell);
// get_prefs: the stored preferences, sanitised, or the defaults.
Prefs load_prefs(Shell& shell);
// The event pump's read: not sanitised; every failure gives the defaults.
Prefs read_prefs_unsanitized(Shell& shell);
// set_prefs after the argument was read: sanitise, write, announce.
void store_prefs(Shell& shell, const Prefs& prefs);

}  // namespace kor::lib
