// HTTPS clients against the test organisation server on loopback, with
// certificate chains made here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "orgserver.hpp"
#include "pki.hpp"
#include "session/http.hpp"
#include "session/tls.hpp"
#include "util/error.hpp"
#include "kor_test/error_of.hpp"

using kor::test::error_of;

using kor::Bytes;
using kor::Error;
namespace pki = kor::testpki;
namespace session = kor::session;
using kor::orgserver::OrgServer;

namespace {

// The name put into certificates and URLs. It never has to resolve, because target_of pairs it
// with the loopback address.
const std::string kName = "korvale.test";

// A device key whose signing always fails, as a locked Secure Enclave does.
class FailingKey final : public kor::devicekey::DeviceKey {
 public:
  // Takes a real public point, so a valid device certificate can be issued for the key and signing
  // is the only thing that fails.
  explicit FailingKey(Bytes pub) : pub_(std::move(pub)) {}
  std::string debug() const override { return "FailingKey"; }
  const Bytes& public_key() const override { return pub_; }
  // Both ways of signing throw, so a handshake fails whether the caller hands over the message or
  // its digest.
  Bytes sign(const std::uint8_t*, size_t) const override { throw failure(); }
  Bytes sign_digest(const std::uint8_t*) const override { throw failure(); }

 private:
  // An outer error with a cause inside. Error::full() joins the two as "signing with the Secure
  // Enclave: the key is not available", the text that the signing failure case looks for.
  static Error failure() { return Error("signing with the Secure Enclave", Error("the key is not available")); }
  Bytes pub_;
};

// The certificate must be issued for the public part of this very key; otherwise the signature
// made in the handshake would not match it.
struct Device {
  kor::devicekey::DeviceKeyRef key;
  std::string cert_pem;
};

// The server's own authority issues the certificate, so the device is known only to the server
// passed in. The id is what the server later reports as the device it has seen. The server need
// not have been started.
Device make_device(OrgServer& server, bool failing = false, const std::string& id = "dev-1") {
  kor::ossl::Pkey k = pki::make_p256();
  Bytes der = pki::key_pkcs8_der(k.get());
  Device d;
  // Both branches start from the same kind of P-256 pair, so a failing device differs from a
  // working one in nothing but its signing.
  if (failing)
    d.key = std::make_shared<FailingKey>(pki::public_point(k.get()));
  else
    d.key = kor::devicekey::SoftwareKey::from_pkcs8(der.data(), der.size());
  // Reads the point back through the DeviceKey interface, so the certificate fits whichever key
  // was chosen above.
  d.cert_pem = server.issue_device_certificate(d.key->public_key(), id);
  return d;
}

// The name is what goes into the URL and is checked against the certificate; the address is where
// the client really connects. Keeping them apart lets a test use any name with a loopback server.
session::ServerTarget target_of(const OrgServer& s, const std::string& name = kName) {
  return session::ServerTarget{name, kor::net::SocketAddress{"127.0.0.1", s.port()}};
}

// Throws kor::Error when the connection or the TLS handshake fails. An HTTP refusal such as 401 is
// returned as a normal response, which is how the tests tell the two apart.
session::HttpResponse get_session(const session::HttpClient& c, const session::ServerTarget& t) {
  session::HttpRequest r;
  r.url = session::base_url(t) + "/session";
  return c.send(r);
}

// The server identity of one case: a chain for `kName` (or another name).
struct Chain {
  std::function<kor::orgserver::Identity(const pki::Authority& ca)> make;
};

// Issues an end-entity certificate for a fresh key and puts it first in the chain, followed by the
// issuer's certificate unless send_issuer is false. An rsa_bits of 0 selects a P-256 key, any
// other value an RSA key of that size.
kor::orgserver::Identity leaf_chain(const pki::Authority& issuer, pki::CertSpec spec, bool send_issuer = true,
                                    unsigned rsa_bits = 0) {
  kor::orgserver::Identity id;
  id.key = rsa_bits ? pki::make_rsa(rsa_bits) : pki::make_p256();
  id.chain.push_back(issuer.issue(spec, id.key.get()));
  // The chain owns its certificates, so it takes a copy and the authority keeps its own for
  // further use.
  if (send_issuer) id.chain.push_back(pki::copy(issuer.cert.get()));
  return id;
}

// A specification that the clients accept. Each failing case starts from it and spoils one
// property, so the expected error can have only that cause.
pki::CertSpec server_spec(const std::string& dns = kName) {
  pki::CertSpec s;
  s.common_name = dns;
  s.dns_names = {dns};
  s.usage = pki::Usage::ServerAuth;
  return s;
}

}  // namespace

