/*
 * Runs registration and sign-in ceremonies of Ctap2Authenticator against a software key, and
 * checks the returned JSON, what the user is shown and which commands reach the key. A Rig joins
 * the parts: the authenticator reaches the key through a HidTransport and asks a ScriptedPrompt
 * for PINs, which it takes from a queue that must be filled before the ceremony starts. A
 * credential made on one Rig is used for sign-in on the same Rig, because its key holds it.
 * Failures are turned into text for comparison. The first test also passes its results to a
 * separate Python verifier and checks the signature with OpenSSL.
 */
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <cstdio>
#include <deque>
#include <fstream>
#include <thread>

#include "ctap2/ctap2.hpp"
#include "ctap2/hid.hpp"
#include "softkey.hpp"
#include "tpm/devicekey.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::ctap2;
using namespace std::chrono_literals;

namespace {

// Records what the ceremony shows and answers PIN requests from a script.
struct ScriptedPrompt : KeyInteraction {
  // Kept as ints so that whole sequences compare with literals. In the tests below 0 is waiting
  // for a key, 1 working, 2 touch, 3 and 4 the fingerprint prompts, and 5 the end, which is
  // reported after a failure as well.
  std::vector<int> statuses;
  std::vector<std::string> logs;
  std::vector<PinRequest> requests;
  // Each request takes one entry. A nullopt entry and an empty queue both mean that the user gave
  // no PIN, so a ceremony that asks more often than expected ends as cancelled instead of hanging.
  std::deque<std::optional<std::string>> pins;
  bool cancelled = false;
  void status(KeyStatus s) override { statuses.push_back(static_cast<int>(s)); }
  std::optional<SecretString> pin(const PinRequest& r) override {
    // Recorded before the answer is chosen, so requests the user declines are counted too.
    requests.push_back(r);
    if (pins.empty()) return std::nullopt;
    auto p = pins.front();
    pins.pop_front();
    if (!p) return std::nullopt;
    return SecretString(p->begin(), p->end());
  }
  bool is_cancelled() override { return cancelled; }
  void log(const std::string& l) override { logs.push_back(l); }
};

const char* kRp = "login.korvale.test";

std::string b64(const Bytes& b) { return base64::encode_url(b); }
std::string b64(const std::string& s) { return base64::encode_url(to_bytes(s)); }

nlohmann::json creation(const std::string& challenge) {
  return {{"rp", {{"id", kRp}, {"name", "Korvale"}}},
          {"user", {{"id", b64(std::string("user-0001"))}, {"name", "ana"}, {"displayName", "Ana"}}},
          {"challenge", challenge},
          {"pubKeyCredParams", nlohmann::json::array({{{"type", "public-key"}, {"alg", -7}}})},
          {"timeout", 60000},
          {"korPrf", true}};
}

// The salt is passed on at whatever length it has, which lets a test send a wrong one and see the
// authenticator refuse it.
nlohmann::json request(const std::string& challenge, const std::string& cred_id, const Bytes& salt) {
  return {{"rpId", kRp},
          {"challenge", challenge},
          {"allowCredentials", nlohmann::json::array({{{"type", "public-key"}, {"id", cred_id}}})},
          {"timeout", 60000},
          {"korPrf", {{"salt", b64(salt)}}}};
}

// Member order matters: auth is built from key and prompt, so both must be declared before it, and
// it is destroyed before them. The transport works on this very key, so tests can read its
// commands and config after a ceremony.
struct Rig {
  softkey::SoftKey key;
  std::shared_ptr<ScriptedPrompt> prompt = std::make_shared<ScriptedPrompt>();
  Ctap2Authenticator auth{std::make_unique<HidTransport>(key), prompt};
  explicit Rig(softkey::Config c = {}) : key(std::move(c)) {}
};

// Gives "ok", "code: detail" for a security key error, or "error: " and the full text for any
// other Error. The prefix shows whether a failure was classed as a key problem or as bad input.
std::string key_code(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    if (e.key_error()) return e.key_error()->code + ": " + e.key_error()->detail;
    return "error: " + e.full();
  }
  return "ok";
}

