/*
 * Turns an address as typed into a socket address, and accepts a server's hello answer only with a
 * proof made from the setup code. address_text tidies the typed text and adds a port, and resolve
 * takes that text and gives a numeric address. verify_hello checks the proof's parameters, hashes
 * the authority certificate, recomputes the proof with expected_proof and reads the descriptive
 * members only after the two match. owner_body then builds the account request from the stored
 * code and the verified hello. The functions keep no state between calls, and bad input ends in an
 * empty optional or a thrown error.
 */
#include "firstsetup/firstsetup.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "session/http.hpp"
#include "tpm/devicekey.hpp"
#include "util/base64.hpp"

namespace kor::firstsetup {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Unicode white space at both ends (ASCII, NEL, NBSP and the U+2000 block etc.).
size_t ws_prefix_len(std::string_view s) {
  static const char* const wide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                     "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  if (is_ws(s[0])) return 1;
  for (const char* w : wide)
    if (s.substr(0, std::strlen(w)) == w) return std::strlen(w);
  // U+2000..U+200A
  if (s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// The result is a view into the caller's text, so that text must outlive it. Both loops end
// because a prefix length of 0 means that no white space was found.
std::string_view trim_unicode(std::string_view s) {
  while (size_t n = ws_prefix_len(s)) s.remove_prefix(n);
  // Trailing: test each candidate suffix length.
  for (bool again = true; again && !s.empty();) {
    again = false;
    // A suffix is removed only when one white space character covers it exactly. With a three-byte
    // space at the end, n = 1 and n = 2 see only its continuation bytes, which match nothing, and
    // n = 3 removes the whole character.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (ws_prefix_len(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  return s;
}

// A port: an optional "+", then one or more decimal digits (leading zeros
// allowed), with a value of at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  // The sign is let through here, but parse_socket_addr refuses it afterwards, so only the
  // "host:port" path accepts "+80".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps v at 655359 or less (65535 * 10 + 9), so the 32-bit value
    // cannot wrap however many digits follow.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

// Strict dotted quad: four decimal octets, no leading zeros (other than "0").
bool parse_v4(std::string_view s, in_addr* out) {
  int parts = 0;
  std::uint32_t acc = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t start = i;
    std::uint32_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<std::uint32_t>(s[i] - '0');
      // The second test stops at a fourth digit. It is needed for texts such as "0001", whose
      // value alone would pass.
      if (v > 255 || i - start >= 3) return false;
      ++i;
    }
    if (i == start || (i - start > 1 && s[start] == '0')) return false;
    acc = (acc << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Text left after the fourth octet refuses the whole address: "1.2.3.4.5" stops at i = 7 of 9
  // characters.
  if (i != s.size()) return false;
  out->s_addr = htonl(acc);
  return true;
}

// inet_pton needs a terminated string, which a view does not promise, hence the copy. The limit of
// 45 characters is INET6_ADDRSTRLEN without its terminator.
bool parse_v6(std::string_view s, in6_addr* out) {
  if (s.empty() || s.size() > 45) return false;
  std::string z(s);
  return inet_pton(AF_INET6, z.c_str(), out) == 1;
}

Bytes sha256(const Bytes& b) {
  Bytes h(32);
  SHA256(b.data(), b.size(), h.data());
  return h;
}

}  // namespace

// A text that starts with a bracket is read as IPv6 only and never tried as IPv4. The address is
// printed again from its binary form, so different spellings give one text: "[0:0:0:0:0:0:0:1]:80"
// becomes "::1" with port 80.
std::optional<net::SocketAddress> parse_socket_addr(std::string_view text) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    in6_addr ip6{};
    if (!parse_v6(text.substr(1, close - 1), &ip6)) return std::nullopt;
    std::string_view port_text = text.substr(close + 2);
    auto port = parse_port(port_text);
    // The order of the two tests matters: an empty port text yields no port, and port_text[0] must
    // not be read then.
    if (!port || port_text[0] == '+') return std::nullopt;
    inet_ntop(AF_INET6, &ip6, buf, sizeof buf);
    return net::SocketAddress{buf, *port};
  }
  // The last colon is the separator, so an IPv6 text without brackets leaves colons in the host
  // part, which parse_v4 refuses.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  in_addr ip4{};
  if (!parse_v4(text.substr(0, colon), &ip4)) return std::nullopt;
  std::string_view port_text = text.substr(colon + 1);
  auto port = parse_port(port_text);
  if (!port || port_text[0] == '+') return std::nullopt;
  inet_ntop(AF_INET, &ip4, buf, sizeof buf);
  return net::SocketAddress{buf, *port};
}

// Separators and spaces drop out, so "ab-12 c" and "AB12C" lead to the same proof key. At most one
// character is written for each one read, so the reserved size is enough.
SecretString normalize_code(std::string_view code) {
  SecretString out;
  out.reserve(code.size());
  for (char c : code) {
    if (c >= 'a' && c <= 'z')
      out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out.push_back(c);
  }
  return out;
}

std::optional<std::string> json_str(const json::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::vector<std::string> string_list(const json::Json& v) {
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

Error console_unreachable(const net::SocketAddress& addr, const std::string& message) {
  ApiError e;
  // No HTTP answer has status 0, so this error cannot be mistaken for one the server sent.
  e.status = 0;
  e.code = "console_unreachable";
  e.field = "address";
  e.reason = addr.to_string() + ": " + message;
  return Error::api(std::move(e));
}

std::string address_text(std::string_view typed) {
  std::string_view s = trim_unicode(typed);
  while (s.substr(0, 8) == "https://") s.remove_prefix(8);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) throw ApiError::make("invalid_address", "address");
  if (parse_socket_addr(s)) return std::string(s);
  // A single colon followed by a valid port is kept as typed. With a second colon the text may be
  // a bare IPv6 address, where the 5 of "2001:db8::5" would otherwise pass for a port.
  size_t colon = s.rfind(':');
  if (colon != std::string_view::npos && s.substr(0, colon).find(':') == std::string_view::npos &&
      parse_port(s.substr(colon + 1)))
    return std::string(s);
  // "::1" becomes "[::1]:8790", while "[::1]" already has its brackets and only gets the port. A
  // bad port such as "host:abc" is bracketed too, and resolve then refuses it.
  if (s.find(':') != std::string_view::npos && s[0] != '[')
    return "[" + std::string(s) + "]:" + std::to_string(kDefaultPort);
  return std::string(s) + ":" + std::to_string(kDefaultPort);
}

// A numeric text returns at once, without a lookup. A name goes through getaddrinfo, which can
// block the calling thread.
net::SocketAddress resolve(const std::string& text) {
  if (auto lit = parse_socket_addr(text)) return *lit;
  size_t colon = text.rfind(':');
  auto not_found = [] { return ApiError::make("address_not_found", "address"); };
  if (colon == std::string::npos) throw not_found();
  auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (!port) throw not_found();
  std::string host = text.substr(0, colon);
  // A host with brackets or colons left is no name a resolver could know.
  if (host.empty() || host.find_first_of("[]:") != std::string::npos) throw not_found();
  // Both address families are asked for. Naming the socket type keeps getaddrinfo from listing the
  // same address once for each type.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) throw not_found();
  // `any` holds the first usable address and `v4` the first IPv4 one, where the loop stops. For a
  // list of IPv6, IPv4, IPv6 the second entry is picked.
  std::optional<net::SocketAddress> v4, any;
  for (const addrinfo* p = res; p; p = p->ai_next) {
    auto a = net::SocketAddress::from_sockaddr(p->ai_addr);
    if (!a) continue;
    if (!any) any = a;
    if (!a->is_v6()) {
      v4 = a;
      break;
    }
  }
  // The list is released before the check below can throw, and the chosen addresses no longer
  // depend on it.
  freeaddrinfo(res);
  std::optional<net::SocketAddress> pick = v4 ? v4 : any;
  if (!pick) throw not_found();
  // getaddrinfo was given no service, so its entries carry no port and the one from the text is
  // set here.
  pick->port = *port;
  return *pick;
}

// The nonce ties the proof to one request and the hash ties it to one certificate, so a change in
// either gives another result. The iteration count must fit an int for OpenSSL; verify_hello lets
// at most 20000000 through.
Bytes expected_proof(std::string_view normalized_code, std::uint32_t iterations, const Bytes& nonce,
                     const Bytes& ca_hash) {
#ifdef KOR_FUZZING
  // Fuzz builds derive with a token cost, so that the checks after the proof
  // are reached thousands of times a second; the rules on the count stay.
  iterations = 1 + iterations % 8;
#endif
  SecretBytes key(32);
  if (PKCS5_PBKDF2_HMAC(normalized_code.data(), static_cast<int>(normalized_code.size()),
                        reinterpret_cast<const unsigned char*>(kProofSalt.data()), static_cast<int>(kProofSalt.size()),
                        static_cast<int>(iterations), EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1)
    throw Error("deriving the setup proof key");
  // The parts are joined without separators. The label has 19 bytes and a SHA-256 hash 32, so the
  // bytes between them can only be the nonce.
  Bytes msg(kProofLabel.begin(), kProofLabel.end());
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  msg.insert(msg.end(), ca_hash.begin(), ca_hash.end());
  Bytes mac(32);
  unsigned int mac_len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), mac.data(), &mac_len) ||
      mac_len != 32)
    throw Error("computing the setup proof");
  return mac;
}

