/*
 * Turns long-term keys and a preshared key into a pair of transport keys, as initiator or
 * responder, and limits what unproven senders can make the responder do. Both roles feed the same
 * values in the same order into a chaining key and a running hash, so a difference anywhere makes
 * the next sealed field fail to open. An initiator calls create_initiation and then
 * consume_response, which share the pending state; a responder does its whole part in
 * consume_initiation. Outgoing handshake messages end in add_macs, whose stored mac1 later
 * authenticates a cookie reply. Handshake and RateLimiter take no lock themselves; only the time
 * stamp state is guarded.
 */
#include "noise.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/secret.hpp"

namespace kor::wg {
namespace {

// These bytes are hashed into the starting state and the MAC keys, so changing one character
// breaks the handshake with other implementations.
constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";
// The peer refuses initiations that come faster than this from one sender.
constexpr auto kInitiationFloodInterval = std::chrono::milliseconds(20);

// The view leaves out the terminating NUL, which must not enter the hashes.
crypto::ConstBytes str(const char* s) { return {reinterpret_cast<const std::uint8_t*>(s), std::strlen(s)}; }

using crypto::Hash;
using crypto::Key;

// Replaces the chaining key with one derived from it and the input. The result goes through a
// local array, so c is still intact while it serves as the key.
void kdf1(Hash& c, crypto::ConstBytes in) {
  Hash out[1];
  crypto::kdf(c, in, out);
  c = out[0];
  wipe(out, sizeof out);
}

// (C, k) = KDF2(C, in)
Key kdf2(Hash& c, crypto::ConstBytes in) {
  // The first output carries the chain on and the second becomes a one-time cipher key, which is
  // why callers can seal with nonce 0 each time.
  Hash out[2];
  crypto::kdf(c, in, out);
  c = out[0];
  Key k;
  std::memcpy(k.data(), out[1].data(), 32);
  wipe(out, sizeof out);
  return k;
}

void mix_hash(Hash& h, crypto::ConstBytes data) { h = crypto::hash({h, data}); }

}  // namespace

std::uint32_t read_le32(const std::uint8_t* p) {
  // Each byte is widened before its shift, as a promoted int could overflow at 24 bits. Bytes 01
  // 02 00 00 give 513 on a host of either byte order.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
void write_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t read_le64(const std::uint8_t* p) {
  return std::uint64_t(read_le32(p)) | std::uint64_t(read_le32(p + 4)) << 32;
}
void write_le64(std::uint8_t* p, std::uint64_t v) {
  write_le32(p, static_cast<std::uint32_t>(v));
  write_le32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Keeps the last value handed out under a mutex, since a peer refuses a stamp that does not rise.
// If the clock stands still or steps back, the result is the last value plus one nanosecond.
std::array<std::uint8_t, 12> tai64n_now() {
  static std::mutex m;
  static std::uint64_t last_secs = 0;
  static std::uint32_t last_nanos = 0;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::uint64_t secs = 0x400000000000000aull + static_cast<std::uint64_t>(ts.tv_sec);
  std::uint32_t nanos = static_cast<std::uint32_t>(ts.tv_nsec);
  {
    std::lock_guard lock(m);
    if (secs < last_secs || (secs == last_secs && nanos <= last_nanos)) {
      secs = last_secs;
      nanos = last_nanos + 1;
      // Carry into the seconds: after 999999999 the next stamp is second + 1 with 0 nanoseconds.
      if (nanos >= 1000000000u) {
        nanos = 0;
        ++secs;
      }
    }
    last_secs = secs;
    last_nanos = nanos;
  }
  std::array<std::uint8_t, 12> out;
  // Big-endian order makes a plain memcmp of two stamps compare them by time, which
  // consume_initiation relies on.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

// The declared destructor suppresses the implicit move, so moving a SessionKeys copies the keys,
// and each copy wipes its own.
SessionKeys::~SessionKeys() {
  wipe(send.data(), send.size());
  wipe(receive.data(), receive.size());
}

// ---- RateLimiter ----

RateLimiter::RateLimiter(const crypto::Key& own_public, std::size_t limit_per_second)
    : cookie_key_(crypto::hash({str(kLabelCookie), own_public})), limit_(limit_per_second) {}

bool RateLimiter::under_load(Clock::time_point now) {
  // The window starts at the first message after the old one has run out, not on a clock second.
  // With a limit of 100, the 101st message in a window is the first to report load.
  if (now - window_start_ >= std::chrono::seconds(1)) {
    window_start_ = now;
    window_count_ = 0;
  }
  ++window_count_;
  return window_count_ > limit_;
}

bool RateLimiter::allow(const SourceTag& source, Clock::time_point now) {
  constexpr double kRate = 20.0, kBurst = 5.0;
  // A bucket refills from 0 to 5 tokens in 250 ms, so one idle for over a second is full and
  // forgetting it changes nothing. Doing this first also frees room for new sources.
  buckets_.erase(std::remove_if(buckets_.begin(), buckets_.end(),
                                [&](const Bucket& b) { return now - b.last > std::chrono::seconds(1); }),
                 buckets_.end());
  for (auto& b : buckets_) {
    if (b.source != source) continue;
    double elapsed = std::chrono::duration<double>(now - b.last).count();
    // Refill comes before the test: a new source may send 5 messages at once, the sixth is
    // refused, and about 50 ms later one more token is there. A refused call keeps its fraction of
    // a token.
    b.tokens = std::min(kBurst, b.tokens + elapsed * kRate);
    b.last = now;
    if (b.tokens < 1.0) return false;
    b.tokens -= 1.0;
    return true;
  }
  // Bounds the memory and the linear scan. When full, new sources are refused while known ones are
  // still served.
  if (buckets_.size() >= 4096) return false;
  buckets_.push_back({source, kBurst - 1.0, now});
  return true;
}

crypto::Mac RateLimiter::cookie_for(const SourceTag& source, Clock::time_point now) {
  // The cookie is recomputed from the source and a random secret, so nothing is stored per sender.
  // Once the secret is replaced, cookies made from the old one no longer verify.
  if (!have_secret_ || now - secret_time_ >= kCookieRefreshTime) {
    crypto::random_bytes(secret_.data(), secret_.size());
    secret_time_ = now;
    have_secret_ = true;
  }
  return crypto::mac(secret_, source);
}

bool RateLimiter::mac2_valid(const std::uint8_t* msg, std::size_t mac2_offset, const SourceTag& source,
                             Clock::time_point now) {
  crypto::Mac cookie = cookie_for(source, now);
  // mac2 covers all bytes before it, mac1 included. The caller must ensure that 16 bytes follow
  // mac2_offset.
  crypto::Mac expect = crypto::mac(cookie, {msg, mac2_offset});
  return CRYPTO_memcmp(expect.data(), msg + mac2_offset, 16) == 0;
}

std::array<std::uint8_t, kCookieReplyLen> RateLimiter::cookie_reply(std::uint32_t receiver, const std::uint8_t* mac1,
                                                                     const SourceTag& source, Clock::time_point now) {
  std::array<std::uint8_t, kCookieReplyLen> out{};
  out[0] = kCookieReply;
  write_le32(out.data() + 4, receiver);
  crypto::random_bytes(out.data() + 8, 24);
  crypto::Mac cookie = cookie_for(source, now);
  // Layout: type at 0, receiver at 4, random nonce at 8 to 31, sealed cookie with its tag at 32 to
  // 63. Passing mac1 as associated data ties the reply to the one message it answers.
  crypto::xaead_seal(cookie_key_, out.data() + 8, cookie, {mac1, 16}, out.data() + 32);
  return out;
}

// ---- Handshake ----

Handshake::Handshake(const crypto::Key& private_key, const crypto::Key& peer_public, const crypto::Key& psk)
    : own_private_(private_key), own_public_(crypto::public_key(private_key)), peer_public_(peer_public), psk_(psk) {
  // Both static keys are fixed for the object's life, so their shared secret is computed once. If
  // this fails, neither role can complete a handshake.
  static_ok_ = crypto::dh(own_private_, peer_public_, static_static_);
  initial_chaining_ = crypto::hash({str(kConstruction)});
  initial_hash_ = crypto::hash({initial_chaining_, str(kIdentifier)});
  // Messages we send are keyed with the peer's public key and those we receive are checked with
  // our own.
  mac1_key_peer_ = crypto::hash({str(kLabelMac1), peer_public_});
  mac1_key_own_ = crypto::hash({str(kLabelMac1), own_public_});
  cookie_key_peer_ = crypto::hash({str(kLabelCookie), peer_public_});
}

Handshake::~Handshake() {
  clear_pending();
  wipe(own_private_.data(), own_private_.size());
  wipe(psk_.data(), psk_.size());
  wipe(static_static_.data(), static_static_.size());
  wipe(cookie_.data(), cookie_.size());
}

std::optional<std::uint32_t> Handshake::pending_index() const {
  if (!pending_) return std::nullopt;
  return pending_->local_index;
}

void Handshake::clear_pending() {
  if (pending_) {
    // Wiped before the reset, because reset() need not erase the ephemeral private key from
    // memory.
    wipe(&*pending_, sizeof(Pending));
    pending_.reset();
  }
}

void Handshake::add_macs(std::uint8_t* msg, std::size_t len, Clock::time_point now) {
  // The MACs fill the last 32 bytes: in a 148-byte initiation mac1 is at 116 and mac2 at 132. mac1
  // must be written first, since mac2 covers it.
  std::size_t mac1_off = len - 32, mac2_off = len - 16;
  crypto::Mac m1 = crypto::mac(mac1_key_peer_, {msg, mac1_off});
  std::memcpy(msg + mac1_off, m1.data(), 16);
  last_mac1_ = m1;
  last_mac1_valid_ = true;
  // A cookie is used for 120 seconds after it arrived; without a current one mac2 is all zeros.
  if (cookie_time_ && now - *cookie_time_ < kCookieRefreshTime) {
    crypto::Mac m2 = crypto::mac(cookie_, {msg, mac2_off});
    std::memcpy(msg + mac2_off, m2.data(), 16);
  } else {
    std::memset(msg + mac2_off, 0, 16);
  }
}

bool Handshake::mac1_valid(const std::uint8_t* msg, std::size_t len) const {
  // Without this check len - 32 would wrap around to a huge length.
  if (len < 32) return false;
  crypto::Mac m1 = crypto::mac(mac1_key_own_, {msg, len - 32});
  return CRYPTO_memcmp(m1.data(), msg + len - 32, 16) == 0;
}

std::array<std::uint8_t, kInitiationLen> Handshake::create_initiation(std::uint32_t local_index,
                                                                     Clock::time_point now) {
  // Only one initiation can be pending, so a response to an earlier one is no longer accepted.
  clear_pending();
  std::array<std::uint8_t, kInitiationLen> msg{};
  msg[0] = kInitiation;
  write_le32(msg.data() + 4, local_index);
  Pending p{};
  p.local_index = local_index;
  p.chaining_key = initial_chaining_;
  p.hash = crypto::hash({initial_hash_, peer_public_});
  p.ephemeral_private = crypto::random_private_key();
  Key eph_pub = crypto::public_key(p.ephemeral_private);
  std::memcpy(msg.data() + 8, eph_pub.data(), 32);
  kdf1(p.chaining_key, eph_pub);
  mix_hash(p.hash, eph_pub);
  Key shared{};
  bool ok = crypto::dh(p.ephemeral_private, peer_public_, shared);
  Key k = kdf2(p.chaining_key, shared);
  // The hash so far is the associated data, and the ciphertext is mixed in only afterwards. The
  // responder must open and mix in that same order.
  crypto::aead_seal(k, 0, own_public_, p.hash, msg.data() + 40);
  mix_hash(p.hash, {msg.data() + 40, 48});
  k = kdf2(p.chaining_key, static_static_);
  auto ts = tai64n_now();
  crypto::aead_seal(k, 0, ts, p.hash, msg.data() + 88);
  mix_hash(p.hash, {msg.data() + 88, 28});
  wipe(shared.data(), shared.size());
  wipe(k.data(), k.size());
  add_macs(msg.data(), msg.size(), now);
  // A peer key that gives an all-zero shared secret can never complete a
  // handshake: the message still goes out, but no response is accepted.
  if (ok && static_ok_) pending_ = p;
  wipe(&p, sizeof p);
  return msg;
}

std::optional<SessionKeys> Handshake::consume_response(const std::uint8_t* msg, std::size_t len,
                                                       Clock::time_point now) {
  if (len != kResponseLen || !pending_) return std::nullopt;
  if (read_le32(msg + 8) != pending_->local_index) return std::nullopt;
  // Works on copies, so a forged or damaged response leaves the pending state intact and the
  // genuine one can still complete it.
  Hash c = pending_->chaining_key;
  Hash h = pending_->hash;
  Key eph_r;
  std::memcpy(eph_r.data(), msg + 12, 32);
  kdf1(c, eph_r);
  mix_hash(h, eph_r);
  Key shared{};
  bool ok = crypto::dh(pending_->ephemeral_private, eph_r, shared);
  kdf1(c, shared);
  // The call stands before && ok so that it runs even when the first exchange failed.
  ok = crypto::dh(own_private_, eph_r, shared) && ok;
  kdf1(c, shared);
  Hash out3[3];
  crypto::kdf(c, psk_, out3);
  c = out3[0];
  mix_hash(h, out3[1]);
  Key k;
  std::memcpy(k.data(), out3[2].data(), 32);
  std::uint8_t empty[1];
  // The payload is empty: the 16 bytes are just a tag, which proves that the peer derived the same
  // key and hash.
  ok = crypto::aead_open(k, 0, {msg + 44, 16}, h, empty) && ok;
  std::optional<SessionKeys> result;
  if (ok) {
    Hash t[2];
    crypto::kdf(c, {}, t);
    result.emplace();
    result->local_index = pending_->local_index;
    result->remote_index = read_le32(msg + 4);
    // The first key protects initiator to responder traffic and the second the reverse, so the
    // responder assigns them the other way round.
    std::memcpy(result->send.data(), t[0].data(), 32);
    std::memcpy(result->receive.data(), t[1].data(), 32);
    result->initiator = true;
    wipe(t, sizeof t);
    // A repeated copy of this response now finds nothing pending and is refused.
    clear_pending();
  }
  wipe(&c, sizeof c);
  wipe(&h, sizeof h);
  wipe(out3, sizeof out3);
  wipe(k.data(), k.size());
  wipe(shared.data(), shared.size());
  (void)now;
  return result;
}

std::optional<SessionKeys> Handshake::consume_initiation(const std::uint8_t* msg, std::size_t len,
                                                         std::uint32_t local_index,
                                                         std::array<std::uint8_t, kResponseLen>& response,
                                                         Clock::time_point now) {
  if (len != kInitiationLen || !static_ok_) return std::nullopt;
  Hash c = initial_chaining_;
  Hash h = crypto::hash({initial_hash_, own_public_});
  Key eph_i;
  std::memcpy(eph_i.data(), msg + 8, 32);
  kdf1(c, eph_i);
  mix_hash(h, eph_i);
  Key shared{};
  std::optional<SessionKeys> result;
  Key k{};
  Hash out3[3];
  Key eph_r_priv{};
  // A single-pass loop: each break leaves the result empty yet still reaches the wipes below. The
  // response buffer is meaningful only when keys are returned.
  do {
    if (!crypto::dh(own_private_, eph_i, shared)) break;
    k = kdf2(c, shared);
    Key peer_static;
    if (!crypto::aead_open(k, 0, {msg + 40, 48}, h, peer_static.data())) break;
    // Any key holder could get this far, so the decrypted static key must be that of the
    // configured peer.
    if (CRYPTO_memcmp(peer_static.data(), peer_public_.data(), 32) != 0) break;
    mix_hash(h, {msg + 40, 48});
    k = kdf2(c, static_static_);
    std::array<std::uint8_t, 12> ts;
    if (!crypto::aead_open(k, 0, {msg + 88, 28}, h, ts.data())) break;
    mix_hash(h, {msg + 88, 28});
    // Replay and flood protection: the time stamp must rise, and initiations
    // may not come faster than the flood interval.
    if (std::memcmp(ts.data(), last_timestamp_.data(), 12) <= 0) break;
    if (last_initiation_consumed_ && now - *last_initiation_consumed_ < kInitiationFloodInterval) break;
    // Stored only after both static key and stamp were authenticated, so a forged message cannot
    // push the stamp forward.
    last_timestamp_ = ts;
    last_initiation_consumed_ = now;

    response.fill(0);
    response[0] = kResponse;
    write_le32(response.data() + 4, local_index);
    // The peer's sender index is echoed as raw bytes and becomes the receiver index it looks up.
    std::memcpy(response.data() + 8, msg + 4, 4);
    eph_r_priv = crypto::random_private_key();
    Key eph_r = crypto::public_key(eph_r_priv);
    std::memcpy(response.data() + 12, eph_r.data(), 32);
    kdf1(c, eph_r);
    mix_hash(h, eph_r);
    if (!crypto::dh(eph_r_priv, eph_i, shared)) break;
    kdf1(c, shared);
    if (!crypto::dh(eph_r_priv, peer_public_, shared)) break;
    kdf1(c, shared);
    crypto::kdf(c, psk_, out3);
    c = out3[0];
    mix_hash(h, out3[1]);
    std::memcpy(k.data(), out3[2].data(), 32);
    crypto::aead_seal(k, 0, {}, h, response.data() + 44);
    mix_hash(h, {response.data() + 44, 16});
    // Comes last because the MACs cover the finished message. It also replaces last_mac1_, so a
    // cookie reply to an earlier message no longer opens.
    add_macs(response.data(), response.size(), now);
    Hash t[2];
    crypto::kdf(c, {}, t);
    result.emplace();
    result->local_index = local_index;
    result->remote_index = read_le32(msg + 4);
    std::memcpy(result->receive.data(), t[0].data(), 32);
    std::memcpy(result->send.data(), t[1].data(), 32);
    result->initiator = false;
    wipe(t, sizeof t);
  } while (false);
  wipe(&c, sizeof c);
  wipe(&h, sizeof h);
  wipe(out3, sizeof out3);
  wipe(k.data(), k.size());
  wipe(shared.data(), shared.size());
  wipe(eph_r_priv.data(), eph_r_priv.size());
  return result;
}

bool Handshake::consume_cookie_reply(const std::uint8_t* msg, std::size_t len, Clock::time_point now) {
  if (len != kCookieReplyLen || !last_mac1_valid_) return false;
  crypto::Mac cookie{};
  // Opens into a local, so a failed reply keeps the current cookie. Success sends nothing by
  // itself; the cookie takes effect in the next add_macs.
  if (!crypto::xaead_open(cookie_key_peer_, msg + 8, {msg + 32, 32}, last_mac1_, cookie.data())) return false;
  cookie_ = cookie;
  cookie_time_ = now;
  return true;
}

}  // namespace kor::wg
