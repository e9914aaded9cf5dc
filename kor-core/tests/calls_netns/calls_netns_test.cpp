// Call signalling, the call media key, call notices and call-log messages
// between devices through the real tunnel and the test organisation server,
// and a TURN allocation with coturn through the tunnel's call relay.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../messenger_netns/fixture.hpp"
#include "kor_test/error_of.hpp"
#include "messenger/calls.hpp"
#include "turn_relay.hpp"
#include "util/base64.hpp"

using namespace kor;
using namespace kor::testmsg;
namespace calls = kor::messenger::calls;

namespace {

// An error that is not an ApiError gives its full text here, so a failed expectation shows what
// really went wrong. An empty string means that nothing was thrown.
std::string api_code(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.api_error() ? e.api_error()->code : e.full();
  }
  return "";
}

// Taking the notices also removes them, so a test sees what has arrived since its last call.
// Whatever is not incoming is shown as "ended", so missed calls and calls answered elsewhere can't
// be told apart here.
std::vector<std::string> notices(Person& p) {
  std::vector<std::string> out;
  for (const auto& n : p->take_call_notices())
    out.push_back(n.incoming ? "incoming " + n.from + " " + n.kind + " " + n.title : "ended");
  return out;
}

// Reads the log entries out of the conversation's messages, in message order, so they show what
// was posted or received and not merely what logged_calls remembers.
std::vector<messenger::CallLog> call_logs(Person& p, const std::string& id) {
  std::vector<messenger::CallLog> out;
  for (const auto& m : p.conversation(id).messages)
    if (m.kind == "call" && m.call) out.push_back(*m.call);
  return out;
}

}  // namespace

TEST(CallsNetns, JoinAnswerSignalAndLeaveBetweenTwoDevices) {
  NEED_ROOT();
  World w;
  // The signal request waits on the server until there is an offer or this time runs out. 300 ms
  // keeps the call below that expects no offer from holding up the test.
  w.org.with_state([](orgserver::State& st) { st.messaging.signal_wait_ms = 300; });
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  // Drops notices left from setting up the conversation, so the comparisons below see the call's
  // own.
  notices(alice), notices(bob);

  auto a = calls::join(*alice.conn, id, "v=0 offer of alice m=audio");
  EXPECT_FALSE(a.participant.empty());
  EXPECT_FALSE(a.sdp.empty());
  bob->sync(false);
  alice->sync(false);
  EXPECT_EQ(notices(bob), std::vector<std::string>{"incoming Alice direct Alice"});
  // Alice's device learns of the call in its sync too, but a call that its own user started
  // doesn't ring.
  EXPECT_TRUE(notices(alice).empty());  // her own call
  json::Json status = calls::status(*bob.conn, id);
  EXPECT_EQ(status["started_by"], alice.user_id);
  EXPECT_EQ(status["answered"], false);

  // Bob joins; the server asks Alice to renegotiate, and she answers.
  auto b = calls::join(*bob.conn, id, "v=0 offer of bob");
  EXPECT_NE(a.participant, b.participant);
  // Bob's join has changed the participants, which gives Alice a new offer to fetch. She has to
  // answer it before the next signal request can show that nothing more is waiting.
  auto offer = calls::signal(*alice.conn, id, a.participant);
  ASSERT_TRUE(offer);
  calls::answer(*alice.conn, id, a.participant, "v=0 answer of alice");
  EXPECT_FALSE(calls::signal(*alice.conn, id, a.participant));  // nothing more: 204 after the wait
  status = calls::status(*alice.conn, id);
  EXPECT_EQ(status["answered"], true);
  EXPECT_EQ(status["participants"].size(), 2u);
  // A participant id is the joining device's own.
  EXPECT_EQ(api_code([&] { calls::answer(*bob.conn, id, a.participant, "x"); }), "not_participant");

  // Bob leaves first because the call lives on while Alice is in it, which gives her one more
  // offer. When she leaves as the last participant the call is over and its status is null.
  calls::leave(*bob.conn, id, b.participant);
  EXPECT_TRUE(calls::signal(*alice.conn, id, a.participant));  // renegotiated without Bob
  calls::leave(*alice.conn, id, a.participant);
  EXPECT_TRUE(calls::status(*alice.conn, id).is_null());  // 204: no call

  // The call has ended: both hear of it, and Alice's device logs it once.
  bob->sync(false);
  // Bob synced first, before Alice's sync posted the log message, so he needs the further sync
  // below to receive it.
  alice->sync(false);
  EXPECT_EQ(notices(bob), std::vector<std::string>{"ended"});
  EXPECT_EQ(notices(alice), std::vector<std::string>{"ended"});
  auto logs = call_logs(alice, id);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].answered);
  EXPECT_FALSE(logs[0].declined);
  // The ended call is still the conversation's last one, so this sync checks that remembering its
  // id stops a second log message.
  alice->sync(false);
  EXPECT_EQ(call_logs(alice, id).size(), 1u);
  bob->sync(false);
  auto got = call_logs(bob, id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].call_id, logs[0].call_id);
  // Bob holds the message but no remembered id, because only the device that owes the log records
  // the call in logged_calls.
  EXPECT_TRUE(call_logs(bob, id).size() == 1 && bob.conversation(id).logged_calls.empty());

  // Somebody outside the conversation cannot join it.
  Person carol = w.person("carol", "dev-c");
  EXPECT_EQ(api_code([&] { calls::join(*carol.conn, id, "v=0"); }), "not_member");
}

