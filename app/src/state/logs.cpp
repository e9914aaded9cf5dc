/*
 * Writes the profile's diagnostic logs and posts desktop notifications. Both log functions find
 * the profile folder, escape the text and hand one finished line to append_log_line; without a
 * folder the line is dropped. Notification texts are shortened before they reach the shell, and
 * send_notification also records the outcome in the notification log.
 */
#include "state/logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "state/config.hpp"
#include "state/notice_text.hpp"
#include "util/clock.hpp"
#include "util/utf8.hpp"

namespace kor::lib {

// Works byte by byte on text already made valid UTF-8, so the multi-byte cases can rely on
// complete sequences. Other multi-byte characters pass through unchanged.
std::string log_escape(const std::string& text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string clean = utf8::lossy(text);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) {
    auto c = static_cast<unsigned char>(clean[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Two hex digits, high half first: byte 0x1b becomes "\x1b".
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c == 0xc2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) < 0xa0) {
      // U+0080..U+009F (the text is valid UTF-8, so the next byte continues it)
      unsigned cp = static_cast<unsigned char>(clean[++i]);
      out += "\\u00";
      out.push_back(kHex[cp >> 4]);
      out.push_back(kHex[cp & 15]);
    } else if (c == 0xe2 && i + 2 < clean.size() && static_cast<unsigned char>(clean[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(clean[i + 2]) == 0xa8 || static_cast<unsigned char>(clean[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(clean[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void append_log_line(const std::filesystem::path& file, std::uintmax_t limit, const std::string& line) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  // The size is checked before the line is added, so a file may pass the limit by its last line
  // and is removed at the next call. For a missing file ec is set and the open below creates it.
  if (!ec && size > limit) std::filesystem::remove(file, ec);
  // Logs may name conversations and devices: only the user reads them.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = line.data();
  size_t left = line.size();
  // write may accept only part of the line, so the loop continues from the first unwritten byte
  // and retries after a signal.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void notify_log(App& app, const std::string& text) {
  std::filesystem::path dir;
  try {
    dir = profile_dir(app);
  } catch (const Fail&) {
    return;
  }
  append_log_line(dir / "notify.log", 65536, std::to_string(util::now_ms()) + " " + log_escape(text) + "\n");
}

void append_call_log(App& app, const std::string& line) {
  std::filesystem::path dir;
  try {
    dir = profile_dir(app);
  } catch (const Fail&) {
    return;
  }
  // Cut before escaping, so the limit counts the caller's characters and no escape is split; the
  // written text can be longer than 2000.
  std::string text = log_escape(utf8::prefix(utf8::lossy(line), 2000));
  append_log_line(dir / "call.log", 262144,
                  std::to_string(util::now_ms()) + " " + app_version() + " " + text + "\n");
}

std::optional<std::string> show_notification(App& app, const std::string& title, const std::string& body,
                                             bool sound, const std::string& tag) {
  const std::string shown_title = notice_field(title, kNoticeTitleChars);
  // Escaping comes after shortening, otherwise the cut could fall inside an entity such as
  // "&amp;".
  const std::string shown_body = escape_markup(notice_field(body, kNoticeBodyChars));
  if (!tag.empty()) return app.shell.post_tagged_notification(tag, shown_title, shown_body, sound);
  return app.shell.post_notification(shown_title, shown_body, sound);
}

std::optional<std::string> send_notification(App& app, const std::string& title, const std::string& body,
                                             bool sound) {
  auto err = show_notification(app, title, body, sound);
  notify_log(app, err ? "not shown: " + *err : "shown");
  return err;
}

}  // namespace kor::lib