// ---- the API client: trust in the enrolled authority ----

struct ApiCase {
  // The rows below fill these fields by position, so a new field belongs at the end with a
  // default; put anywhere else, it would shift the values of every row.
  const char* name;
  // Builds the server's identity from the organisation's authority.
  std::function<kor::orgserver::Identity(const pki::Authority& ca)> identity;
  // The authority the client is enrolled with (default: the organisation's).
  std::function<std::string(const pki::Authority& ca)> enrolled_ca;
  // The signature algorithms named in the server's certificate request; empty leaves the server's
  // own choice.
  std::string client_sigalgs;
  // Gives the device a FailingKey in place of a software key.
  bool failing_key = false;
  // Expectation: empty = 200 with the device seen; otherwise a text that must
  // appear in the request's error.
  std::string error;
  // Set when TLS succeeds but the client sent no certificate: the server then answers 401 with
  // this code.
  std::string api_code;
  bool tls12 = false;
  // The server's own OpenSSL security level (so that it can present a weak
  // key); OpenSSL's default when negative.
  int server_security_level = -1;
};

// Each row runs one request against its own server. It ends in one of three ways: a TLS error
// containing the given text, a 401 with an API code because no device certificate was sent, or
// success with the device recognised.
TEST(ApiClient, TrustAndClientAuthentication) {
  const pki::Authority org = pki::Authority::make_root("Org CA");
  const pki::Authority other = pki::Authority::make_root("Other CA");
  // Signed by the organisation's root, so the full path is end-entity, intermediate, root.
  // leaf_chain sends at most the first two, and the client must supply the root from its
  // enrolment.
  const pki::Authority inter = org.make_intermediate("Org Issuing CA");
  auto org_pem = [](const pki::Authority& ca) { return pki::cert_pem(ca.cert.get()); };

  // Only the first certificate of the enrolled PEM is an anchor. With the intermediate first, a
  // path that ends there is accepted without reaching the root. With the other authority first and
  // the organisation's second, a valid organisation chain is refused.
  const ApiCase cases[] = {
      {"valid chain", [](auto& ca) { return leaf_chain(ca, server_spec()); }, org_pem, "", false, "", ""},
      {"unknown authority", [&](auto&) { return leaf_chain(other, server_spec()); }, org_pem, "", false,
       "self-signed certificate in certificate chain", ""},
      {"unknown authority, root not sent", [&](auto&) { return leaf_chain(other, server_spec(), false); }, org_pem,
       "", false, "unable to get local issuer certificate", ""},
      {"expired",
       [](auto& ca) {
         // Times are offsets in seconds from now: valid from two hours ago until one hour ago.
         auto s = server_spec();
         s.not_before = -7200;
         s.not_after = -3600;
         return leaf_chain(ca, s);
       },
       org_pem, "", false, "certificate has expired", ""},
      {"wrong name", [](auto& ca) { return leaf_chain(ca, server_spec("other.test")); }, org_pem, "", false,
       "hostname mismatch", ""},
      {"name only in the common name",
       [](auto& ca) {
         // The common name still reads korvale.test, but only the alternative names count, so this
         // is a mismatch.
         auto s = server_spec();
         s.dns_names.clear();
         return leaf_chain(ca, s);
       },
       org_pem, "", false, "hostname mismatch", ""},
      {"no server-auth usage",
       [](auto& ca) {
         auto s = server_spec();
         // An extended key usage that is present must include server authentication.
         s.usage = pki::Usage::CodeSigning;
         return leaf_chain(ca, s);
       },
       org_pem, "", false, "unsuitable certificate purpose", ""},
      {"no extended key usage at all",
       [](auto& ca) {
         auto s = server_spec();
         // Without the extension the certificate is not restricted to any purpose, so this case
         // succeeds, unlike the one before.
         s.usage = pki::Usage::None;
         return leaf_chain(ca, s);
       },
       org_pem, "", false, "", ""},
      {"through an intermediate", [&](auto&) { return leaf_chain(inter, server_spec()); }, org_pem, "", false, "",
       ""},
      {"intermediate not sent", [&](auto&) { return leaf_chain(inter, server_spec(), false); }, org_pem, "", false,
       "unable to get local issuer certificate", ""},
      {"enrolled with the intermediate (partial chain)", [&](auto&) { return leaf_chain(inter, server_spec()); },
       [&](auto&) { return pki::cert_pem(inter.cert.get()) + org_pem(org); }, "", false, "", ""},
      {"only the first certificate of the enrolled PEM is trusted",
       [](auto& ca) { return leaf_chain(ca, server_spec()); },
       [&](auto& ca) { return pki::cert_pem(other.cert.get()) + org_pem(ca); }, "", false,
       "self-signed certificate in certificate chain", ""},
      {"certificate request without 0x0403", [](auto& ca) { return leaf_chain(ca, server_spec()); }, org_pem,
       "ECDSA+SHA384:RSA-PSS+SHA256", false, "", "device_certificate_required"},
      {"signing failure", [](auto& ca) { return leaf_chain(ca, server_spec()); }, org_pem, "", true,
       "signing with the Secure Enclave: the key is not available", ""},
      {"TLS 1.2", [](auto& ca) { return leaf_chain(ca, server_spec()); }, org_pem, "", false, "", "", true},
      {"TLS 1.2, signing failure", [](auto& ca) { return leaf_chain(ca, server_spec()); }, org_pem, "", true,
       "the key is not available", "", true},
      {"signing not needed without 0x0403", [](auto& ca) { return leaf_chain(ca, server_spec()); }, org_pem,
       "ECDSA+SHA384", true, "", "device_certificate_required"},
      // A hostile server holding a certificate of the enrolled authority.
      {"end-entity certificate that is itself a CA",
       [](auto& ca) {
         // digitalSignature stays in the key usage, so the refusal can only come from the CA flag
         // and not from the signing check further down.
         auto s = server_spec();
         s.is_ca = true;
         s.key_usage = "critical,digitalSignature,keyCertSign";
         return leaf_chain(ca, s);
       },
       org_pem, "", false, "the server certificate is a CA certificate", ""},
      {"RSA 2048 end-entity key", [](auto& ca) { return leaf_chain(ca, server_spec(), true, 2048); }, org_pem, "",
       false, "", ""},
      {"RSA 1024 end-entity key", [](auto& ca) { return leaf_chain(ca, server_spec(), true, 1024); }, org_pem, "",
       false, "EE certificate key too weak", "", false, 0},
      {"RSA 1024 end-entity key, TLS 1.2", [](auto& ca) { return leaf_chain(ca, server_spec(), true, 1024); },
       org_pem, "", false, "EE certificate key too weak", "", true, 0},
      {"EC key usage without digitalSignature",
       [](auto& ca) {
         // The server proves possession of its key by signing in the handshake, so a key usage
         // limited to key agreement is refused even though the chain itself is valid.
         auto s = server_spec();
         s.key_usage = "critical,keyAgreement";
         return leaf_chain(ca, s);
       },
       org_pem, "", false, "the server certificate's key usage does not allow signing", ""},
      {"EC key usage with digitalSignature among others",
       [](auto& ca) {
         // Further usages next to digitalSignature do no harm.
         auto s = server_spec();
         s.key_usage = "critical,digitalSignature,keyAgreement";
         return leaf_chain(ca, s);
       },
       org_pem, "", false, "", ""},
  };
  // Server, device and client are new for each row, so neither a reused connection nor an earlier
  // entry in seen() can affect the result.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kor::orgserver::Options opts;
    // The options are moved into the server, while org is needed again for the next row. The
    // server therefore gets a copy of the certificate and a key rebuilt from its PEM form.
    opts.ca = pki::Authority{pki::copy(org.cert.get()), pki::key_from_pem(pki::key_pem(org.key.get()))};
    opts.identity = c.identity(org);
    opts.client_sigalgs = c.client_sigalgs;
    opts.tls12_only = c.tls12;
    // Level 0 lifts OpenSSL's minimum key strength on the server's side. It can then present the
    // 1024-bit key, and the refusal under test is the client's.
    opts.security_level = c.server_security_level;
    OrgServer server(std::move(opts));
    server.start();
    Device dev = make_device(server, c.failing_key);
    // The CA passed here is the one the client trusts, which some rows make different from the
    // authority that issued the server's chain.
    auto client = session::api_client(c.enrolled_ca(org), dev.cert_pem, dev.key, target_of(server), 30);
    std::string err;
    session::HttpResponse res;
    try {
      // err stays empty only if a response arrived, so it is enough to tell a failed handshake
      // from an HTTP answer.
      res = get_session(client, target_of(server));
    } catch (const Error& e) {
      err = e.full();
    }
    // The texts are searched for, not compared whole, because the full error also holds the URL
    // with a port that changes from run to run.
    if (!c.error.empty()) {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
      EXPECT_NE(err.find("sending the request to https://korvale.test:"), std::string::npos) << err;
      continue;
    }
    // A fatal check: if it fails, the test ends here and the remaining rows do not run.
    ASSERT_EQ(err, "");
    auto seen = server.seen();
    // Must hold before back() is used below, which is undefined on an empty list.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().user_agent, "Korvale/0.1.0");
    EXPECT_EQ(seen.back().path, "/v1/session");
    // With no fitting signature algorithm in the request, the client sends no certificate instead
    // of failing. That is why the row with a failing key also gets this far: its key is never
    // asked to sign.
    if (!c.api_code.empty()) {
      EXPECT_FALSE(seen.back().device_id);
      // Collected only to explain a failed check below.
      std::string api = error_of([&] { session::read_answer(res); });
      try {
        session::read_answer(res);
      } catch (const Error& e) {
        // api_error() returns a pointer, so it is checked before the code and status are read
        // through it.
        ASSERT_NE(e.api_error(), nullptr) << api;
        EXPECT_EQ(e.api_error()->code, c.api_code);
        EXPECT_EQ(e.api_error()->status, 401);
      }
      continue;
    }
    // The id travels from make_device into the certificate; the server reads it from there and
    // returns it in its answer.
    EXPECT_EQ(seen.back().device_id, "dev-1");
    auto answer = session::read_answer(res);
    EXPECT_EQ(answer["device"]["id"], "dev-1");
  }
}