TEST(CallsNetns, DeclinedAndMissedCallsAreLoggedWithTheirOutcome) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);

  // Declined by Bob.
  auto first = calls::join(*alice.conn, id, "v=0");
  // Declining ends the call for the caller as well, so her later attempt to leave finds no call
  // and fails with "no_call".
  calls::decline(*bob.conn, id);
  EXPECT_TRUE(calls::status(*alice.conn, id).is_null());
  EXPECT_EQ(api_code([&] { calls::leave(*alice.conn, id, first.participant); }), "no_call");
  // A conversation carries a single last-call summary. Syncing here logs the declined call before
  // the second call's summary takes its place.
  alice->sync(false);
  // Missed: Alice gives up before anyone answers.
  auto second = calls::join(*alice.conn, id, "v=0");
  calls::leave(*alice.conn, id, second.participant);
  // Bob's device logs nothing: the calls were not his.
  bob->sync(false);
  alice->sync(false);
  auto logs = call_logs(alice, id);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].declined);
  EXPECT_FALSE(logs[0].answered);
  EXPECT_FALSE(logs[1].declined);
  EXPECT_FALSE(logs[1].answered);
  // Nobody answered, so there is no talking time to report even though the call existed for a
  // moment.
  EXPECT_EQ(logs[1].duration, 0u);
  EXPECT_EQ(alice.conversation(id).logged_calls.size(), 2u);
  EXPECT_TRUE(bob.conversation(id).logged_calls.empty());

  // The oldest of 50 remembered calls gives way to the next.
  alice->with_store_mut([&](messenger::LocalStore& s) {
    auto& logged = s.conversations.at(id).logged_calls;
    logged.clear();
    for (int i = 0; i < 50; ++i) logged.push_back("old-" + std::to_string(i));
  });
  auto third = calls::join(*alice.conn, id, "v=0");
  calls::leave(*alice.conn, id, third.participant);
  alice->sync(false);
  // The third call's id goes in at the back and "old-0" drops out at the front, leaving 50 entries
  // from "old-1" on.
  auto logged = alice.conversation(id).logged_calls;
  ASSERT_EQ(logged.size(), 50u);
  EXPECT_EQ(logged.front(), "old-1");
  EXPECT_EQ(call_logs(alice, id).size(), 3u);
}

TEST(CallsNetns, TheCallKeyIsSharedWithinAnEpochAndChangesWithIt) {
  NEED_ROOT();
  World w;
  Person alice = w.person("alice", "dev-a"), bob = w.person("bob", "dev-b");
  std::string id = open_pair(alice, bob);
  // call_key returns the key together with the epoch it belongs to, and both devices must agree on
  // the pair. Asking again within the epoch must give the same key.
  auto [ka, ea] = alice->call_key(id);
  auto [kb, eb] = bob->call_key(id);
  EXPECT_EQ(ka.size(), 32u);
  EXPECT_EQ(ka, kb);
  EXPECT_EQ(ea, eb);
  EXPECT_EQ(alice->call_key(id).first, ka);

  // Bob's second device joins the group: a new epoch and a new key for all.
  Person bob2 = w.person("bob", "dev-b2");
  bob2->sync(false);
  alice->sync(false);
  bob->sync(false);
  // Until each of them accepts the new device, it would hear the call.
  EXPECT_EQ(kor::test::error_of([&] { alice->call_key(id); }), "key_change_pending");
  // A device is named by its user's id, a colon and the device name. Accepting it takes the
  // fingerprint that the accepting device itself shows, so Alice and Bob each look it up on their
  // own side.
  const std::string bob2_id = bob.user_id + ":dev-b2";
  alice->accept_key_change(id, bob2_id, shown_fingerprint(*alice, id, bob2_id));
  bob->accept_key_change(id, bob2_id, shown_fingerprint(*bob, id, bob2_id));
  auto [ka2, ea2] = alice->call_key(id);
  auto [kb2, eb2] = bob2->call_key(id);
  // Adding the one device moves the group on by one epoch. The new key must differ from the old
  // one and be shared by Alice and both of Bob's devices.
  EXPECT_EQ(ea2, ea + 1);
  EXPECT_NE(ka2, ka);
  EXPECT_EQ(ka2, kb2);
  EXPECT_EQ(eb2, ea2);
  EXPECT_EQ(bob->call_key(id).first, ka2);

  // Another conversation between the same people has its own key.
  std::string other = alice->create_conversation("group", "team", "", {bob.user_id});
  // Bob's device has to sync before it knows the new group; until then it has no state from which
  // to derive a key.
  bob->sync(false);
  EXPECT_NE(bob->call_key(other).first, bob->call_key(id).first);
  Person carol = w.person("carol", "dev-c");
  EXPECT_EQ(kor::test::error_of([&] { carol->call_key(id); }), "not in the MLS group of this conversation");
}