// The order of the checks matters: the iteration count is bounded before the derivation runs, and
// the names and limits are read only after the proof matches. A bad proof parameter or authority
// throws, while an absent optional member leaves a default in the result.
SetupHello verify_hello(const json::Json& answer, const Bytes& nonce, std::string_view normalized_code,
                        const net::SocketAddress& address) {
  // An answer that is not an object acts like one without members, so it ends in the unsupported
  // error below. The pointer refers into `answer`.
  auto member = [&](const char* k) -> const json::Json* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(k);
    return it == answer.end() ? nullptr : &*it;
  };

  // Proof parameters.
  const json::Json* version = member("version");
  // The version is only quoted in this message; the `kdf` member alone decides whether the proof
  // is supported.
  auto unsupported = [&] {
    std::string v = version ? json::dump(*version) : "null";
    return Error("the server's setup proof is not supported (version " + v + ")");
  };
  const json::Json* kdf = member("kdf");
  if (!kdf || !kdf->is_object()) throw unsupported();
  auto it_iter = kdf->find("iterations");
  auto it_alg = kdf->find("alg");
  auto it_salt = kdf->find("salt");
  if (it_iter == kdf->end() || it_alg == kdf->end() || it_salt == kdf->end()) throw unsupported();
  if (!it_iter->is_number_integer()) throw unsupported();
  std::uint64_t iterations = 0;
  // The sign is checked before the cast, because -1 would turn into 18446744073709551615.
  if (it_iter->is_number_unsigned())
    iterations = it_iter->get<std::uint64_t>();
  else if (it_iter->get<std::int64_t>() < 0)
    throw unsupported();
  else
    iterations = static_cast<std::uint64_t>(it_iter->get<std::int64_t>());
  if (iterations > 0xFFFFFFFFull) throw unsupported();
  if (!it_alg->is_string() || it_alg->get<std::string>() != "pbkdf2-sha256") throw unsupported();
  if (!it_salt->is_string() || it_salt->get<std::string>() != kProofSalt) throw unsupported();
  // Too low a count would make the code cheap to guess from a proof, and too high a count would
  // keep this side busy for very long. Both limits are allowed values: 200000 passes, 199999 does
  // not.
  if (iterations < kMinIterations || iterations > kMaxIterations) throw unsupported();

  // The authority.
  const json::Json* ca_pem = member("ca_pem");
  if (!ca_pem || !ca_pem->is_string()) throw Error("no authority in the answer");
  Bytes ca_der;
  try {
    ca_der = devicekey::pem_decode(ca_pem->get<std::string>(), "CERTIFICATE");
  } catch (const Error& e) {
    throw Error("invalid authority certificate", e);
  }
  // The hash covers the decoded certificate and not its PEM text, so the layout of that text has
  // no effect on the proof or the fingerprint.
  Bytes ca_hash = sha256(ca_der);

  // The proof.
  const json::Json* proof_v = member("proof");
  std::string proof_text = proof_v && proof_v->is_string() ? proof_v->get<std::string>() : "";
  Bytes proof;
  try {
    proof = base64::decode(proof_text, base64::Alphabet::UrlSafe, base64::Padding::None);
  } catch (const Error&) {
    // Undecodable text becomes an empty proof, so it gives the same error as a wrong code.
    proof.clear();
  }
  // A proof of the wrong length cannot match; the derivation is skipped then.
  if (proof.size() != 32) throw ApiError::make("setup_code_mismatch", "code");
  Bytes expected = expected_proof(normalized_code, static_cast<std::uint32_t>(iterations), nonce, ca_hash);
  // A wrong code and an exchanged certificate both change the expected value and cannot be told
  // apart here; the error names the code in either case.
  if (!equal_ct(proof, expected)) throw ApiError::make("setup_code_mismatch", "code");

  const json::Json* rp = member("rp_id");
  std::string rp_id = rp && rp->is_string() ? rp->get<std::string>() : "";
  // The same rule as the TLS clients that will use the name.
  try {
    // Called only for its exception; the result is dropped. A missing rp_id goes through the same
    // rule as an empty text.
    session::server_name(session::ServerTarget{rp_id, address});
  } catch (const std::exception&) {
    throw Error("invalid server name " + rp_id);
  }

  SetupHello h;
  h.rp_id = rp_id;
  h.fingerprint = hex_encode(ca_hash);
  if (version) h.version = json_str(*version).value_or("");
  if (const json::Json* n = member("server_name")) h.server_name = json_str(*n).value_or("");
  if (const json::Json* r = member("resuming"); r && r->is_boolean()) h.resuming = r->get<bool>();
  // A negative value or one above 32 bits, such as 5000000000, is ignored rather than cut down,
  // and the default of 14 stays.
  if (const json::Json* p = member("password_min"); p && p->is_number_integer()) {
    if (p->is_number_unsigned()) {
      auto v = p->get<std::uint64_t>();
      if (v <= 0xFFFFFFFFull) h.password_min = static_cast<std::uint32_t>(v);
    } else {
      auto v = p->get<std::int64_t>();
      if (v >= 0 && v <= 0xFFFFFFFFll) h.password_min = static_cast<std::uint32_t>(v);
    }
  }
  if (const json::Json* l = member("auth_levels")) h.auth_levels = string_list(*l);
  h.address = address;
  return h;
}

json::Json owner_body(const PendingSetup& setup, const Owner& owner) {
  json::Json body = json::Json::object();
  body["code"] = std::string(setup.code.data(), setup.code.size());
  body["username"] = std::string(trim_unicode(owner.username));
  body["display_name"] = std::string(trim_unicode(owner.display_name));
  body["email"] = std::string(trim_unicode(owner.email));
  // The password goes in unchanged, since trimming would alter it; the names and the email above
  // lose white space at both ends.
  body["password"] = owner.password;
  body["language"] = owner.language;
  body["theme"] = "";
  // A level the server did not list is left out of the body without an error.
  if (!owner.auth_level.empty()) {
    for (const auto& l : setup.hello.auth_levels)
      if (l == owner.auth_level) {
        body["auth_level"] = owner.auth_level;
        break;
      }
  }
  return body;
}

}  // namespace kor::firstsetup