// Runs the independent relying-party verifier on a registration and an assertion.
std::string fido2_verify(const std::string& create_challenge, const nlohmann::json& cred,
                         const std::string& get_challenge, const nlohmann::json& assertion) {
  nlohmann::json in = {{"rp_id", kRp},
                       {"create_challenge", create_challenge},
                       {"credential", cred},
                       {"get_challenge", get_challenge},
                       {"assertion", assertion}};
  // mkstemp writes the chosen name into this buffer, so it has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/kor-fido2-XXXXXX";
  int fd = mkstemp(path);
  std::string text = in.dump();
  EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  // Standard error is merged into the output, so a Python traceback or a missing interpreter ends
  // up in the returned text and can't be taken for "OK\n".
  std::string cmd = std::string("/usr/bin/python3 ") + KOR_CTAP2_TEST_DIR + "/verify_fido2.py < " + path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  unlink(path);
  return out;
}

Bytes salt_bytes() { return Bytes(32, 0x5A); }

}  // namespace

TEST(Ceremony, RegisterAndSignInAcceptedByIndependentVerifier) {
  // Both PIN protocols run the same full round, with the key offering just one of them each time.
  for (std::uint64_t protocol : {1, 2}) {
    SCOPED_TRACE(protocol);
    softkey::Config c;
    c.pin = "1234";
    c.protocols = {protocol};
    Rig r(c);
    // One PIN for the registration and one for the sign-in, since each ceremony asks again.
    r.prompt->pins = {"1234", "1234"};
    std::string cc = b64(std::string("registration-challenge-0001"));
    nlohmann::json cred = r.auth.make_credential(creation(cc));
    EXPECT_EQ(cred["korPrfEnabled"], true);
    EXPECT_EQ(cred["response"]["transports"], nlohmann::json::array({"usb"}));
    EXPECT_EQ(cred["clientExtensionResults"], nlohmann::json::object());
    EXPECT_EQ(r.prompt->requests.size(), 1u);
    EXPECT_EQ(r.prompt->requests[0].retries, 8u);

    std::string gc = b64(std::string("sign-in-challenge-000000001"));
    nlohmann::json asr = r.auth.get_assertion(request(gc, cred["id"], salt_bytes()));
    EXPECT_EQ(asr["response"]["userHandle"], b64(std::string("user-0001")));
    EXPECT_EQ(asr["clientExtensionResults"], nlohmann::json::object());
    // The PRF output is the key's HMAC of the salt.
    Bytes want = r.key.expected_prf(util::base64url_decode(cred["id"].get<std::string>()), salt_bytes());
    EXPECT_EQ(asr["korPrf"], b64(want));

    EXPECT_EQ(fido2_verify(cc, cred, gc, asr), "OK\n");
    if (protocol == 1) {
      // The verifier is not a rubber stamp: another challenge is refused.
      EXPECT_NE(fido2_verify(cc, cred, b64(std::string("sign-in-challenge-000000002")), asr), "OK\n");
    }

    // Our own check of the signature with OpenSSL against the attested key.
    Bytes att = util::base64url_decode(cred["response"]["attestationObject"].get<std::string>());
    Bytes ad = cbor::decode(att).get("authData")->as_bytes();
    // Authenticator data starts with the RP ID hash (32 bytes), flags (1), counter (4) and AAGUID
    // (16), which puts the big-endian credential ID length at offset 53 and the ID at 55. With
    // length bytes 0x00 0x20, l is 32 and the COSE key starts at 87.
    std::size_t l = (std::size_t(ad[53]) << 8) | ad[54];
    cbor::Value cose = cbor::decode(ad.data() + 55 + l, ad.size() - 55 - l);
    // Builds the uncompressed point: the byte 4, then x (COSE label -2) and y (label -3). The
    // order of the labels in the loop must stay as it is.
    Bytes point{4};
    for (int k : {-2, -3}) point.insert(point.end(), cose.get(k)->as_bytes().begin(), cose.get(k)->as_bytes().end());
    Bytes signed_data = util::base64url_decode(asr["response"]["authenticatorData"].get<std::string>());
    Bytes cdj = util::base64url_decode(asr["response"]["clientDataJSON"].get<std::string>());
    Bytes h(32);
    SHA256(cdj.data(), cdj.size(), h.data());
    // The key signs the authenticator data followed by the SHA-256 of the client data JSON, so the
    // hash is appended and not the JSON itself.
    signed_data.insert(signed_data.end(), h.begin(), h.end());
    Bytes sig = util::base64url_decode(asr["response"]["signature"].get<std::string>());
    EXPECT_TRUE(devicekey::verify_p256(point, signed_data.data(), signed_data.size(), sig));
    // Flips one bit in the last byte, which belongs to the s value, so the DER structure stays
    // intact and the refusal comes from the signature check.
    sig.back() ^= 1;
    EXPECT_FALSE(devicekey::verify_p256(point, signed_data.data(), signed_data.size(), sig));

    // The log tells the story; the failure line appears only on failures.
    ASSERT_GE(r.prompt->logs.size(), 3u);
    EXPECT_EQ(r.prompt->logs.back(), "security key: signed in");
    EXPECT_EQ(r.prompt->logs[1], "security key: credential created (packed attestation, hmac-secret)");
  }
}