// ---- a TURN allocation through the tunnel's call relay ----

namespace {

// The fixed magic cookie in bytes 4 to 7 of a STUN header. It also masks the address in
// XOR-RELAYED-ADDRESS, which the last test undoes.
constexpr std::uint32_t kMagic = 0x2112A442;

// A parsed message reduced to its type and attributes. If an attribute type occurs twice, the
// later value replaces the earlier one.
struct Stun {
  std::uint16_t type = 0;
  std::map<std::uint16_t, Bytes> attrs;
};

// STUN is big-endian, so the high byte goes first whatever the host's order: 0x2112 is written as
// 21 12.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}
// The length field counts the value without its padding, while the next attribute must start on a
// multiple of four. A 5-byte value is written with length 5 and followed by three zero bytes.
// Padding by the size of the whole buffer works because the header has 20 bytes.
void attr(Bytes& b, std::uint16_t type, const Bytes& value) {
  put16(b, type);
  put16(b, static_cast<std::uint16_t>(value.size()));
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An Allocate request for a UDP relay, signed with the long-term key when
// a nonce is known.
Bytes allocate_request(const std::string& user, const std::string& password, const Bytes& realm, const Bytes& nonce) {
  Bytes m;
  put16(m, 0x0003);
  // A placeholder for the length, filled in once the attributes are known. It counts the bytes
  // after the 20-byte header, so a request without credentials, 28 bytes long, carries 8.
  put16(m, 0);
  put32(m, kMagic);
  // A random transaction id for each request built. exchange resends the finished bytes, so its
  // repeats keep the same id.
  Bytes tx(12);
  RAND_bytes(tx.data(), 12);
  m.insert(m.end(), tx.begin(), tx.end());
  attr(m, 0x0019, Bytes{17, 0, 0, 0});  // REQUESTED-TRANSPORT: UDP
  if (!nonce.empty()) {
    attr(m, 0x0006, text(user));
    attr(m, 0x0014, realm);
    attr(m, 0x0015, nonce);
    // The long-term key is the MD5 digest of user, realm and password joined by colons. The realm
    // therefore has to be the one the server sent, and a wrong password shows up as a wrong
    // signature.
    std::string key_text = user + ":" + std::string(realm.begin(), realm.end()) + ":" + password;
    unsigned char key[16];
    unsigned int key_len = 0;
    EVP_Digest(key_text.data(), key_text.size(), key, &key_len, EVP_md5(), nullptr);
    // The signature covers a header whose length already includes the MESSAGE-INTEGRITY attribute,
    // 4 bytes of header and 20 of HMAC, which is not appended yet. Without the added 24 the server
    // would compute a different HMAC and refuse the request.
    std::uint16_t len = static_cast<std::uint16_t>(m.size() - 20 + 24);
    m[2] = static_cast<std::uint8_t>(len >> 8);
    m[3] = static_cast<std::uint8_t>(len);
    unsigned char mac[20];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), key, static_cast<int>(key_len), m.data(), m.size(), mac, &mac_len);
    attr(m, 0x0008, Bytes(mac, mac + 20));
  }
  // For a signed request this gives the same length as the one set before signing, so the signed
  // header stays unchanged.
  std::uint16_t len = static_cast<std::uint16_t>(m.size() - 20);
  m[2] = static_cast<std::uint8_t>(len >> 8);
  m[3] = static_cast<std::uint8_t>(len);
  return m;
}