// One client is used by four threads at once, with five requests each, so 4 * 5 = 20 answers with
// status 200 are expected.
TEST(ApiClient, ConnectionsAreReusedAndSharedAcrossThreads) {
  OrgServer server;
  server.start();
  Device dev = make_device(server);
  auto client = session::api_client(server.ca_pem(), dev.cert_pem, dev.key, target_of(server), 30);
  std::vector<std::thread> threads;
  // Atomic because all the threads add to it.
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (get_session(client, target_of(server)).status == 200) ++ok;
      }
    });
  }
  // The threads hold references to the client, server and counter, so they must end before the
  // count is read and before those locals go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
}

TEST(ApiClient, IgnoresProxySettingsAndServesIpLiteralNames) {
  const pki::Authority org = pki::Authority::make_root("Org CA");
  kor::orgserver::Options opts;
  opts.ca = pki::Authority{pki::copy(org.cert.get()), pki::key_from_pem(pki::key_pem(org.key.get()))};
  auto spec = server_spec();
  spec.ip_addresses = {"127.0.0.1"};
  opts.identity = leaf_chain(org, spec);
  OrgServer server(std::move(opts));
  server.start();
  Device dev = make_device(server);
  // A proxy that does not exist: a client that read it would fail.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(var, "http://127.0.0.1:9", 1);
  // The proxy variables are already set when each client is built, so neither building nor sending
  // may pick them up. The upper-case name must match the lower-case one in the certificate, since
  // host names are compared without regard to case.
  for (const std::string& name : {kName, std::string("KORVALE.TEST"), std::string("127.0.0.1")}) {
    SCOPED_TRACE(name);
    auto t = target_of(server, name);
    auto client = session::api_client(server.ca_pem(), dev.cert_pem, dev.key, t, 30);
    EXPECT_EQ(get_session(client, t).status, 200);
  }
  // The environment belongs to the whole process, so tests that run later would otherwise see
  // these values.
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(var);
}