TEST(Ceremony, StatusSequenceOfSignInWithPin) {
  softkey::Config c;
  c.pin = "1234";
  Rig r(c);
  r.prompt->pins = {"1234"};
  nlohmann::json cred = r.auth.make_credential(creation("Y2hhbGxlbmdl"));
  // Drops what the registration showed, so that only the sign-in is compared.
  r.prompt->statuses.clear();
  r.prompt->pins = {"1234"};
  nlohmann::json get = request("Y2hhbGxlbmdl", cred["id"], salt_bytes());
  get.erase("korPrf");
  r.auth.get_assertion(get);
  // working (key read), working (PIN entered), working (request), touch, done
  EXPECT_EQ(r.prompt->statuses, (std::vector<int>{1, 1, 1, 2, 5}));
}

TEST(Ceremony, NewPinIsChosenThenUsedWithoutSecondPrompt) {
  softkey::Config c;  // no PIN yet
  c.min_pin_length = 6;
  {
    Rig r(c);
    r.prompt->pins = {"12345"};
    // Five characters against a minimum of six: the length is checked locally, before any key
    // agreement.
    EXPECT_EQ(key_code([&] { r.auth.make_credential(creation("Y2hhbGxlbmdl")); }),
              "key_pin_policy: the PIN must have 6 to 63 characters");
    EXPECT_EQ(r.key.commands.size(), 1u);  // getInfo only: nothing sent for the PIN
  }
  // Rig takes its own copy of the config, so this key starts without a PIN again whatever happened
  // to the one above.
  Rig r(c);
  r.prompt->pins = {"123456"};
  r.auth.make_credential(creation("Y2hhbGxlbmdl"));
  ASSERT_EQ(r.prompt->requests.size(), 1u);
  EXPECT_TRUE(r.prompt->requests[0].new_pin);
  EXPECT_EQ(r.prompt->requests[0].min_length, 6u);
  EXPECT_EQ(r.key.config.pin, "123456");
  // getInfo, getKeyAgreement, setPIN, getKeyAgreement, token: no getPINRetries.
  std::vector<std::pair<std::uint8_t, int>> want{{4, 0}, {6, 2}, {6, 3}, {6, 2}, {6, 9}, {1, 0}};
  EXPECT_EQ(r.key.commands, want);
  EXPECT_NE(std::find(r.prompt->logs.begin(), r.prompt->logs.end(), "security key: PIN set"), r.prompt->logs.end());

  // A 63-byte new PIN is accepted, 64 bytes is refused before anything is sent.
  softkey::Config c2;
  Rig ok(c2);
  ok.prompt->pins = {std::string(63, 'a')};
  EXPECT_EQ(key_code([&] { ok.auth.make_credential(creation("Y2hhbGxlbmdl")); }), "ok");
  EXPECT_EQ(ok.key.config.pin, std::string(63, 'a'));
  Rig big(c2);
  big.prompt->pins = {std::string(64, 'a')};
  EXPECT_EQ(key_code([&] { big.auth.make_credential(creation("Y2hhbGxlbmdl")); }),
            "key_pin_policy: the PIN must have 4 to 63 characters");
}