std::optional<Stun> parse_stun(const Bytes& b) {
  if (b.size() < 20) return std::nullopt;
  Stun s;
  s.type = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  size_t len = static_cast<size_t>(b[2] << 8 | b[3]);
  // Bytes past the declared length are ignored, but a message shorter than it declares is refused,
  // which keeps the reads below inside the buffer.
  if (20 + len > b.size()) return std::nullopt;
  for (size_t p = 20; p + 4 <= 20 + len;) {
    std::uint16_t t = static_cast<std::uint16_t>(b[p] << 8 | b[p + 1]);
    size_t n = static_cast<size_t>(b[p + 2] << 8 | b[p + 3]);
    if (p + 4 + n > 20 + len) return std::nullopt;
    s.attrs[t] = Bytes(b.begin() + static_cast<long>(p + 4), b.begin() + static_cast<long>(p + 4 + n));
    // Steps over the value rounded up to four bytes: a length of 5 moves p on by 4 + 8 = 12. This
    // mirrors the padding that attr writes.
    p += 4 + ((n + 3) & ~size_t{3});
  }
  return s;
}

// Sends one request to the relay socket and waits for its answer.
Stun exchange(int fd, const sockaddr_in& to, const Bytes& request) {
  // UDP may lose a datagram, so the request goes out up to five times with a wait of one second
  // each. An answer that doesn't parse uses up its attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    ::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) == 1) {
      Bytes buf(2048);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        if (auto s = parse_stun(buf)) return *s;
      }
    }
  }
  // Reached when no attempt brought a readable answer; the exception fails the running test.
  throw std::runtime_error("no answer from the TURN relay");
}

}  // namespace

TEST(CallsNetns, TurnAllocationThroughTheTunnelRelay) {
  NEED_ROOT();
  if (!testnet::have_turnserver()) GTEST_SKIP() << "coturn is not installed";
  World w;
  // The organisation server and coturn must share this secret, because coturn checks credentials
  // that the other issues and the two have no other link here.
  std::string secret = w.org.with_state([](orgserver::State& st) { return st.messaging.turn_secret; });
  testnet::TurnRelay turn(w.org.net, secret);
  Person alice = w.person("alice", "dev-a");

  calls::IceServers ice = calls::ice_servers(*alice.conn);
  ASSERT_EQ(ice.urls.size(), 1u);
  auto relay = alice.conn->tunnel().udp();
  ASSERT_EQ(relay.size(), 1u);
  // The URL must point at the local end of the tunnel's relay, whose port is read from the tunnel,
  // and not at coturn's own address.
  EXPECT_EQ(ice.urls[0], "turn:127.0.0.1:" + std::to_string(relay[0].second.port) + "?transport=udp");
  EXPECT_NE(ice.username.find(":" + alice.user_id), std::string::npos);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(relay[0].second.port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);

  // The first request goes out unsigned on purpose: the realm and nonce needed for signing come
  // only with the refusal.
  Stun challenge = exchange(fd, to, allocate_request("", "", {}, {}));
  EXPECT_EQ(challenge.type, 0x0113);  // error: 401 with realm and nonce
  ASSERT_TRUE(challenge.attrs.count(0x0014) && challenge.attrs.count(0x0015));
  EXPECT_EQ(challenge.attrs[0x0014], text(testnet::kTurnRealm));

  // A wrong password is refused; the server's credentials get a relay.
  Stun refused = exchange(fd, to, allocate_request(ice.username, "wrong", challenge.attrs[0x0014], challenge.attrs[0x0015]));
  // The same realm and nonce are used again with the right password below, so the password is what
  // separates the refusal from the grant.
  EXPECT_EQ(refused.type, 0x0113);
  Stun granted =
      exchange(fd, to, allocate_request(ice.username, ice.credential, challenge.attrs[0x0014], challenge.attrs[0x0015]));
  ::close(fd);
  ASSERT_EQ(granted.type, 0x0103) << "see " << turn.log_path();
  ASSERT_TRUE(granted.attrs.count(0x0016));  // XOR-RELAYED-ADDRESS
  const Bytes& a = granted.attrs[0x0016];
  // Eight bytes mean an IPv4 address: four for a reserved byte, the family and the port, then four
  // for the address.
  ASSERT_EQ(a.size(), 8u);
  std::uint32_t ip = (static_cast<std::uint32_t>(a[4]) << 24 | a[5] << 16 | a[6] << 8 | a[7]) ^ kMagic;
  in_addr relayed{htonl(ip)};
  char shown[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &relayed, shown, sizeof shown);
  // The relayed address must be the server's address inside the tunnel, which shows that the
  // allocation was made there and not on the local side.
  EXPECT_EQ(std::string(shown), w.org.net.server_tunnel_address());
}