// The server is never started: it only supplies an authority and a device certificate. Every error
// here arises while the client is being built, before any connection.
TEST(ApiClient, BuildErrors) {
  OrgServer server;
  Device dev = make_device(server);
  auto t = target_of(server);
  // rfind with position 0 returns 0 only if the text starts with the prefix, so the detail after
  // it is left open.
  EXPECT_EQ(error_of([&] { session::api_client("no pem here", dev.cert_pem, dev.key, t, 30); }).rfind(
                "invalid CA certificate: ", 0),
            0u);
  // The PEM markers are right but the body is no certificate. Building still fails, but with a
  // different message from the one for text without any PEM block.
  std::string junk = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  std::string junk_err = error_of([&] { session::api_client(junk, dev.cert_pem, dev.key, t, 30); });
  EXPECT_NE(junk_err, "");
  EXPECT_EQ(junk_err.find("invalid CA certificate"), std::string::npos) << junk_err;
  EXPECT_EQ(error_of([&] { session::api_client(server.ca_pem(), "", dev.key, t, 30); }).rfind(
                "invalid device certificate: ", 0),
            0u);
  // In turn: characters that are not allowed, an empty name, a label starting with a hyphen, and
  // an empty label between two dots.
  for (std::string bad : {"bad name!", "", "-lead.test", "a..b"}) {
    session::ServerTarget bt{bad, t.addr};
    EXPECT_EQ(error_of([&] { session::api_client(server.ca_pem(), dev.cert_pem, dev.key, bt, 30); }),
              "invalid server name " + bad);
    // Both kinds of client refuse the same names with the same text. The pin has the length of a
    // SHA-256 hash in hex, so the name is the only thing wrong.
    EXPECT_EQ(error_of([&] { session::pinned_client(std::string(64, 'a'), bt); }), "invalid server name " + bad);
  }
  // IP literals are accepted as server names; an IPv6 address is written without brackets.
  EXPECT_NO_THROW(session::server_name({"::1", t.addr}));
  EXPECT_NO_THROW(session::server_name({"10.0.0.1", t.addr}));
  // There is no slash at the end, so callers append paths that start with one, as get_session
  // does.
  EXPECT_EQ(session::base_url(t), "https://korvale.test:" + std::to_string(t.addr.port) + "/v1");
}

