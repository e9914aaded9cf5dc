/*
 * Exercises the client side of the first setup without a server: cleaning the typed code and
 * address, checking the server's hello, building the owner request and reporting an unreachable
 * console. The hello tests start from an answer whose proof matches its code, nonce, iteration
 * count and authority, then edit it and expect a given result or error. The helpers make that
 * proof with expected_proof over the SHA-256 of the authority's DER bytes, so changing one of
 * these inputs calls for a new proof.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <map>

#include <openssl/sha.h>

#include "firstsetup/firstsetup.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::firstsetup;

namespace {

// A self-signed certificate is not needed: the proof binds the DER bytes of
// whatever the "CERTIFICATE" block holds.
const std::string kCaDerText = "not really a certificate, just bytes to hash";

std::string pem_of(const std::string& der) {
  return "-----BEGIN CERTIFICATE-----\n" + base64::encode_std(to_bytes(der)) + "\n-----END CERTIFICATE-----\n";
}

Bytes ca_hash_of(const std::string& der) {
  Bytes h(32);
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), h.data());
  return h;
}

Bytes nonce_bytes(std::uint8_t fill) { return Bytes(32, fill); }

// The derivation is slow on purpose: compute each proof once.
Bytes proof_for(const std::string& code, std::uint32_t iterations, const Bytes& nonce, const std::string& ca_der) {
  // Shared by all tests in the process; the key holds all four inputs, so a changed code, count,
  // nonce or authority gets its own entry.
  static std::map<std::string, Bytes> memo;
  std::string key = code + "|" + std::to_string(iterations) + "|" + hex_encode(nonce) + "|" + ca_der;
  auto it = memo.find(key);
  if (it == memo.end()) it = memo.emplace(key, expected_proof(code, iterations, nonce, ca_hash_of(ca_der))).first;
  return it->second;
}

// A valid answer for the given inputs. The number 7 among auth_levels must be dropped by the
// reader, and password_min and resuming are left out so that their defaults show.
json::Json hello(std::uint32_t iterations, const std::string& code, const Bytes& nonce, const std::string& ca_der) {
  json::Json a;
  a["kdf"] = {{"alg", "pbkdf2-sha256"}, {"salt", std::string(kProofSalt)}, {"iterations", iterations}};
  a["ca_pem"] = pem_of(ca_der);
  a["proof"] = base64::encode_url(proof_for(code, iterations, nonce, ca_der));
  a["rp_id"] = "chat.example.org";
  a["server_name"] = "Example";
  a["version"] = "2.4.0";
  a["auth_levels"] = json::Json::array({"password_key", 7, "key_only"});
  return a;
}

net::SocketAddress addr() { return *parse_socket_addr("192.0.2.10:8790"); }

// Angle brackets mark an error without an API code, so its text cannot pass for a code and still
// shows up in a failed comparison.
std::string code_of(const Error& e) { return e.api_error() ? e.api_error()->code : "<" + e.full() + ">"; }

}  // namespace

TEST(SetupCode, NormalisesToTwelveUpperCaseCharacters) {
  EXPECT_EQ(std::string(normalize_code("abcd-efgh-2345").c_str()), "ABCDEFGH2345");
  EXPECT_EQ(std::string(normalize_code(" ABCD EFGH 2345 ").c_str()), "ABCDEFGH2345");
  // Non-ASCII letters are dropped, not turned into a and e, which leaves 10 characters;
  // normalize_code returns the short code without an error.
  EXPECT_EQ(std::string(normalize_code("äbcd-éfgh-2345").c_str()), "BCDFGH2345");
}

TEST(SetupAddress, TextToResolve) {
  struct Case {
    const char* typed;
    const char* want;  // nullptr: invalid_address
  } cases[] = {
      {"https://server/", "server:8790"},
      {"  https://https://server//  ", "server:8790"},
      {"server:8443", "server:8443"},
      {"server:+8443", "server:+8443"},
      {"192.0.2.10:9000", "192.0.2.10:9000"},
      {"192.0.2.10", "192.0.2.10:8790"},
      {"fe80::1", "[fe80::1]:8790"},
      {"[fe80::1]", "[fe80::1]:8790"},
      {"[fe80::1]:443", "[fe80::1]:443"},
      {"server:99999", "[server:99999]:8790"},
      {"http://server", "[http://server]:8790"},
      {"   ", nullptr},
      {"https:///", nullptr},
  };
  for (const auto& c : cases) {
    if (!c.want) {
      try {
        address_text(c.typed);
        ADD_FAILURE() << c.typed;
      } catch (const Error& e) {
        EXPECT_EQ(code_of(e), "invalid_address");
        EXPECT_EQ(e.api_error()->field.value_or(""), "address");
      }
      // want is null here and must not reach the comparison below.
      continue;
    }
    EXPECT_EQ(address_text(c.typed), c.want) << c.typed;
  }
}

TEST(SetupAddress, Resolves) {
  EXPECT_EQ(resolve("192.0.2.10:9000").to_string(), "192.0.2.10:9000");
  EXPECT_EQ(resolve("[fe80::1]:8790").to_string(), "[fe80::1]:8790");
  // Compares the port alone because localhost may resolve to an IPv4 or an IPv6 address.
  EXPECT_EQ(resolve("localhost:8790").port, 8790);
  for (const char* bad : {"[server:99999]:8790", "[http://server]:8790"}) {
    try {
      resolve(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(code_of(e), "address_not_found") << bad;
    }
  }
}

TEST(SetupProof, AcceptsTheRightProofAndFillsTheHello) {
  Bytes nonce = nonce_bytes(7);
  SetupHello h = verify_hello(hello(200000, "ABCDEFGH2345", nonce, kCaDerText), nonce, "ABCDEFGH2345", addr());
  EXPECT_EQ(h.rp_id, "chat.example.org");
  EXPECT_EQ(h.fingerprint, hex_encode(ca_hash_of(kCaDerText)));
  EXPECT_EQ(h.version, "2.4.0");
  EXPECT_EQ(h.server_name, "Example");
  EXPECT_EQ(h.auth_levels, (std::vector<std::string>{"password_key", "key_only"}));
  EXPECT_EQ(h.password_min, 14u);
  EXPECT_FALSE(h.resuming);
  EXPECT_EQ(h.address.to_string(), "192.0.2.10:8790");
}

TEST(SetupProof, RefusesForgedProofs) {
  Bytes nonce = nonce_bytes(7);
  const std::string code = "ABCDEFGH2345";
  // Each edit breaks the match between the proof and its inputs or spoils the proof member itself,
  // while the verifying side keeps the original code and nonce. All must give the same error on
  // the code field, so the caller cannot tell the cases apart.
  struct Case {
    const char* what;
    std::function<void(json::Json&)> edit;
  } cases[] = {
      {"another code", [&](json::Json& a) { a = hello(200000, "ABCDEFGH2346", nonce, kCaDerText); }},
      {"another nonce", [&](json::Json& a) { a = hello(200000, code, nonce_bytes(8), kCaDerText); }},
      {"another authority",
       [&](json::Json& a) { a["ca_pem"] = pem_of(kCaDerText + "x"); }},
      {"padded", [&](json::Json& a) { a["proof"] = a["proof"].get<std::string>() + "="; }},
      {"standard alphabet",
       [&](json::Json& a) {
         a["proof"] = base64::encode(proof_for(code, 200000, nonce, kCaDerText),
                                     base64::Alphabet::Standard, false);
         // Only meaningful when the encoding differs; force a '+' or '/'.
         std::string p = a["proof"].get<std::string>();
         if (p.find_first_of("+/") == std::string::npos) p[0] = '+';
         a["proof"] = p;
       }},
      {"short", [&](json::Json& a) { a["proof"] = a["proof"].get<std::string>().substr(0, 40); }},
      {"missing", [&](json::Json& a) { a.erase("proof"); }},
      {"not a string", [&](json::Json& a) { a["proof"] = 5; }},
  };
  for (auto& c : cases) {
    json::Json a = hello(200000, code, nonce, kCaDerText);
    c.edit(a);
    try {
      verify_hello(a, nonce, code, addr());
      ADD_FAILURE() << c.what;
    } catch (const Error& e) {
      EXPECT_EQ(code_of(e), "setup_code_mismatch") << c.what;
      // EXPECT_EQ does not stop the test, so api_error() may still be empty here.
      if (e.api_error()) {
        EXPECT_EQ(e.api_error()->field.value_or(""), "code");
      }
    }
  }
}

TEST(SetupProof, KdfBounds) {
  Bytes nonce = nonce_bytes(1);
  const std::string code = "ABCDEFGH2345";
  // Both bounds are accepted: the lower one with a real proof; the upper one
  // gets past the parameter check to the proof (a short one, which is refused
  // without the long derivation).
  EXPECT_NO_THROW(verify_hello(hello(200000, code, nonce, kCaDerText), nonce, code, addr()));
  json::Json upper = hello(200000, code, nonce, kCaDerText);
  // Set after hello() has made its proof, so the helper derives with 200000 iterations, not
  // 20000000.
  upper["kdf"]["iterations"] = 20000000;
  upper["proof"] = "AAAA";
  try {
    verify_hello(upper, nonce, code, addr());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(code_of(e), "setup_code_mismatch");
  }

  // Two numbers guard against narrowing: 200000.5 would truncate to 200000, which is in range, and
  // 4294967296 is 2^32, which would wrap to 0 in 32 bits. Getting this error and not
  // setup_code_mismatch shows that the parameters are checked ahead of the proof.
  struct Case {
    const char* what;
    std::function<void(json::Json&)> edit;
  } cases[] = {
      {"199999", [](json::Json& a) { a["kdf"]["iterations"] = 199999; }},
      {"20000001", [](json::Json& a) { a["kdf"]["iterations"] = 20000001; }},
      {"negative", [](json::Json& a) { a["kdf"]["iterations"] = -200000; }},
      {"fraction", [](json::Json& a) { a["kdf"]["iterations"] = 200000.5; }},
      {"too big", [](json::Json& a) { a["kdf"]["iterations"] = 4294967296ull; }},
      {"alg case", [](json::Json& a) { a["kdf"]["alg"] = "PBKDF2-SHA256"; }},
      {"other salt", [](json::Json& a) { a["kdf"]["salt"] = "korvale-setup-v2"; }},
      {"no kdf", [](json::Json& a) { a.erase("kdf"); }},
      {"no alg", [](json::Json& a) { a["kdf"].erase("alg"); }},
  };
  for (auto& c : cases) {
    json::Json a = hello(200000, code, nonce, kCaDerText);
    c.edit(a);
    try {
      verify_hello(a, nonce, code, addr());
      ADD_FAILURE() << c.what;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), "the server's setup proof is not supported (version \"2.4.0\")") << c.what;
    }
  }
  json::Json a = hello(200000, code, nonce, kCaDerText);
  a["kdf"]["iterations"] = 1;
  // The message shows the version as JSON: quoted when present, null when absent.
  a.erase("version");
  try {
    verify_hello(a, nonce, code, addr());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "the server's setup proof is not supported (version null)");
  }
}

TEST(SetupProof, AnswerMembers) {
  Bytes nonce = nonce_bytes(3);
  const std::string code = "ABCDEFGH2345";
  // The proof does not cover password_min, resuming, auth_levels or rp_id, so answers with those
  // edited still pass it.
  auto run = [&](std::function<void(json::Json&)> edit) {
    json::Json a = hello(200000, code, nonce, kCaDerText);
    edit(a);
    return verify_hello(a, nonce, code, addr());
  };
  EXPECT_EQ(run([](json::Json& a) { a["password_min"] = 8; }).password_min, 8u);
  // Neither -1 nor 2^32 fits an unsigned 32-bit integer, and both fall back to 14 instead of
  // failing, while the 8 above is taken as sent although it is below the default.
  EXPECT_EQ(run([](json::Json& a) { a["password_min"] = -1; }).password_min, 14u);
  EXPECT_EQ(run([](json::Json& a) { a["password_min"] = 4294967296ull; }).password_min, 14u);
  EXPECT_TRUE(run([](json::Json& a) { a["resuming"] = true; }).resuming);
  // A value that is not an array gives an empty list, not an error.
  EXPECT_TRUE(run([](json::Json& a) { a["auth_levels"] = "x"; }).auth_levels.empty());
  EXPECT_EQ(run([](json::Json& a) { a["rp_id"] = "192.0.2.7"; }).rp_id, "192.0.2.7");

  auto fails = [&](std::function<void(json::Json&)> edit, const std::string& want) {
    try {
      run(edit);
      ADD_FAILURE() << want;
    } catch (const Error& e) {
      EXPECT_EQ(e.full().substr(0, want.size()), want);
    }
  };
  fails([](json::Json& a) { a.erase("ca_pem"); }, "no authority in the answer");
  // Fails on the certificate text and not as setup_code_mismatch, so the authority is decoded
  // before the proof is judged.
  fails([](json::Json& a) { a["ca_pem"] = "garbage"; }, "invalid authority certificate: ");
  fails([](json::Json& a) { a["rp_id"] = "bad name!"; }, "invalid server name bad name!");
  fails([](json::Json& a) { a.erase("rp_id"); }, "invalid server name ");
}

TEST(SetupOwner, BodyAndItsAuthLevel) {
  PendingSetup p;
  p.hello.auth_levels = {"password_key", "key_only"};
  const char* typed = "abcd-efgh-2345";
  p.code.assign(typed);
  Owner o{" Ada ", " ada ", "ada@example.org ", "pw", "fr", "key_only"};
  json::Json b = owner_body(p, o);
  // The names and the email are trimmed, while the code goes out as typed, hyphens and lower case
  // included.
  EXPECT_EQ(json::dump(b),
            R"({"auth_level":"key_only","code":"abcd-efgh-2345","display_name":"Ada","email":"ada@example.org","language":"fr","password":"pw","theme":"","username":"ada"})");
  // A level the hello did not offer is left out of the body, neither sent nor refused; so is an
  // empty one.
  o.auth_level = "unknown";
  EXPECT_FALSE(owner_body(p, o).contains("auth_level"));
  o.auth_level = "";
  EXPECT_FALSE(owner_body(p, o).contains("auth_level"));
}

TEST(SetupErrors, ConsoleUnreachable) {
  Error e = console_unreachable(addr(), "connection refused");
  ASSERT_TRUE(e.api_error());
  // No HTTP answer arrived, so 0 takes the place of a status.
  EXPECT_EQ(e.api_error()->status, 0);
  EXPECT_EQ(e.api_error()->code, "console_unreachable");
  EXPECT_EQ(e.api_error()->field.value_or(""), "address");
  EXPECT_EQ(e.api_error()->reason.value_or(""), "192.0.2.10:8790: connection refused");
}