TEST(Ceremony, WrongAndShortPinsAskAgain) {
  softkey::Config c;
  // The minimum counts characters, not bytes: this PIN just meets the default of 4 even though
  // UTF-8 needs 8 bytes for it.
  c.pin = "äöüß";  // 4 characters, 8 bytes
  Rig r(c);
  // "123" is too short and never reaches the key, so the second request still shows 8 retries.
  // "0000" is refused by the key, so the third shows 7, and the last entry succeeds.
  r.prompt->pins = {"123", "0000", "äöüß"};
  EXPECT_EQ(key_code([&] { r.auth.make_credential(creation("Y2hhbGxlbmdl")); }), "ok");
  ASSERT_EQ(r.prompt->requests.size(), 3u);
  EXPECT_FALSE(r.prompt->requests[0].wrong);
  EXPECT_TRUE(r.prompt->requests[1].wrong);   // 3 characters: refused locally
  EXPECT_EQ(r.prompt->requests[1].retries, 8u);
  EXPECT_TRUE(r.prompt->requests[2].wrong);   // refused by the key
  EXPECT_EQ(r.prompt->requests[2].retries, 7u);

  softkey::Config quiet = c;
  quiet.report_retries = false;
  Rig q(quiet);
  q.prompt->pins = {std::nullopt};
  EXPECT_EQ(key_code([&] { q.auth.make_credential(creation("Y2hhbGxlbmdl")); }), "key_cancelled: PIN not entered");
  // A key that doesn't report its retries gives nullopt, so the prompt can tell "unknown" from a
  // real count.
  EXPECT_EQ(q.prompt->requests[0].retries, std::nullopt);
  EXPECT_EQ(q.prompt->logs.back(), "security key: failed: key_cancelled: PIN not entered");
  EXPECT_EQ(q.prompt->statuses.back(), 5);

  softkey::Config blocked = c;
  blocked.retries = 0;
  Rig b(blocked);
  // No PIN is queued here: had the prompt been asked, the result would be key_cancelled, so this
  // code shows that the blocked state is found first.
  EXPECT_EQ(key_code([&] { b.auth.make_credential(creation("Y2hhbGxlbmdl")); }), "key_pin_blocked: no PIN attempt left");
}

TEST(Ceremony, FingerprintAttemptsAndFallback) {
  struct Case {
    // One result for each fingerprint attempt, in order; 0 is success.
    std::deque<std::uint8_t> uv;
    bool pin_prompted;
    bool blocked;
    std::vector<int> fp_statuses;
  };
  // The first attempt shows status 3 and each retry after 0x3F shows 4. The third 0x3F in a row
  // ends the attempts and falls back to the PIN with the fingerprint marked blocked. 0x3C does so
  // at once, while 0x35 falls back without the mark.
  const Case cases[] = {
      {{0}, false, false, {3}},
      {{0x3F, 0}, false, false, {3, 4}},
      {{0x3F, 0x3F, 0x3F}, true, true, {3, 4, 4}},
      {{0x3F, 0x3F, 0x35}, true, false, {3, 4, 4}},
      {{0x3C}, true, true, {3}},
  };
  for (const auto& cs : cases) {
    softkey::Config c;
    c.pin = "1234";
    c.builtin_uv = true;
    c.uv_results = cs.uv;
    Rig r(c);
    // Queued in every case, so a PIN prompt that shouldn't appear still lets the ceremony succeed
    // and is caught by the pin_prompted check instead.
    r.prompt->pins = {"1234"};
    EXPECT_EQ(key_code([&] { r.auth.make_credential(creation("Y2hhbGxlbmdl")); }), "ok");
    EXPECT_EQ(!r.prompt->requests.empty(), cs.pin_prompted);
    if (cs.pin_prompted) {
      EXPECT_EQ(r.prompt->requests[0].fingerprint_blocked, cs.blocked);
    }
    std::vector<int> fp;
    for (int s : r.prompt->statuses)
      if (s == 3 || s == 4) fp.push_back(s);
    EXPECT_EQ(fp, cs.fp_statuses);
  }
  // "uv" without "pinUvAuthToken": no clientPin traffic, the request carries uv.
  softkey::Config c;
  c.builtin_uv = true;
  c.pin_uv_auth_token = false;
  c.client_pin_supported = false;
  Rig r(c);
  r.auth.make_credential(creation("Y2hhbGxlbmdl"));
  for (auto& [cmd, sub] : r.key.commands) EXPECT_NE(cmd, 6);
  // Comparing encoded bytes demands exactly the map {"uv": true} under key 7, so an additional
  // option would fail the test as well.
  EXPECT_EQ(cbor::encode(*r.key.requests.back().get(7)), cbor::encode([] {
              cbor::Value v = cbor::Value::map();
              v.add("uv", true);
              return v;
            }()));
}