// The verifier is called directly, without a handshake. It returns nothing when the certificate is
// accepted and the error text otherwise.
TEST(GatewayVerifier, ChecksItsOwnNameWhateverTheTlsLayerPasses) {
  const pki::Authority org = pki::Authority::make_root("Org CA");
  auto id = leaf_chain(org, server_spec());
  std::vector<kor::ossl::X509Ptr> anchors;
  anchors.push_back(pki::copy(org.cert.get()));
  // Both verifiers share this inner one, so the name each was built with is their only difference.
  auto inner = std::make_shared<const session::WebPkiVerifier>(anchors);
  session::GatewayVerifier good(inner, session::ServerName{kName, false});
  session::GatewayVerifier bad(inner, session::ServerName{"evil.test", false});
  // The certificate is issued directly by the anchor, so no intermediates are needed to complete
  // the path.
  std::vector<X509*> none;
  // The caller passes "evil.test", yet the check uses korvale.test from the constructor and
  // succeeds. The next line is the reverse: the passed name fits the certificate, but the
  // verifier's own does not.
  EXPECT_FALSE(good.verify_server_cert(id.chain[0].get(), none, "evil.test", std::time(nullptr), 2));
  EXPECT_EQ(bad.verify_server_cert(id.chain[0].get(), none, kName, std::time(nullptr), 2), "hostname mismatch");
  // The check never runs below its own minimum level.
  auto weak = leaf_chain(org, server_spec(), false, 1024);
  // The last argument asks for security level 0, at which OpenSSL would take a 1024-bit key. The
  // refusal shows that a higher minimum is applied.
  EXPECT_EQ(good.verify_server_cert(weak.chain[0].get(), none, kName, std::time(nullptr), 0),
            "EE certificate key too weak");
  EXPECT_EQ(good.debug(), "GatewayVerifier { inner: WebPkiVerifier, name: \"korvale.test\" }");
}

