// Account, profile and avatar commands: the local checks come first, then
// the connection.
#include <cerrno>
#include <cstring>
#include <fstream>

#include "admin/window.hpp"
#include "commands/commands.hpp"
#include "commands/keydialog.hpp"
#include "shell/windows.hpp"
#include "session/connection.hpp"
#include "util/utf8.hpp"

namespace kor::lib::cmd {

namespace {

// 15 MiB (15 × 1024 × 1024). It limits pictures to be uploaded as well as those kept in the cache.
constexpr std::size_t kAvatarLimit = 15728640;
// What the avatar cache may hold in all; it starts over when full.
constexpr std::size_t kAvatarCacheBytes = std::size_t{64} << 20;

// These are the code points with Unicode's White_Space property. The zero-width space U+200B is
// not one of them, so a name made only of it does not count as empty.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

}  // namespace kor::lib::cmd

namespace kor::lib {

// Removes Unicode white space from both ends of valid UTF-8 text.
std::string trim_unicode(const std::string& s) {
  // Reads the code point at i, taking its length from the lead byte: E3 80 80 has length 3 and
  // gives 3 << 12 = 0x3000, the ideographic space. A sequence that would run past the end is read
  // as a single byte, so no access leaves the string.
  auto decode_at = [&](size_t i, size_t& len) -> std::uint32_t {
    unsigned char c = static_cast<unsigned char>(s[i]);
    len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = 1;
    std::uint32_t cp = len == 1 ? c : c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
  };
  size_t b = 0;
  while (b < s.size()) {
    size_t len;
    if (!cmd::is_white_space(decode_at(b, len))) break;
    b += len;
  }
  // Goes forward, since only lead bytes tell the lengths, and remembers the end of the last
  // character that is not white space. For "  a b " the start is 2 and last_end becomes 5, which
  // gives "a b" with its inner space kept. Text of white space alone gives an empty string.
  size_t e = b;
  size_t last_end = b;
  while (e < s.size()) {
    size_t len;
    std::uint32_t cp = decode_at(e, len);
    e += len;
    if (!cmd::is_white_space(cp)) last_end = e;
  }
  return s.substr(b, last_end - b);
}

}  // namespace kor::lib

namespace kor::lib::cmd {

Answer my_keys(Call& c) {
  auto conn = connection(c.app.core);
  // run_blocking hands back the lambda's result, so the lambda has finished by then, and capturing
  // the local `conn` by reference is sound.
  return Json(run_blocking([&] { return conn->my_keys(); }));
}

Answer add_security_key(Call& c) {
  auto name = trim_unicode(c.args.str("name"));
  bool platform = c.args.boolean("platform");
  // The name was trimmed first, so one made of spaces is refused as empty. Both refusals come
  // before the connection is fetched, so wrong input costs no request.
  if (name.empty() || utf8::length(name) > 64) throw Fail{"invalid_key_name"};
  if (platform) throw Fail{"key_kind_not_allowed"};
  auto conn = connection(c.app.core);
  AuthenticatorRef key = authenticator(c.app);
  run_blocking([&] { conn->register_key(name, false, *key); });
  return Json(nullptr);
}

Answer remove_security_key(Call& c) {
  auto id = c.args.str("id");
  auto conn = connection(c.app.core);
  run_blocking([&] { conn->remove_key(id); });
  return Json(nullptr);
}

Answer verify_account(Call& c) {
  auto password = c.args.str("password");
  auto code = c.args.opt_str("code");
  auto conn = connection(c.app.core);
  AuthenticatorRef key = authenticator(c.app);
  run_blocking([&] { conn->verify(password, code, *key); });
  return Json(nullptr);
}

Answer change_password(Call& c) {
  auto new_password = c.args.str("new");
  auto conn = connection(c.app.core);
  run_blocking([&] { conn->change_password(new_password); });
  return Json(nullptr);
}

Answer open_admin(Call& c) {
  auto code = c.args.opt_str("code");
  // An open console is only brought to the front: no key is asked for, and `code` goes unused.
  if (c.app.shell.has_window("admin")) {
    if (auto err = admin::open_window(c.app)) throw Fail{*err};
    return Json(nullptr);
  }
  auto conn = connection(c.app.core);
  AuthenticatorRef key = authenticator(c.app);
  // This must come before the window is opened: if it throws, no console appears.
  run_blocking([&] { conn->admin_access(code, *key); });
  if (auto err = admin::open_window(c.app)) throw Fail{*err};
  return Json(nullptr);
}

Answer profile(Call& c) {
  auto conn = connection(c.app.core);
  session::Profile p = run_blocking([&] { return conn->profile(); });
  return Json{{"user_id", p.user_id},
              {"display_name", p.display_name},
              {"avatar_at", p.avatar_at ? Json(*p.avatar_at) : Json(nullptr)},
              {"can_admin", p.can_admin}};
}

// Besides reading the policies, this applies one of them to the main window. A missing field or
// one of the wrong type counts as absent and gets its default, so {"watermark": "yes"} yields
// false.
Answer org_policies(Call& c) {
  auto conn = connection(c.app.core);
  json::Json session = run_blocking([&] { return conn->get_session(); });
  // object_at() returns references into `session` or to this empty object, so both must live until
  // the answer is built.
  const json::Json none = json::Json::object();
  auto object_at = [&](const json::Json& v, const char* key) -> const json::Json& {
    if (!v.is_object()) return none;
    auto it = v.find(key);
    return it != v.end() && it->is_object() ? *it : none;
  };
  const json::Json& policies = object_at(session, "policies");
  const json::Json& sessions = object_at(session, "sessions");
  auto flag = [](const json::Json& obj, const char* key, bool fallback) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  // A negative or fractional number gives 0, just like a missing one.
  auto count = [](const json::Json& obj, const char* key) -> std::uint64_t {
    auto it = obj.find(key);
    return it != obj.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
  };
  // Without a clear "false" in the policies, the protection stays on.
  bool protect = flag(policies, "screen_capture_protection", true);
  c.app.shell.set_content_protection("main", protect);
  return Json{{"screen_capture_protection", protect},
              {"idle_lock_minutes", count(sessions, "idle_lock_minutes")},
              {"message_retention_days", count(policies, "message_retention_days")},
              {"allow_ephemeral", flag(policies, "allow_ephemeral", false)},
              {"watermark", flag(policies, "watermark", false)},
              {"allow_external_clipboard", flag(policies, "allow_external_clipboard", true)}};
}

Answer pick_avatar(Call& c) {
  // Fetched before the file dialog, so a failure here comes before the user has to choose a file.
  auto conn = connection(c.app.core);
  auto chosen = c.app.shell.pick_files(false, {FileFilter{"PNG, JPEG", {"png", "jpg", "jpeg"}}});
  // Null tells the page that no file was chosen; it is not an error.
  if (!chosen || chosen->empty()) return Json(nullptr);
  const std::filesystem::path path = chosen->front();
  std::error_code ec;
  // The size is checked before reading, so a file that is too large is never loaded into memory.
  std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) throw Fail{ec.message()};
  if (size > kAvatarLimit) throw Fail{"avatar_too_large"};
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened ends here: its stream has failed without being at its end.
  if (!in && !in.eof()) throw Fail{std::strerror(errno)};
  std::optional<std::string> at = run_blocking([&] { return conn->upload_avatar(std::move(bytes)); });
  return at ? Json(*at) : Json(nullptr);
}

Answer set_avatar_image(Call& c) {
  // Only a message with "bytes" carries a raw body; a call with JSON arguments is refused.
  const RawBody* raw = c.args.raw();
  if (!raw) throw Fail{"bad_request"};
  if (raw->body.size() > kAvatarLimit) throw Fail{"avatar_too_large"};
  std::string copy(raw->body.begin(), raw->body.end());
  auto conn = connection(c.app.core);
  std::optional<std::string> at = run_blocking([&] { return conn->upload_avatar(std::move(copy)); });
  return at ? Json(*at) : Json(nullptr);
}

Answer remove_avatar(Call& c) {
  auto conn = connection(c.app.core);
  run_blocking([&] { conn->remove_avatar(); });
  return Json(nullptr);
}

// The cache key is the pair of user and stamp, so a new stamp misses the cache and leads to a
// download. The connection is asked by user alone; `at` serves only as part of the key.
Answer avatar(Call& c) {
  auto user = c.args.str("user");
  auto at = c.args.str("at");
  std::optional<Bytes> hit = c.app.core.avatars.with([&](auto& cache) -> std::optional<Bytes> {
    auto it = cache.find({user, at});
    if (it == cache.end()) return std::nullopt;
    return it->second;
  });
  if (hit) return Answer::bytes(std::move(*hit));
  auto conn = connection(c.app.core);
  // The download runs outside with(), so the cache is not tied up meanwhile. Two calls that miss
  // together both download, and the later one replaces the entry.
  Bytes bytes = run_blocking([&] { return conn->avatar(user); });
  // A larger picture is still returned to the page but not kept.
  if (bytes.size() <= kAvatarLimit) {
    c.app.core.avatars.with([&](auto& cache) {
      // The user's older stamps will not be asked for again.
      std::size_t held = 0;
      // One pass drops all of this user's entries and adds up the sizes of the others.
      for (auto it = cache.begin(); it != cache.end();) {
        if (it->first.first == user) {
          it = cache.erase(it);
        } else {
          held += it->second.size();
          ++it;
        }
      }
      // With 60 MiB held, a picture of 4 MiB still fits exactly, while one of 5 MiB empties the
      // cache and is then its only entry. As a single picture has at most 15 MiB, the total stays
      // within the limit.
      if (held + bytes.size() > kAvatarCacheBytes) cache.clear();
      // Stored as a copy, because the bytes are still needed for the answer below.
      cache[{user, at}] = bytes;
    });
  }
  return Answer::bytes(std::move(bytes));
}

}  // namespace kor::lib::cmd
