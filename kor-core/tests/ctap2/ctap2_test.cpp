/*
 * Checks the CTAP2 building blocks without a device: status mapping, CBOR, getInfo parsing,
 * request pieces and the PIN ciphers. The tests call the functions directly with hand-made values,
 * hex or JSON and compare the result with exact bytes, fixed text or the error message. They share
 * no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>

#include "authenticator/authenticator.hpp"
#include "ctap2/ctap2.hpp"
#include "util/error.hpp"
#include "kor_test/allocated_bytes.hpp"
#include "kor_test/error_of.hpp"

using kor::test::error_of;

using namespace kor;
using namespace kor::ctap2;
using cbor::Value;

TEST(Ctap2, StatusToErrorTable) {
  // 0x27 and 0x2F share one code. The last four rows fall into the general key_error, among them
  // 0x31, which the soft key answers to a wrong PIN.
  const std::pair<std::uint8_t, const char*> table[] = {
      {0x26, "key_not_fido2"},   {0x27, "key_not_touched"},      {0x2F, "key_not_touched"},
      {0x2D, "key_cancelled"},   {0x32, "key_pin_blocked"},      {0x34, "key_pin_auth_blocked"},
      {0x37, "key_pin_policy"},  {0x3C, "key_uv_blocked"},       {0x31, "key_error"},
      {0x2E, "key_error"},       {0x01, "key_error"},            {0xFF, "key_error"}};
  for (auto [status, code] : table) {
    Error e = status_error(status, "getAssertion");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer.
    ASSERT_NE(e.key_error(), nullptr);
    EXPECT_EQ(e.key_error()->code, code) << int(status);
  }
  // The second argument names the operation and appears in the text, followed by the status as two
  // hex digits.
  EXPECT_EQ(status_error(0x0a, "PIN").key_error()->display(), "key_error: PIN: CTAP2 error 0x0a");
}

TEST(Ctap2, CborEncodingIsShortestAndKeepsOrder) {
  struct Case {
    Value v;
    const char* hex;
  };
  // The keys 1, 3, -1 must come out in the order they were added: a3, then 01 02, 03 3818 and 20
  // 01.
  Value m = Value::map();
  m.add(1, 2);
  m.add(3, -25);
  m.add(-1, 1);
  Value opts = Value::map();
  opts.add("up", true);
  opts.add("uv", false);
  // The numbers sit at the edges of the head sizes: 23 fits into the first byte, 24 needs one
  // more, 256 two, 65536 four and 2^32 eight. A negative n is stored as -1 - n, so -257 becomes
  // 256 and gives 390100.
  const Case cases[] = {
      {Value(0), "00"},
      {Value(23), "17"},
      {Value(24), "1818"},
      {Value(255), "18ff"},
      {Value(256), "190100"},
      {Value(65536), "1a00010000"},
      {Value(std::uint64_t{1} << 32), "1b0000000100000000"},
      {Value(-1), "20"},
      {Value(-7), "26"},
      {Value(-25), "3818"},
      {Value(-257), "390100"},
      {Value(Bytes{1, 2}), "420102"},
      {Value("id"), "626964"},
      {m, "a301020338182001"},
      {opts, "a2627570f5627576f4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_encode(cbor::encode(c.v)), c.hex);
    EXPECT_EQ(cbor::decode(cbor::encode(c.v)), c.v);
  }
  // With a used pointer, bytes after the first item are no error: decoding stops after 01 and
  // reports 1 byte used.
  std::size_t used = 0;
  Bytes two = hex_decode("0102");
  EXPECT_EQ(cbor::decode(two.data(), two.size(), &used), Value(1));
  EXPECT_EQ(used, 1u);
  // 5a announces a four-byte length, but only two bytes follow.
  EXPECT_THROW(cbor::decode(hex_decode("5a0000")), Error);
}

TEST(Ctap2, CborFloatsCompareByTheirBits) {
  // Half, single and double NaNs, then -0.0 and 1.0. A NaN is unequal to itself in ordinary
  // comparison, so the round trip can match only if Value compares bits.
  const char* inputs[] = {"f97e00", "f97c01", "fa7fc00001", "fb7ff8000000000001", "f98000", "f93c00"};
  for (const char* hex : inputs) {
    Value v = cbor::decode(hex_decode(hex));
    EXPECT_EQ(cbor::decode(cbor::encode(v)), v) << hex;
  }
  EXPECT_EQ(Value::floating(std::nan("")), Value::floating(std::nan("")));
  EXPECT_FALSE(Value::floating(0.0) == Value::floating(-0.0));
  EXPECT_FALSE(Value::floating(1.0) == Value::floating(2.0));
}

TEST(Ctap2, CborAnswersOfABrokenKeyGiveAValueOrAnErrorInBoundedMemory) {
  struct Case {
    std::string hex;
    std::optional<Value> value;  // nothing: kor::Error
  };
  Value one_float = Value::map();
  one_float.add(1, Value::floating(1.0));
  std::string deep;
  // 81 is an array of one item, so the input is well formed and can be refused only for its depth.
  for (int i = 0; i < 200; ++i) deep += "81";
  // 60 nested arrays in 200 bytes, each declaring as many items as there are
  // bytes after its head: every count fits the input.
  std::string wide;
  for (int i = 0; i < 60; ++i) {
    char head[8];
    // 99 starts an array with a two-byte count. The first head declares 200 - 3 = 197 items and
    // the last 200 - 180 = 20, matching the 20 zero bytes added below. Together the heads declare
    // 6510 items, which is costly for a decoder that reserves room by the declared count.
    std::snprintf(head, sizeof head, "9900%02x", 200 - 3 * (i + 1));
    wide += head;
  }
  for (int i = 0; i < 20; ++i) wide += "00";
  const Case cases[] = {
      {"f93c00", Value::floating(1.0)},  // the getInfo answer 00 f9 3c 00
      {"fa3fc00000", Value::floating(1.5)},
      {"fb3ff8000000000000", Value::floating(1.5)},
      {"a101f93c00", one_float},
      {"c1f93c00", Value::floating(1.0)},                // tagged
      {"9a200000000000000000", std::nullopt},            // 2^29 items declared in 10 bytes
      {"ba200000000000000000", std::nullopt},            // 2^29 map entries
      {"9b00000001000000000000", std::nullopt},          // 2^32 items
      {"a3010203", std::nullopt},                        // fewer entries than declared
      {"5f41014102ff", Value(Bytes{1, 2})},              // chunked byte string
      {"7f61616162ff", Value("ab")},                     // chunked text
      {"5f410161 61ff", std::nullopt},                   // a text chunk in a byte string
      {"5f01ff", std::nullopt},                          // an integer in a byte string
      {"9f0102ff", Value(Value::Array{Value(1), Value(2)})},
      {"bf01ff", std::nullopt},                          // a key without a value
      {"ff", std::nullopt},                              // a stray break
      {deep + "00", std::nullopt},                       // nested too deeply
      {wide, std::nullopt},                              // large counts at every level
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string hex;
    // Spaces in a case only help the reader and are removed before decoding.
    for (char ch : c.hex)
      if (ch != ' ') hex += ch;
    Bytes in = hex_decode(hex);
    std::optional<Value> got;
    std::string error;
    std::size_t allocated = 0;
    {
      // Only the decoding runs while the meter exists, and its count is copied out before the
      // checks below build their own strings.
      test::AllocatedBytes meter;
      try {
        // Only kor::Error is caught. Another exception, such as std::bad_alloc from a huge
        // reservation, would leave the loop and fail the test.
        got = cbor::decode(in);
      } catch (const Error& e) {
        error = e.what();
      }
      allocated = meter.bytes();
    }
    if (c.value) {
      EXPECT_EQ(got, c.value) << c.hex << ": " << error;
    } else {
      EXPECT_FALSE(got) << c.hex;
      EXPECT_FALSE(error.empty()) << c.hex;
    }
    if (test::AllocatedBytes::available()) {
      // The bound grows with the input: 10 bytes may cost 14336 bytes, far below what 2^29 items
      // would take.
      EXPECT_LE(allocated, 4096 + 1024 * in.size()) << c.hex;
    }
  }
}

TEST(Ctap2, AuthenticatorInfoParseAndDescribe) {
  Value info = Value::map();
  // The 5 among the versions, the option key 7, the non-boolean "up" and the protocol -1 have the
  // wrong type or range. Parsing drops these entries and keeps the rest.
  Value::Array versions{Value("U2F_V2"), Value(5), Value("FIDO_2_0")};
  info.add(1, Value(versions));
  info.add(2, Value(Value::Array{Value("hmac-secret")}));
  info.add(3, hex_decode("00112233445566778899aabbccddeeff"));
  Value opts = Value::map();
  opts.add("rk", true);
  opts.add(7, true);
  opts.add("clientPin", false);
  opts.add("up", 1);
  info.add(4, opts);
  info.add(6, Value(Value::Array{Value(2), Value(-1), Value(1)}));
  info.add(13, 6);
  info.add(14, 0x50a02);
  AuthenticatorInfo i = AuthenticatorInfo::parse(info);
  EXPECT_EQ(i.describe(),
            "versions [\"U2F_V2\", \"FIDO_2_0\"], AAGUID 00112233445566778899aabbccddeeff, options [rk=true "
            "clientPin=false], PIN/UV protocols [2, 1], minimum PIN 6, firmware 0x50a02");
  EXPECT_EQ(i.option("clientPin"), false);
  // A missing option is nullopt, which differs from false: clientPin=false is what the soft key
  // reports when it supports a PIN but has none set.
  EXPECT_EQ(i.option("uv"), std::nullopt);

  // An answer that is not a map gives the defaults: empty lists, minimum PIN 4 and no firmware
  // part.
  AuthenticatorInfo empty = AuthenticatorInfo::parse(Value("not a map"));
  EXPECT_EQ(empty.describe(), "versions [], AAGUID , options [], PIN/UV protocols [], minimum PIN 4");
  Value low = Value::map();
  // A reported minimum below 4 is raised to 4.
  low.add(13, 3);
  EXPECT_EQ(AuthenticatorInfo::parse(low).min_pin_length, 4u);
}

TEST(Ctap2, PinProtocolChoice) {
  using P = std::vector<std::uint64_t>;
  // Protocol 2 wins when both are offered, an empty list counts as protocol 1, and a list with
  // only unknown numbers gives no choice.
  EXPECT_EQ(choose_pin_protocol(P{1, 2}), 2);
  EXPECT_EQ(choose_pin_protocol(P{1}), 1);
  EXPECT_EQ(choose_pin_protocol(P{}), 1);
  EXPECT_EQ(choose_pin_protocol(P{3}), std::nullopt);
}

TEST(Ctap2, DeadlineClamp) {
  // Whole numbers from 0 up are clamped to 30000..300000. A negative, fractional, textual or
  // missing timeout gives 120000. The largest 64-bit value must end at the upper limit and not
  // turn negative on the way.
  const std::pair<const char*, long> cases[] = {
      {R"({"timeout":10000})", 30000},   {R"({"timeout":600000})", 300000}, {R"({"timeout":60000})", 60000},
      {R"({"timeout":30000})", 30000},   {R"({"timeout":300000})", 300000}, {R"({"timeout":-5})", 120000},
      {R"({"timeout":1500.5})", 120000}, {R"({"timeout":"60000"})", 120000}, {R"({})", 120000},
      {R"({"timeout":0})", 30000},       {R"({"timeout":18446744073709551615})", 300000}};
  for (auto [json, ms] : cases) EXPECT_EQ(timeout_of(nlohmann::json::parse(json)).count(), ms) << json;
}

TEST(Ctap2, ClientDataJson) {
  // The exact bytes matter because their hash goes into the signature. The host keeps its case and
  // port, and a quote in the challenge is escaped.
  EXPECT_EQ(authenticator::client_data_json("webauthn.create", "abc-_", "login.example"),
            R"({"challenge":"abc-_","crossOrigin":false,"origin":"https://login.example","type":"webauthn.create"})");
  EXPECT_EQ(authenticator::client_data_json("webauthn.get", "x\"y", "Example.COM:8443"),
            R"({"challenge":"x\"y","crossOrigin":false,"origin":"https://Example.COM:8443","type":"webauthn.get"})");
}

TEST(Ctap2, CredentialListAndUserVerificationEntries) {
  // Entries without a text id are skipped, which leaves "AQI" (01 02) and "Aw". The type is filled
  // in even when the input lacks it.
  auto list = credential_list(nlohmann::json::parse(R"([{"id":"AQI"},{"type":"public-key"},{"id":5},{"id":"Aw"}])"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(hex_encode(cbor::encode(list[0])), "a262696442010264747970656a7075626c69632d6b6579");
  EXPECT_TRUE(credential_list(nlohmann::json::parse(R"({"id":"AQI"})")).empty());
  // A text id that does not decode is an error and is not skipped.
  EXPECT_THROW(credential_list(nlohmann::json::parse(R"([{"id":"*"}])")), Error);

  Bytes cdh(32, 9);
  Value a = Value::map();
  // The three numbers are the map keys for options, PIN/UV parameter and protocol: 5, 6, 7 as the
  // soft key reads them in get_assertion, and 7, 8, 9 in make_credential. Without a token the
  // options ask for "uv"; the last argument decides whether "up" is written.
  add_user_verification(a, std::nullopt, cdh, 5, 6, 7, true);
  EXPECT_EQ(hex_encode(cbor::encode(a)), "a105a2627570f5627576f5");
  Value b = Value::map();
  add_user_verification(b, std::nullopt, cdh, 7, 8, 9, false);
  EXPECT_EQ(hex_encode(cbor::encode(b)), "a107a1627576f5");
  for (int proto : {1, 2}) {
    Value c = Value::map();
    pin::PinUvToken t{SecretBytes(32, 1), proto};
    add_user_verification(c, t, cdh, 5, 6, 7, true);
    ASSERT_EQ(c.as_map().size(), 3u);
    // Protocol 1 cuts the 32-byte HMAC to 16 bytes, protocol 2 sends it whole.
    EXPECT_EQ(c.get(6)->as_bytes().size(), proto == 1 ? 16u : 32u);
    EXPECT_EQ(c.get(7)->as_i64(), proto);
  }
}

TEST(Ctap2, PinCipherChecks) {
  // Protocol 1 uses one 32-byte secret; protocol 2 uses 64 bytes, the HMAC key followed by the AES
  // key.
  pin::PinKeyAgreement a1{Value(), SecretBytes(32, 3), 1};
  pin::PinKeyAgreement a2{Value(), SecretBytes(64, 4), 2};
  Bytes block(32, 0x55);
  EXPECT_EQ(pin::encrypt(a1, block).size(), 32u);
  // Protocol 2 puts a 16-byte IV in front of the ciphertext, hence 48 instead of 32.
  EXPECT_EQ(pin::encrypt(a2, block).size(), 48u);
  for (auto* a : {&a1, &a2}) {
    SecretBytes back = pin::decrypt(*a, pin::encrypt(*a, block));
    EXPECT_EQ(Bytes(back.begin(), back.end()), block);
  }
  EXPECT_EQ(error_of([&] { pin::encrypt(a1, Bytes(15)); }), "plaintext is not a whole number of blocks");
  // 15 bytes cannot even hold the IV, while 17 leave a single byte after it, so the two lengths
  // reach different checks.
  EXPECT_EQ(error_of([&] { pin::decrypt(a2, Bytes(15)); }), "ciphertext too short");
  EXPECT_EQ(error_of([&] { pin::decrypt(a2, Bytes(17)); }), "ciphertext is not a whole number of blocks");
  EXPECT_EQ(error_of([&] { pin::decrypt(a1, Bytes(17)); }), "ciphertext is not a whole number of blocks");

  Value bad = Value::map();
  EXPECT_EQ(error_of([&] { pin::key_agreement(1, bad); }), "key agreement: not an EC2 key");
  bad.add(-2, Bytes(31));
  bad.add(-3, Bytes(32));
  EXPECT_EQ(error_of([&] { pin::key_agreement(1, bad); }), "key agreement: not a P-256 key");
  Value off = Value::map();
  // Both coordinates have the right length here, so only the curve check can refuse them.
  off.add(-2, Bytes(32, 1));
  off.add(-3, Bytes(32, 1));
  EXPECT_EQ(error_of([&] { pin::key_agreement(2, off); }), "key agreement: point not on the curve");
}