// ---- the pinned and any-certificate clients ----

struct PinCase {
  // The identity and the pin are built by functions, so each row makes its certificates only when
  // its turn comes.
  const char* name;
  std::function<kor::orgserver::Identity()> identity;
  std::function<std::string()> pin;
  std::string error;  // empty: TLS succeeds (the API then asks for the device certificate)
};

// The pin is compared with the last certificate the server sends. A match is not enough: the path
// up to that certificate, the host name and the end-entity checks must hold too.
TEST(PinnedClient, Table) {
  const pki::Authority org = pki::Authority::make_root("Org CA");
  const pki::Authority inter = org.make_intermediate("Org Issuing CA");
  const pki::Authority other = pki::Authority::make_root("Other CA");
  auto upper = [](std::string s) {
    // std::toupper is undefined for negative values, hence the cast to unsigned char. The row
    // using this shows that hex digits of a pin match in either case.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const PinCase cases[] = {
      {"pin in upper case", [&] { return leaf_chain(org, server_spec()); },
       [&] { return upper(pki::fingerprint(org.cert.get())); }, ""},
      {"pinned authority differs", [&] { return leaf_chain(other, server_spec()); },
       [&] { return pki::fingerprint(org.cert.get()); }, "the server CA does not match the enrollment link"},
      {"only the end-entity certificate, even with the pinned hash",
       [&] {
         // The chain holds a single certificate. The error speaks of the missing CA and not of a
         // mismatch, although the all-zero pin fits nothing, so the chain is examined before the
         // pin is compared.
         auto id = leaf_chain(org, server_spec(), false);
         return id;
       },
       [&] { return std::string(64, '0'); }, "no CA in the server chain"},
      {"two intermediates: the last one is pinned",
       [&] {
         // leaf_chain gives the end-entity certificate and the intermediate; adding the root makes
         // three, with the pinned one last.
         auto id = leaf_chain(inter, server_spec());
         id.chain.push_back(pki::copy(org.cert.get()));
         return id;
       },
       [&] { return pki::fingerprint(org.cert.get()); }, ""},
      {"two intermediates: pinning the first one fails",
       [&] {
         // The same three certificates, but now the pin names the middle one. Being somewhere in
         // the chain does not count.
         auto id = leaf_chain(inter, server_spec());
         id.chain.push_back(pki::copy(org.cert.get()));
         return id;
       },
       [&] { return pki::fingerprint(inter.cert.get()); }, "the server CA does not match the enrollment link"},
      {"pinned authority, wrong name", [&] { return leaf_chain(org, server_spec("other.test")); },
       [&] { return pki::fingerprint(org.cert.get()); }, "hostname mismatch"},
      {"pinned authority, end-entity certificate that is a CA",
       [&] {
         auto s = server_spec();
         s.is_ca = true;
         s.key_usage = "critical,digitalSignature,keyCertSign";
         return leaf_chain(org, s);
       },
       [&] { return pki::fingerprint(org.cert.get()); }, "the server certificate is a CA certificate"},
      {"pinned authority, intermediate missing",
       [&] {
         // The root is sent and matches the pin, but the intermediate between it and the
         // end-entity certificate is absent, so no path can be built.
         auto id = leaf_chain(inter, server_spec(), false);
         id.chain.push_back(pki::copy(org.cert.get()));
         return id;
       },
       [&] { return pki::fingerprint(org.cert.get()); }, "unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kor::orgserver::Options opts;
    opts.identity = c.identity();
    OrgServer server(std::move(opts));
    server.start();
    // This client is given no device key or certificate, so 401 is the best answer it can get and
    // stands for a successful handshake.
    auto client = session::pinned_client(c.pin(), target_of(server));
    std::string err;
    session::HttpResponse res;
    try {
      res = get_session(client, target_of(server));
    } catch (const Error& e) {
      err = e.full();
    }
    if (c.error.empty()) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(res.status, 401);  // no client certificate from this client
      // Checked before back() is used on the list.
      ASSERT_FALSE(server.seen().empty());
      EXPECT_EQ(server.seen().back().user_agent, "Korvale/0.1.0");
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << err;
    }
  }
}

