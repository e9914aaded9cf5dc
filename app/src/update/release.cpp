/*
 * Decides whether a server's answer is a genuine release and turns its text into a Release.
 * verify_release_with decodes the answer and the key, checks the Ed25519 signature over the exact
 * release bytes and returns them as text; parse_release then reads that text as key=value lines.
 * Parsing itself knows nothing of signatures, so verification has to come first. Failures of the
 * signature, the key or the content are thrown as UpdateError, whose kind tells callers what went
 * wrong.
 */
#include "update/release.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "util/base64.hpp"
#include "util/ossl.hpp"
#include "util/utf8.hpp"

namespace kor::update {

namespace {

// The two texts that end in a colon and a space are completed with the detail by message_of; the
// others stand alone.
const char* text_of(UpdateErrorKind k) {
  switch (k) {
    case UpdateErrorKind::BadKey: return "release key unreadable";
    case UpdateErrorKind::BadSignature: return "release signature invalid";
    case UpdateErrorKind::Malformed: return "release description invalid: ";
    case UpdateErrorKind::NotNewer: return "version not newer than the installed one";
    case UpdateErrorKind::Rollback: return "release description older than the last accepted one (anti-rollback)";
    case UpdateErrorKind::SizeMismatch: return "archive size differs";
    case UpdateErrorKind::HashMismatch: return "archive SHA-256 differs";
    case UpdateErrorKind::UnexpectedFile: return "unexpected file in archive: ";
  }
  return "";
}

std::string message_of(UpdateErrorKind k, const std::string& detail) {
  std::string m = text_of(k);
  if (k == UpdateErrorKind::Malformed || k == UpdateErrorKind::UnexpectedFile) m += detail;
  return m;
}

[[noreturn]] void malformed(std::string detail) { throw UpdateError(UpdateErrorKind::Malformed, std::move(detail)); }

// The 12 bytes that must open the decoded key. The 32 key bytes follow, which makes 44 in total.
constexpr std::array<std::uint8_t, 12> kSpkiHeader = {0x30, 0x2A, 0x30, 0x05, 0x06, 0x03,
                                                      0x2B, 0x65, 0x70, 0x03, 0x21, 0x00};

using Bn = std::unique_ptr<BIGNUM, ossl::Deleter<BIGNUM, BN_free>>;
using BnCtx = std::unique_ptr<BN_CTX, ossl::Deleter<BN_CTX, BN_CTX_free>>;

// Whether 32 bytes are the compressed form of a point of edwards25519:
// y below p, and x^2 = (y^2 - 1) / (d y^2 + 1) has a root whose sign fits.
bool is_curve_point(const std::uint8_t* enc) {
  std::uint8_t be[32];
  // The encoding is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. The
  // top bit, now in be[0], is the sign of x and is removed before y is read.
  for (int i = 0; i < 32; ++i) be[i] = enc[31 - i];
  bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7F;
  BnCtx ctx(BN_CTX_new());
  Bn p(BN_new()), d(BN_new()), y(BN_bin2bn(be, 32, nullptr)), y2(BN_new()), u(BN_new()), v(BN_new()),
      x2(BN_new()), e(BN_new()), r(BN_new()), one(BN_new());
  if (!ctx || !p || !d || !y || !y2 || !u || !v || !x2 || !e || !r || !one) return false;
  // p = 2^255 - 19; d = -121665 / 121666 mod p.
  BN_one(one.get());
  BN_lshift(p.get(), one.get(), 255);
  BN_sub_word(p.get(), 19);
  // A y of p or more would be a second encoding of a smaller value and is refused.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  Bn num(BN_new()), den(BN_new());
  BN_set_word(num.get(), 121665);
  // p - 121665 stands for -121665 modulo p.
  BN_sub(num.get(), p.get(), num.get());
  BN_set_word(den.get(), 121666);
  if (!BN_mod_inverse(den.get(), den.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(d.get(), num.get(), den.get(), p.get(), ctx.get());
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  // u = y^2 - 1 and, two steps on, v = d y^2 + 1; the division u / v is done by multiplying with
  // the inverse of v.
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
  // x = 0 has no negative, so the sign bit must be clear. For y = 1, u is 0 and only the encoding
  // without the sign bit passes.
  if (BN_is_zero(x2.get())) return !sign;
  // Euler's criterion: x2^((p-1)/2) == 1 for a square.
  BN_sub(e.get(), p.get(), one.get());
  // p - 1 is even, so the shift halves it exactly.
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(r.get());
}

// An answer that is no object, or a field that is missing or no string, gives an empty text
// instead of a JSON exception.
std::string json_string_or_empty(const nlohmann::json& answer, const char* name) {
  if (!answer.is_object()) return "";
  auto it = answer.find(name);
  if (it == answer.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    std::uint64_t dgt = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 a next digit of 5
    // gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - dgt) / 10) return std::nullopt;
    v = v * 10 + dgt;
  }
  return v;
}

// nullptr means the key is missing, which differs from a key with an empty value. The pointer is
// valid as long as the map entry.
const std::string* find(const std::map<std::string, std::string>& keys, const std::string& k) {
  auto it = keys.find(k);
  return it == keys.end() ? nullptr : &it->second;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count to the year before, so the leap day comes last in the shifted year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The day within a year that starts on 1 March: 1 March gives 0, 1 January gives 306.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days. 1970-01-01 has era 4 and doe 135080, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

// 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

// parse_version refuses leading zeros, so a parsed version gives back its original text, and the
// installer can compare it as a string.
std::string ReleaseVersion::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

UpdateError::UpdateError(UpdateErrorKind kind, std::string detail)
    : Error(message_of(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string UpdateError::debug() const {
  // Indexed by the kind's number, so the order must follow the declaration of UpdateErrorKind.
  static const char* names[] = {"BadKey",       "BadSignature", "Malformed",    "NotNewer",
                                "Rollback",     "SizeMismatch", "HashMismatch", "UnexpectedFile"};
  std::string n = names[static_cast<int>(kind_)];
  if (kind_ == UpdateErrorKind::Malformed || kind_ == UpdateErrorKind::UnexpectedFile)
    n += "(" + nlohmann::json(detail_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  return n;
}

Bytes release_key_from(std::string_view pem) {
  std::string joined;
  size_t start = 0;
  while (start <= pem.size()) {
    size_t end = pem.find('\n', start);
    std::string_view line = pem.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A carriage return kept from a Windows line ending would end up in the middle of the joined
    // base64.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The BEGIN and END lines are dropped and the remaining lines joined into one base64 text.
    if (line.substr(0, 5) != "-----") joined += line;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t b = 0, e = joined.size();
  while (b < e && ws(joined[b])) ++b;
  while (e > b && ws(joined[e - 1])) --e;
  Bytes der;
  try {
    der = base64::decode_std(std::string_view(joined).substr(b, e - b));
  } catch (const Error&) {
    throw UpdateError(UpdateErrorKind::BadKey);
  }
  // The size is tested first, so the comparison never reads beyond a short buffer.
  if (der.size() != 44 || !std::equal(kSpkiHeader.begin(), kSpkiHeader.end(), der.begin()))
    throw UpdateError(UpdateErrorKind::BadKey);
  // Bytes that are no curve point are reported as a bad key here, not later as a bad signature.
  if (!is_curve_point(der.data() + 12)) throw UpdateError(UpdateErrorKind::BadKey);
  return Bytes(der.begin() + 12, der.end());
}

Bytes release_key() { return release_key_from(builtin_release_key()); }

std::string verify_release_with(const nlohmann::json& answer, std::string_view key_pem) {
  Bytes release = base64::decode_std(json_string_or_empty(answer, "release"));
  Bytes signature = base64::decode_std(json_string_or_empty(answer, "signature"));
  Bytes key = release_key_from(key_pem);
  if (signature.size() != 64) throw UpdateError(UpdateErrorKind::BadSignature);
  ossl::Pkey pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  ossl::MdCtx md(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, hence the null arguments, and OpenSSL verifies it in one
  // call over the whole message.
  if (!pk || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pk.get()) != 1 ||
      EVP_DigestVerify(md.get(), signature.data(), signature.size(), release.data(), release.size()) != 1) {
    ossl::last_error();
    throw UpdateError(UpdateErrorKind::BadSignature);
  }
  // Size and encoding are judged after the signature, so these errors concern only text that was
  // really signed.
  if (release.size() > kMaxReleaseBytes) malformed("too large");
  std::string text(release.begin(), release.end());
  if (!utf8::valid(text)) malformed("not UTF-8");
  return text;
}

std::string verify_release(const nlohmann::json& answer) {
  return verify_release_with(answer, builtin_release_key());
}

ReleaseVersion parse_version(std::string_view text) {
  // malformed never returns; the declared return type only lets the callers write "return fail()".
  auto fail = [&]() -> ReleaseVersion { malformed("version " + std::string(text)); };
  std::uint32_t parts[3];
  size_t n = 0, start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view part = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (n == 3) return fail();
    // Five digits at most keep a part at 99999 or below, well inside 32 bits. "0" is allowed, "01"
    // is not.
    if (part.empty() || part.size() > 5 || (part.size() > 1 && part[0] == '0')) return fail();
    std::uint32_t v = 0;
    for (char c : part) {
      if (!is_digit(c)) return fail();
      v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    parts[n++] = v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n != 3) return fail();
  return ReleaseVersion{parts[0], parts[1], parts[2]};
}

std::optional<Instant> parse_date_time(std::string_view s) {
  // Gives -1 for a position past the end or a character that is no digit, which the range checks
  // below then refuse.
  auto num = [&](size_t pos, size_t len) -> int {
    if (pos + len > s.size()) return -1;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (!is_digit(s[i])) return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // 19 characters of date and time and at least one for the zone; this also makes the fixed
  // positions below readable.
  if (s.size() < 20) return std::nullopt;
  int year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
  // Second 60 is accepted for leap seconds and counts as the first second of the next minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 60)
    return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int max_day = mdays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day > max_day) return std::nullopt;
  size_t i = 19;
  std::uint32_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t first = i;
    // The first digit is worth 100000000 nanoseconds, so ".25" gives 250000000. After nine digits
    // scale is 0 and further digits add nothing.
    std::uint32_t scale = 100000000;
    while (i < s.size() && is_digit(s[i])) {
      nanos += static_cast<std::uint32_t>(s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == first) return std::nullopt;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh = num(i + 1, 2), om = num(i + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    // East of UTC is positive: "+02:00" gives 7200 and "-02:00" gives -7200.
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone.
  if (i != s.size()) return std::nullopt;
  // The offset is subtracted to reach UTC: 2024-05-01T12:00:00+02:00 is day 19844 at 10:00, so
  // 1714557600.
  std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                      hour * 3600 + minute * 60 + second - offset;
  return Instant{secs, nanos};
}

std::optional<ReleasePackage> parse_package(const std::map<std::string, std::string>& keys, std::string_view entry) {
  std::string e(entry);
  const std::string* version = find(keys, e + "_version");
  // The version key alone decides whether the package is offered. Once it is there, the file,
  // digest and size are required too.
  if (!version) return std::nullopt;
  ReleasePackage p;
  p.version = parse_version(*version);

  const std::string* file = find(keys, e + "_file");
  // The name becomes part of the download's request path, so slashes, "%" and "?" are excluded, as
  // are a leading dot and "..".
  bool file_ok = file && !file->empty() && file->size() <= 128 && is_alnum((*file)[0]) &&
                 file->find("..") == std::string::npos &&
                 std::all_of(file->begin(), file->end(), [](char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; });
  if (!file_ok) malformed(e + "_file");
  p.file = *file;

  const std::string* digest = find(keys, e + "_sha256");
  if (!digest) malformed(e + "_sha256");
  // Upper-case digits are accepted but stored in lower case, so equal digests have one form.
  std::string lower = *digest;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower.size() != 64 || !std::all_of(lower.begin(), lower.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }))
    malformed(e + "_sha256");
  p.sha256 = lower;

  const std::string* size = find(keys, e + "_size");
  std::optional<std::uint64_t> n = size ? parse_u64(*size) : std::nullopt;
  // A missing, unreadable or overflowing size fails the same way as a size of 0.
  if (!n || *n == 0) malformed(e + "_size");
  p.size = *n;
  return p;
}

Release parse_release(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::map<std::string, std::string> keys;
  size_t start = 0;
  // An empty text skips the loop and then fails at the missing format.
  while (start <= text.size() && !text.empty()) {
    size_t end = text.find('\n', start);
    std::string_view piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (!piece.empty()) {
      // Only the first "=" separates, so "notes=a=b" has the value "a=b".
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) malformed("line " + std::string(piece));
      std::string key(piece.substr(0, eq));
      if (key.empty()) malformed("key ");
      // emplace does not replace an entry, so a repeated key is an error and never a silent choice
      // between two values. Unknown keys are stored but not read.
      if (!keys.emplace(key, std::string(piece.substr(eq + 1))).second) malformed("key " + key);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto get = [&](const char* k) { return find(keys, k); };
  Release r;
  const std::string* v = get("format");
  if (!v || *v != "1") malformed("format");
  v = get("product");
  if (!v || *v != "korvale") malformed("product");
  v = get("channel");
  if (!v || (*v != "beta" && *v != "stable")) malformed("channel");
  r.channel = *v;
  v = get("published");
  // A missing date is parsed as an empty text, which is too short and so ends in the same error as
  // a bad one.
  auto published = parse_date_time(v ? *v : std::string());
  if (!published) malformed("published");
  r.published = *published;
  v = get("severity");
  // Only a missing key means "normal"; a key with an empty value is refused below.
  r.severity = v ? *v : "normal";
  if (r.severity != "normal" && r.severity != "security" && r.severity != "critical") malformed("severity");
  // A platform without a version key stays empty; one with a faulty entry makes the whole release
  // invalid, even for the other platforms.
  r.client_win = parse_package(keys, "client_win");
  r.client_mac = parse_package(keys, "client_mac");
  r.client_android = parse_package(keys, "client_android");
  v = get("min_server_for_client");
  if (v) r.min_server_for_client = parse_version(*v);
  v = get("notes");
  r.notes = v ? *v : "";
  return r;
}

}  // namespace kor::update
