/*
 * Checks the device record on disk, the JSON of the WireGuard secrets, the removal of state files
 * and the parsing of enrollment links. Most cases start from one valid sample and change a single
 * piece of it, so a failure points at that piece. Record tests go through save and load in a
 * temporary directory, or write altered text there and load it. Link tests build JSON, encode it
 * behind the link prefix and hand it to the parser. Refusals are checked by message and by whether
 * a cause is attached.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "enroll/devicestate.hpp"
#include "kor_test/processes.hpp"
#include "kor_test/temp_tree.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using kor::Error;
using kor::enroll::DeviceState;
using kor::enroll::KeyStorage;

namespace {

using kor::test::TempTree;

// The golden text and the replacements in the loading test match these values literally, so a
// change here has to be made there too. The quotes in the server name must come out escaped, while
// the curly apostrophe stays as plain UTF-8.
DeviceState sample() {
  DeviceState d;
  d.server_name = "Acme \"Ops\"";
  d.rp_id = "korvale.acme.test";
  d.user = "alice";
  d.device_id = "dev-7";
  d.device_name = "Alice’s Mac";
  d.address = *kor::net::Ipv4Addr::parse("10.77.0.2");
  d.gateway = *kor::net::Ipv4Addr::parse("10.77.0.1");
  d.endpoints = {"vpn.acme.test:51820", "198.18.0.1:51820"};
  d.server_key = "c2VydmVyLWtleS1zZXJ2ZXIta2V5LXNlcnZlci1rZXk=";
  d.ca_pem = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  d.cert_pem = "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n";
  d.key_storage = KeyStorage{KeyStorage::SecureEnclave{}};
  d.key_protection = "secure-enclave";
  d.status = "pending";
  d.verification_code = "493-201";
  d.enrolled_at = 1765700000;
  return d;
}

// Binary mode keeps line ends as given on every platform. The stream is a temporary, so the file
// is flushed and closed before the next statement loads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(DeviceState, GoldenText) {
  TempTree dir;
  // Neither directory below the temporary one exists yet, so save has to create both.
  fs::path profile = dir.path / "a" / "profile";
  sample().save(profile);
  // In a raw string the backslashes are literal, so \" and \n are the escapes expected in the
  // file. Key order, two-space indents and the missing final newline all count.
  const char* golden = R"({
  "server_name": "Acme \"Ops\"",
  "rp_id": "korvale.acme.test",
  "user": "alice",
  "device_id": "dev-7",
  "device_name": "Alice’s Mac",
  "address": "10.77.0.2",
  "gateway": "10.77.0.1",
  "endpoints": [
    "vpn.acme.test:51820",
    "198.18.0.1:51820"
  ],
  "server_key": "c2VydmVyLWtleS1zZXJ2ZXIta2V5LXNlcnZlci1rZXk=",
  "ca_pem": "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
  "cert_pem": "-----BEGIN CERTIFICATE-----\nBBBB\n-----END CERTIFICATE-----\n",
  "key_storage": {
    "kind": "secure-enclave"
  },
  "key_protection": "secure-enclave",
  "status": "pending",
  "verification_code": "493-201",
  "enrolled_at": 1765700000
})";
  EXPECT_EQ(read(profile / "device.json"), golden);
  // No temporary file may remain beside the finished record.
  for (auto& entry : fs::directory_iterator(profile)) EXPECT_NE(entry.path().extension(), ".tmp");

  DeviceState d = sample();
  // These are the forms the sample does not show: an empty list stays on one line, a missing code
  // is written as null rather than left out, and a negative time is kept. The ncrypt storage adds
  // its provider and name after the kind.
  d.endpoints.clear();
  d.verification_code.reset();
  d.enrolled_at = -5;
  d.key_storage = KeyStorage{KeyStorage::Ncrypt{KeyStorage::NcryptProvider::Tpm, "kor"}};
  const std::string text = d.to_text();
  EXPECT_NE(text.find("\n  \"endpoints\": [],\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"verification_code\": null,\n  \"enrolled_at\": -5\n}"), std::string::npos);
  EXPECT_NE(text.find("\"key_storage\": {\n    \"kind\": \"ncrypt\",\n    \"provider\": \"tpm\",\n    \"name\": \"kor\"\n  },"),
            std::string::npos);
}

TEST(DeviceState, TwoProcessesSavingAtOnceNeitherTearNorFail) {
  TempTree dir;
  DeviceState a = sample(), b = sample();
  // The two records differ in both letter and length, so a file mixed from both either fails to
  // parse or carries a name that belongs to neither.
  a.server_name = std::string(20000, 'a');
  b.server_name = std::string(30000, 'b');
  // A record must exist before the race starts, since a load that finds nothing counts as torn.
  a.save(dir.path);
  int reads = 0, torn = 0;
  int failed = kor::test::race_processes({[&] { a.save(dir.path); return true; },
                                          [&] { b.save(dir.path); return true; }},
                                         50, [&] {
                                           ++reads;
                                           try {
                                             auto st = DeviceState::load(dir.path);
                                             // Three outcomes count as torn: no record, a name
                                             // from neither writer, and a load that throws.
                                             if (!st || (st->server_name != a.server_name &&
                                                         st->server_name != b.server_name))
                                               ++torn;
                                           } catch (const Error&) {
                                             ++torn;
                                           }
                                         });
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  for (auto& entry : fs::directory_iterator(dir.path)) EXPECT_EQ(entry.path().filename(), "device.json");
}

TEST(DeviceState, RoundTripsEveryKeyStorage) {
  TempTree dir;
  const KeyStorage variants[] = {
      KeyStorage{KeyStorage::File{}},
      KeyStorage{KeyStorage::Ncrypt{KeyStorage::NcryptProvider::Software, "Korvale device"}},
      KeyStorage{KeyStorage::SecureEnclave{}},
      KeyStorage{KeyStorage::AndroidKeystore{"kor-alias", true}},
  };
  // Each save replaces the record of the previous variant in the same directory, so a load that
  // returned old data would fail the comparison.
  for (const auto& ks : variants) {
    SCOPED_TRACE(std::string(ks.kind()));
    DeviceState d = sample();
    d.key_storage = ks;
    d.save(dir.path);
    auto loaded = DeviceState::load(dir.path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, d);
  }
}

TEST(DeviceState, Loading) {
  TempTree dir;
  // A missing file gives an empty result, unlike a damaged one, which throws.
  EXPECT_FALSE(DeviceState::load(dir.path));

  const std::string good = sample().to_text();
  // Replaces the first match only. The check on the position catches a search text that no longer
  // occurs in the sample, which would otherwise leave a case that tests nothing.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  // Accepted variations.
  struct Ok {
    std::string text;
    std::optional<std::string> code;
  } oks[] = {
      {with("\"verification_code\": \"493-201\",\n", ""), std::nullopt},
      {with("\"493-201\"", "null"), std::nullopt},
      {"\n " + with("\"user\": \"alice\",", "\"user\": \"alice\", \"extra\": {\"x\": 1},") + " \n", "493-201"},
      {with("\"kind\": \"secure-enclave\"", "\"kind\": \"secure-enclave\", \"alias\": 3"), "493-201"},
  };
  // A code that is absent or null loads as no code. Space around the document and unknown keys are
  // accepted, and so is an alias of the wrong type, because the secure-enclave kind does not use
  // one.
  for (const auto& c : oks) {
    write(dir.path / "device.json", c.text);
    auto d = DeviceState::load(dir.path);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(d->verification_code, c.code);
  }
  // Damaged records.
  const std::string damaged[] = {
      "",
      "  \n ",
      good + "x",
      with(",\n  \"enrolled_at\": 1765700000", ""),
      with("\"user\": \"alice\",", "\"user\": \"alice\", \"user\": \"bob\","),
      with("10.77.0.2", "10.77.0"),
      with("10.77.0.1", "10.77.0.256"),
      with("10.77.0.1", "10.77.00.1"),
      with("1765700000", "1765700000.5"),
      with("1765700000", "9223372036854775808"),
      with("\"kind\": \"secure-enclave\"", "\"kind\": \"keychain\""),
      with("\"kind\": \"secure-enclave\"", "\"provider\": \"tpm\""),
      with("\"kind\": \"secure-enclave\"", "\"kind\": \"ncrypt\", \"provider\": \"hsm\", \"name\": \"n\""),
      with("\"kind\": \"secure-enclave\"", "\"kind\": \"android-keystore\", \"alias\": \"a\""),
      with("\"endpoints\": [", "\"endpoints\": [1,"),
  };
  for (const auto& text : damaged) {
    write(dir.path / "device.json", text);
    try {
      DeviceState::load(dir.path);
      FAIL() << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "device.json is damaged") << text;
      // The outer message is the same for all damage, so the chain must hold at least one more
      // entry that tells what was wrong.
      EXPECT_GE(e.chain().size(), 2u);
    }
  }
  // The loop above already requires this record to be refused. What matters here is that the cause
  // lists the accepted kinds.
  write(dir.path / "device.json", with("\"kind\": \"secure-enclave\"", "\"kind\": \"keychain\""));
  try {
    DeviceState::load(dir.path);
  } catch (const Error& e) {
    EXPECT_NE(e.full().find("`file`, `ncrypt`, `secure-enclave`, `android-keystore`"), std::string::npos);
  }
}

TEST(WgSecrets, CompactJson) {
  kor::enroll::WgSecrets s;
  s.private_key = "cHJpdmF0ZQ==";
  s.psk = "cHNr";
  kor::SecretBytes j = s.to_json();
  // The text has no spaces and the private key comes first, whereas reading accepts the keys in
  // any order and ignores unknown ones.
  EXPECT_EQ(std::string(j.begin(), j.end()), R"({"private_key":"cHJpdmF0ZQ==","psk":"cHNr"})");
  auto back = kor::enroll::WgSecrets::from_json(j.data(), j.size());
  EXPECT_EQ(back.private_key, s.private_key);
  EXPECT_EQ(back.psk, s.psk);
  std::string extra = R"({"psk":"b","x":1,"private_key":"a"})";
  EXPECT_EQ(kor::enroll::WgSecrets::from_json(reinterpret_cast<const uint8_t*>(extra.data()), extra.size()).psk, "b");
  // In turn: a missing psk, a psk that is not a string, a repeated key, and a document that is not
  // an object.
  for (std::string bad : {R"({"private_key":"a"})", R"({"private_key":"a","psk":1})",
                          R"({"private_key":"a","psk":"b","psk":"c"})", "[]"}) {
    EXPECT_THROW(kor::enroll::WgSecrets::from_json(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()), Error)
        << bad;
  }
}

TEST(RemoveStateFiles, DeletesTheStateAndKeepsTheDeviceKey) {
  TempTree dir;
  kor::enroll::remove_state_files(dir.path);  // nothing there: no error
  // Seven of these hold state and must go. The device key and the preferences must survive.
  for (const char* f : {"device.json", "wireguard.secret", "mls.secret", "messages.secret", "messages.journal.secret",
                        "history.secret", "secrets.se", "device.key", "prefs.json"})
    write(dir.path / f, "x");
  kor::enroll::remove_state_files(dir.path);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"device.key", "prefs.json"}));
}

// ---- enrollment links ----

namespace {

// A valid payload from which the refusals below are made by changing one field. The 24 bytes and
// the 64 characters are exact lengths: 16 or 32 bytes and 63 characters are refused.
kor::json::OrderedJson link_json() {
  kor::json::OrderedJson j;
  j["v"] = 1;
  j["s"] = kor::base64::encode_std(kor::Bytes(24, 0x5a));
  j["ca"] = std::string(64, 'a');
  j["e"] = {"vpn.acme.test:51820"};
  j["k"] = "k";
  j["p"] = "p";
  j["q"] = "q";
  j["a"] = "10.99.0.2";
  j["g"] = "10.99.0.1";
  j["u"] = "alice";
  j["n"] = "Acme";
  j["r"] = "korvale.acme.test";
  j["x"] = 0;
  return j;
}

std::string link_of(const kor::json::OrderedJson& j) {
  // The prefix is 22 characters long, and the tests below use that number to cut it off or to
  // measure the payload. The payload is URL-safe base64, while the bytes inside the JSON use the
  // standard alphabet.
  return "korvale://enroll/kve1." + kor::base64::encode_url(kor::to_bytes(j.dump()));
}

template <class F>
std::string link_with(F change) {
  // Each call changes a fresh copy, so cases cannot affect one another.
  auto j = link_json();
  change(j);
  return link_of(j);
}

}  // namespace

TEST(ParseLink, Accepts) {
  auto l = kor::enroll::parse_link(link_of(link_json()));
  EXPECT_EQ(l.v, 1u);
  EXPECT_EQ(l.s, kor::Bytes(24, 0x5a));
  EXPECT_EQ(l.e, std::vector<std::string>{"vpn.acme.test:51820"});
  EXPECT_EQ(l.a.to_string(), "10.99.0.2");
  EXPECT_EQ(l.r, "korvale.acme.test");
  // With x at 0 the link does not expire, however late the time asked about.
  EXPECT_FALSE(l.expired(2000000000));

  // Space around the link is dropped, including Unicode space such as the no-break space, the
  // ideographic space and the paragraph separator. Unknown fields, upper-case digits and a
  // negative x are accepted as well.
  const std::string ok[] = {
      " \t" + link_of(link_json()) + "\r\n",
      "\u00a0\u3000" + link_of(link_json()) + "\u2029",
      link_with([](auto& j) { j["extra"] = {1, 2}; }),
      link_with([](auto& j) { j["ca"] = std::string(64, 'F'); }),
      link_with([](auto& j) { j["x"] = -1; }),
  };
  for (const auto& text : ok) EXPECT_NO_THROW(kor::enroll::parse_link(text)) << text;

  // The limit itself still counts as valid: with 1000 the link is expired at 1001 but not at 1000.
  auto expiring = kor::enroll::parse_link(link_with([](auto& j) { j["x"] = 1000; }));
  EXPECT_TRUE(expiring.expired(1001));
  EXPECT_FALSE(expiring.expired(1000));
}

TEST(ParseLink, Refuses) {
  // A payload of exactly the limit: padded JSON whose URL-safe base64 is 4096 characters.
  auto sized = [](size_t chars) {
    auto j = link_json();
    j["pad"] = "";
    std::string base = link_of(j);
    // Taking off the 22 characters of the prefix leaves the length of the payload, which is what
    // the limit applies to.
    size_t payload = base.size() - 22;
    // Each 3 bytes of JSON add 4 characters; grow in steps of 3 bytes.
    std::string pad((chars - payload) / 4 * 3, 'z');
    j["pad"] = pad;
    std::string out = link_of(j);
    // The division rounds down, so up to three characters can still be missing. One more byte of
    // JSON adds one or two characters, so at most two rounds reach a length divisible by 4, such
    // as 4096.
    while (out.size() - 22 < chars) {
      pad += 'z';
      j["pad"] = pad;
      out = link_of(j);
    }
    return out;
  };
  std::string at_limit = sized(4096);
  ASSERT_EQ(at_limit.size() - 22, 4096u);
  EXPECT_NO_THROW(kor::enroll::parse_link(at_limit));
  // One character more is refused before it is decoded.
  std::string over = at_limit + "A";

  struct Case {
    std::string text;
    std::string message;
    // True where decoding or reading the JSON failed underneath, and false where the parser itself
    // turned down the prefix, the length or a value that was read correctly.
    bool has_cause;
  };
  const std::string no_link = "not a Korvale enrollment link";
  const std::string malformed = "malformed enrollment link";
  // The table also fixes the order of the checks. The wrong prefix with 5000 characters is
  // reported as no link, not as too long. A payload of 4097 characters cannot be valid base64, yet
  // it is reported as too long, not as malformed. For v, -1 and 4294967296 (2^32) fail while being
  // read and so have a cause, whereas 2 is read and then refused.
  const Case cases[] = {
      {"", no_link, false},
      {"korvale://enroll/kve1", no_link, false},
      {"korvale://enroll/kve2." + link_of(link_json()).substr(22), no_link, false},
      {"https://enroll/kve1." + link_of(link_json()).substr(22), no_link, false},
      {"korvale://enrol/kve1." + std::string(5000, 'A'), no_link, false},
      {over, "enrollment link too long", false},
      {link_of(link_json()) + "=", malformed, true},
      {"korvale://enroll/kve1.eyJ2Ijox+", malformed, true},
      {"korvale://enroll/kve1.", malformed, true},
      {link_with([](auto& j) { j.erase("x"); }), malformed, true},
      {link_with([](auto& j) { j["a"] = "10.99.0"; }), malformed, true},
      {link_with([](auto& j) { j["s"] = kor::base64::encode_url(kor::Bytes(24, 1)) + "-"; }), malformed, true},
      {link_with([](auto& j) { j["v"] = -1; }), malformed, true},
      {link_with([](auto& j) { j["v"] = 4294967296LL; }), malformed, true},
      {link_with([](auto& j) { j["v"] = 2; }), malformed, false},
      {link_with([](auto& j) { j["s"] = kor::base64::encode_std(kor::Bytes(16, 1)); }), malformed, false},
      {link_with([](auto& j) { j["s"] = kor::base64::encode_std(kor::Bytes(32, 1)); }), malformed, false},
      {link_with([](auto& j) { j["ca"] = std::string(63, 'a'); }), malformed, false},
      {link_with([](auto& j) { j["e"] = kor::json::OrderedJson::array(); }), malformed, false},
  };
  for (const auto& c : cases) {
    // The trace is cut to 120 characters because some of these links run to thousands.
    SCOPED_TRACE(c.text.substr(0, 120));
    try {
      kor::enroll::parse_link(c.text);
      FAIL() << "accepted";
    } catch (const Error& e) {
      // The outer message stands alone here, and a chain longer than one entry means that a cause
      // lies beneath it.
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.chain().size() > 1, c.has_cause) << e.full();
    }
  }
}
