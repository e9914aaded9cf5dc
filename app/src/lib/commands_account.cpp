// Account, profile and avatar commands: the local checks come first, then
// the connection.
#include "lib/commands.hpp"
#include "lib/windows.hpp"
#include "util/utf8.hpp"

namespace kor::lib::cmd {

namespace {

// 15 * 1024 * 1024 bytes; an image of exactly this size is still accepted.
constexpr std::size_t kAvatarLimit = 15728640;

// Being [[noreturn]], it lets commands that return an Answer end with this call and no return
// statement.
[[noreturn]] void not_built(const char* what) {
  throw Fail{std::string(what) + " is not part of this build"};
}

// Covers the code points with Unicode's White_Space property. The zero width space U+200B is not
// among them, so it is not trimmed. The argument must be a decoded code point: the bytes 0x85 and
// 0xA0 also occur inside other characters.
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
  // The lead byte gives the length, then each continuation byte adds six bits: E3 80 80 has length
  // 3 and yields 0x3000. A sequence that would run past the end is read as a single byte, so no
  // access goes beyond the string.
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
  // The end is also found by walking forward, because lengths are known only from lead bytes.
  // `last_end` stops after the last character that is not white space: for two spaces, "a b" and
  // two spaces, b is 2 and last_end 5, which gives "a b". Text of white space alone gives an empty
  // string.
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
  // Looked up for its failure alone: without a connection the command reports that before it gets
  // to not_built.
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer add_security_key(Call& c) {
  auto name = trim_unicode(c.args.str("name"));
  bool platform = c.args.boolean("platform");
  // The length is checked after trimming, so a name of spaces counts as empty; 64 characters pass
  // and 65 do not.
  if (name.empty() || utf8::length(name) > 64) throw Fail{"invalid_key_name"};
  if (platform) throw Fail{"key_kind_not_allowed"};
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer remove_security_key(Call& c) {
  // Read for the argument check only; the value is not used further.
  c.args.str("id");
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer verify_account(Call& c) {
  c.args.str("password");
  c.args.opt_str("code");
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer change_password(Call& c) {
  c.args.str("new");
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer open_admin(Call& c) {
  c.args.opt_str("code");
  // An admin window that is already open is brought forward without needing a connection.
  if (c.app.shell.has_window("admin")) {
    bring_to_front(c.app, "admin");
    return Json(nullptr);
  }
  auto conn = connection(c.app.core);
  not_built("the administration console");
}

Answer profile(Call& c) {
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer org_policies(Call& c) {
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer pick_avatar(Call& c) {
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer set_avatar_image(Call& c) {
  const RawBody* raw = c.args.raw();
  if (!raw) throw Fail{"bad_request"};
  // Checked before the body is copied, so an oversized image costs no second buffer.
  if (raw->body.size() > kAvatarLimit) throw Fail{"avatar_too_large"};
  Bytes copy = raw->body;
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer remove_avatar(Call& c) {
  auto conn = connection(c.app.core);
  not_built("account management");
}

Answer avatar(Call& c) {
  auto user = c.args.str("user");
  auto at = c.args.str("at");
  // The cache key is the pair of `user` and `at`, so the same user with another `at` is a miss.
  // The bytes are copied out inside the callback, so no reference into the shared cache outlives
  // it. A hit is answered without a connection.
  std::optional<Bytes> hit = c.app.core.avatars.with([&](auto& cache) -> std::optional<Bytes> {
    auto it = cache.find({user, at});
    if (it == cache.end()) return std::nullopt;
    return it->second;
  });
  if (hit) return Answer::bytes(std::move(*hit));
  auto conn = connection(c.app.core);
  not_built("account management");
}

}  // namespace kor::lib::cmd