TEST(Ceremony, RefusalsBeforeTheUserIsAsked) {
  softkey::Config c;
  c.pin = "1234";
  Rig r(c);
  r.prompt->pins = {"1234"};
  nlohmann::json cred = r.auth.make_credential(creation("Y2hhbGxlbmdl"));

  // Empty allow list: refused before any key is looked for.
  std::size_t before = r.key.commands.size();
  nlohmann::json none = {{"rpId", kRp}, {"challenge", "Y2g"}, {"allowCredentials", nlohmann::json::array()}};
  EXPECT_EQ(key_code([&] { r.auth.get_assertion(none); }),
            "key_not_registered: no security key is registered for this account");
  EXPECT_EQ(r.key.commands.size(), before);

  // A credential the key does not hold: the silent probe refuses it, no PIN asked.
  std::size_t asked = r.prompt->requests.size();
  EXPECT_EQ(key_code([&] { r.auth.get_assertion(request("Y2g", b64(std::string("other")), salt_bytes())); }),
            "key_not_registered: this security key is not registered for this account");
  EXPECT_EQ(r.prompt->requests.size(), asked);

  // Registering the same key again.
  nlohmann::json again = creation("Y2hhbGxlbmdl");
  again["excludeCredentials"] = nlohmann::json::array({{{"type", "public-key"}, {"id", cred["id"]}}});
  // The first PIN was used up by the registration above, so the second attempt needs its own.
  r.prompt->pins = {"1234"};
  EXPECT_EQ(key_code([&] { r.auth.make_credential(again); }),
            "key_already_registered: this security key is already registered for this account");

  // A key without a PIN cannot be the account's key at sign-in.
  softkey::Config nopin;
  Rig n(nopin);
  // With no PIN queued, an offer to set a new one would end as key_cancelled. The code expected
  // here shows that sign-in, unlike registration, doesn't try to set up a PIN.
  EXPECT_EQ(key_code([&] { n.auth.get_assertion(request("Y2g", "AAAA", salt_bytes())); }),
            "key_not_registered: this security key is not registered for this account");

  // U2F-only keys and missing inputs.
  softkey::Config u2f;
  u2f.versions = {"U2F_V2"};
  Rig u(u2f);
  EXPECT_EQ(key_code([&] { u.auth.make_credential(creation("Y2g")); }), "key_not_fido2: this key only speaks [\"U2F_V2\"]");
  // The key on this Rig is still the U2F one, yet the error is about the input: the options are
  // read before the key is judged.
  EXPECT_EQ(key_code([&] { u.auth.make_credential(nlohmann::json::object()); }), "error: no RP ID");
  EXPECT_EQ(key_code([&] { u.auth.get_assertion({{"rpId", kRp}}); }), "error: no challenge");
}

TEST(Ceremony, PrfOnlyWhenTheKeyHasHmacSecret) {
  softkey::Config c;
  c.pin = "1234";
  c.hmac_secret = false;
  Rig r(c);
  r.prompt->pins = {"1234", "1234"};
  nlohmann::json cred = r.auth.make_credential(creation("Y2g"));
  // Without hmac-secret the field is left out altogether, not set to false, and the sign-in below
  // succeeds without a PRF value although a salt was sent.
  EXPECT_FALSE(cred.contains("korPrfEnabled"));
  nlohmann::json asr = r.auth.get_assertion(request("Y2g", cred["id"], salt_bytes()));
  EXPECT_FALSE(asr.contains("korPrf"));

  softkey::Config h;
  h.pin = "1234";
  Rig s(h);
  s.prompt->pins = {"1234", "1234"};
  nlohmann::json cred2 = s.auth.make_credential(creation("Y2g"));
  // On a key that does support it, a salt of the wrong length makes the sign-in fail instead of
  // being dropped quietly.
  EXPECT_EQ(key_code([&] { s.auth.get_assertion(request("Y2g", cred2["id"], Bytes(16, 1))); }),
            "error: hmac-secret salt of 16 bytes");
}

TEST(Ceremony, CancelWhileWaitingForTouchAndForAKey) {
  softkey::Config c;
  c.pin = "1234";
  // Makes the key keep reporting that it is still waiting, so that the ceremony is in its touch
  // wait when the cancel takes effect.
  c.keepalives = 1000;
  Rig r(c);
  r.prompt->pins = {"1234"};
  r.prompt->cancelled = true;
  EXPECT_EQ(key_code([&] { r.auth.make_credential(creation("Y2g")); }), "key_cancelled: cancelled");
  // Exactly one cancel must reach the key; giving up on the host side alone would leave the key
  // waiting for a touch.
  EXPECT_EQ(r.key.cancels_seen, 1);

  softkey::Config gone;
  gone.plugged_in = false;
  Rig g(gone);
  g.prompt->cancelled = true;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(key_code([&] { g.auth.make_credential(creation("Y2g")); }),
            "key_cancelled: cancelled while waiting for the security key");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // Waiting for a key and then the end: status 1 is missing because no key was ever read.
  EXPECT_EQ(g.prompt->statuses, (std::vector<int>{0, 5}));
}