TEST(AnyCertificateClient, AcceptsAnyChain) {
  const pki::Authority stranger = pki::Authority::make_root("Stranger");
  kor::orgserver::Options opts;
  // Everything is wrong at once: the name is unrelated, the validity ended an hour ago, the
  // authority is unknown and its certificate is not sent.
  auto s = server_spec("unrelated.test");
  s.not_before = -7200;
  s.not_after = -3600;
  opts.identity = leaf_chain(stranger, s, false);
  OrgServer server(std::move(opts));
  server.start();
  auto client = session::any_certificate_client(20);
  session::HttpRequest r;
  r.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/session";
  // Any HTTP status proves that the handshake went through; 401 follows from the missing device
  // certificate.
  EXPECT_EQ(client.send(r).status, 401);
  EXPECT_EQ(server.seen().back().user_agent, "Korvale/0.1.0");
}

// ---- answer body limits ----

struct BodyCase {
  const char* name;
  std::function<session::HttpClient()> client;
  // What the client is expected to enforce, not a setting passed to it. For the rows using
  // api(100000) both numbers must be changed together.
  std::size_t limit;   // the client's
  std::size_t length;  // of the answer
  bool chunked;        // sent without an announced length
};

TEST(HttpClients, AnswerBodiesAreCappedPerClient) {
  const pki::Authority org = pki::Authority::make_root("Org CA");
  kor::orgserver::Options opts;
  opts.ca = pki::Authority{pki::copy(org.cert.get()), pki::key_from_pem(pki::key_pem(org.key.get()))};
  OrgServer server(std::move(opts));
  // "/body/{n}" answers n bytes with their length announced, "/chunked/{n}"
  // the same in chunks without it; neither is held in memory whole.
  static const std::string block(65536, 'x');
  // The routes are added before the server starts, so they are in place for the first request.
  server.http().Get(R"(/body/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = std::stoull(req.matches[1]);
    // An empty body leaves a provider nothing to write, so it is set directly.
    if (n == 0) return res.set_content("", "application/octet-stream");
    // httplib calls the provider again with the length still to be sent until all n bytes are out.
    // For 100001 bytes that is one write of 65536 and one of 34465.
    res.set_content_provider(n, "application/octet-stream", [](size_t, size_t length, httplib::DataSink& sink) {
      return sink.write(block.data(), std::min(length, block.size()));
    });
  });
  server.http().Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    std::size_t n = std::stoull(req.matches[1]);
    // Shared because the provider runs after this handler has returned; the count has to survive
    // from one call to the next.
    auto sent = std::make_shared<std::size_t>(0);
    res.set_chunked_content_provider("application/octet-stream", [n, sent](size_t, httplib::DataSink& sink) {
      // Without an announced length, done() is what marks the end of the body. For n = 0 this
      // happens on the first call.
      if (*sent == n) {
        sink.done();
        return true;
      }
      // The last part is shortened so that the total is exactly n; one byte too many would spoil
      // the rows that sit right at a limit.
      std::size_t part = std::min(block.size(), n - *sent);
      *sent += part;
      return sink.write(block.data(), part);
    });
  });
  server.start();
  Device dev = make_device(server);
  const std::string ca_pem = server.ca_pem();
  // Returns a builder that runs later, inside the loop. The limit is captured by value because
  // this argument is gone by then; the rest refers to locals of the test.
  auto api = [&](std::size_t limit) {
    return [&, limit] { return session::api_client(ca_pem, dev.cert_pem, dev.key, target_of(server), 30, limit); };
  };
  auto api_default = [&] { return session::api_client(ca_pem, dev.cert_pem, dev.key, target_of(server), 30); };
  auto pinned = [&] { return session::pinned_client(server.ca_fingerprint(), target_of(server)); };
  auto hello = [] { return session::any_certificate_client(20); };
  const std::size_t api_max = session::kMaxApiAnswerBytes, pinned_max = session::kMaxPinnedAnswerBytes,
                    hello_max = session::kMaxHelloAnswerBytes;
  // Each limit is tried on both sides. The attachment row sends 4 * 1048576 + 16 = 4194320 bytes,
  // which must fit within the API client's default limit. Oversized answers come both with an
  // announced length and in chunks, so the limit cannot rest on the announced length alone.
  const BodyCase cases[] = {
      {"own limit, at the limit", api(100000), 100000, 100000, false},
      {"own limit, at the limit, chunked", api(100000), 100000, 100000, true},
      {"own limit, one byte more", api(100000), 100000, 100001, false},
      {"own limit, one byte more, chunked", api(100000), 100000, 100001, true},
      {"own limit, empty answer", api(100000), 100000, 0, false},
      {"API client, an attachment chunk", api_default, api_max, (std::size_t{4} << 20) + 16, true},
      {"API client, one byte more than its limit", api_default, api_max, api_max + 1, false},
      {"pinned client, at its limit", pinned, pinned_max, pinned_max, true},
      {"pinned client, one byte more", pinned, pinned_max, pinned_max + 1, true},
      {"first-setup hello client, at its limit", hello, hello_max, hello_max, false},
      {"first-setup hello client, one byte more", hello, hello_max, hello_max + 1, true},
      {"first-setup hello client, 400 MiB announced", hello, hello_max, std::size_t{400} << 20, false},
      {"first-setup hello client, 400 MiB chunked", hello, hello_max, std::size_t{400} << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The host depends on the row's name: any_certificate_client gets no ServerTarget, so its URL
    // must carry the address itself. A row using that client has to keep the "first-setup" prefix.
    const bool by_address = std::string(c.name).rfind("first-setup", 0) == 0;
    session::HttpRequest r;
    r.url = "https://" + (by_address ? std::string("127.0.0.1") : kName) + ":" + std::to_string(server.port()) +
            (c.chunked ? "/chunked/" : "/body/") + std::to_string(c.length);
    std::string err;
    session::HttpResponse res;
    try {
      res = c.client().send(r);
    } catch (const Error& e) {
      err = e.full();
    }
    // The limit is inclusive: with 100000, an answer of 100000 bytes arrives whole and one of
    // 100001 fails.
    if (c.length <= c.limit) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body.size(), c.length);
    } else {
      // The whole text is compared. It names the limit and not the size of the answer, so a body
      // one byte too long and one of 400 MiB give the same message apart from the URL.
      EXPECT_EQ(err, "sending the request to " + r.url + ": the answer is larger than " + std::to_string(c.limit) +
                         " bytes");
    }
  }
}
