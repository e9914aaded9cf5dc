// Desktop notifications and the plain diagnostic logs of the profile folder.
#pragma once

#include <optional>
#include <string>

#include "commands/dispatch.hpp"

namespace kor::lib {

// One line in "notify.log": time in ms, a space, the text. The file starts
// over above 65536 bytes. Every failure is ignored.
void notify_log(App& app, const std::string& text);
// One line in "call.log": time in ms, the version and at most 2000
// characters of the line. The file starts over above 262144 bytes.
void append_call_log(App& app, const std::string& line);
// Shows a notification of plain texts: the title and the body shortened, the
// body escaped (state/notice_text.hpp); the failure text, or nullopt.
// With a `tag`, it stays under that tag until withdrawn (Shell).
std::optional<std::string> show_notification(App& app, const std::string& title, const std::string& body,
                                             bool sound, const std::string& tag = "");
// show_notification, then "shown" or "not shown: {}" in "notify.log".
std::optional<std::string> send_notification(App& app, const std::string& title, const std::string& body,
                                             bool sound);

// The text made safe for one log line: a backslash becomes "\\", tab, line
// feed and carriage return "\t", "\n", "\r", every other control character
// "\xNN" (C0 and DEL) or "\uNNNN" (C1, and the line and paragraph
// separators), so a caller's text can never start a line of its own.
// Invalid UTF-8 is replaced first.
std::string log_escape(const std::string& text);

// The append primitive behind both logs (exposed for tests).
void append_log_line(const std::filesystem::path& file, std::uintmax_t limit, const std::string& line);

}  // namespace kor::lib
