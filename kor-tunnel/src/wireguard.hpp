// One WireGuard peer session: handshakes as initiator and responder,
// transport data with a replay window, timers, cookies and the handshake
// rate limiter. Not thread-safe: one thread owns a Session.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "noise.hpp"

namespace kor::wg {

enum class Op {
  Done,            // nothing to do
  Error,           // the datagram was dropped (malformed, forged, replayed, unexpected)
  WriteToNetwork,  // out[0..len) is a datagram for the peer
  WriteToTunnelV4, // out[0..len) is an IPv4 packet from the peer
  WriteToTunnelV6, // out[0..len) is an IPv6 packet from the peer
};

struct Result {
  Op op = Op::Done;
  std::size_t len = 0;
  // The datagram proved to come from the peer (a handshake message or
  // transport data that passed its checks). Only such datagrams should
  // decide where the peer is.
  bool authenticated = false;
};

// Sliding anti-replay window over received counters.
class ReplayWindow {
 public:
  static constexpr std::uint64_t kBits = 8192;
  // Whether the counter could still be accepted (not too old, not seen).
  bool check(std::uint64_t counter) const;
  // Marks the counter seen; false when it was not acceptable.
  bool update(std::uint64_t counter);

 private:
  static constexpr std::size_t kWords = kBits / 64;
  std::uint64_t top_ = 0;  // highest counter seen + 1 (0: none yet)
  std::uint64_t bits_[kWords] = {};
};

struct SessionConfig {
  crypto::Key private_key{};
  crypto::Key peer_public{};
  crypto::Key preshared_key{};
  std::uint16_t persistent_keepalive = 0;  // seconds, 0 = off
  std::uint32_t index = 0;                 // random 24-bit value for the local session indices
  std::size_t handshake_limit = 100;       // handshakes per second before cookies are demanded
};

class Session {
 public:
  using Now = std::function<Clock::time_point()>;
  explicit Session(const SessionConfig& config, Now now = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A handshake initiation, unless one was sent less than the rekey timeout
  // ago and `force` is false.
  Result format_handshake_initiation(std::span<std::uint8_t> out, bool force);
  // Handles a datagram of the peer. `source` identifies its sender (address
  // bytes and port) for cookies. An empty datagram flushes queued packets.
  Result decapsulate(const SourceTag& source, std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);
  // Encrypts an IP packet for the peer; while no session exists the packet is
  // queued and a handshake started.
  Result encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  // Handshake retries, keepalives, rekeying and expiry. Call a few times a second.
  Result update_timers(std::span<std::uint8_t> out);
  // Time since the current session was established, if one exists.
  std::optional<Clock::duration> time_since_last_handshake() const;

  static constexpr std::size_t kMaxQueued = 256;

 private:
  struct Keypair;
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  std::uint32_t next_index();
  Keypair* find_keypair(std::uint32_t index);
  Keypair* usable_current(Clock::time_point now);
  Result send_initiation(std::span<std::uint8_t> out, Clock::time_point now);
  Result encrypt(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                 Clock::time_point now);
  Result flush_or_keepalive(std::span<std::uint8_t> out, Clock::time_point now, bool keepalive_if_empty);
  std::optional<Result> screen_handshake(const SourceTag& source, std::span<const std::uint8_t> d,
                                         std::span<std::uint8_t> out, Clock::time_point now);
  Result handle_initiation(const SourceTag& source, std::span<const std::uint8_t> d, std::span<std::uint8_t> out,
                           Clock::time_point now);
  Result handle_response(const SourceTag& source, std::span<const std::uint8_t> d, std::span<std::uint8_t> out,
                         Clock::time_point now);
  Result handle_data(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, Clock::time_point now);
  void expire_keypairs(Clock::time_point now);

  Now now_;
  Handshake handshake_;
  RateLimiter limiter_;
  std::uint16_t keepalive_;
  std::uint32_t index_base_;
  std::uint32_t index_counter_ = 0;
  std::unique_ptr<Keypair> current_, previous_, next_;
  std::deque<std::vector<std::uint8_t>> queue_;

  // Handshake in progress (as initiator).
  std::optional<Clock::time_point> handshake_started_;
  std::optional<Clock::time_point> last_initiation_sent_;
  Clock::duration retry_jitter_{};

  std::optional<Clock::time_point> last_sent_;          // any datagram
  std::optional<Clock::time_point> last_received_;      // any authenticated datagram
  std::optional<Clock::time_point> last_data_sent_;     // non-keepalive data
  std::optional<Clock::time_point> last_data_received_; // non-keepalive data
  std::optional<Clock::time_point> first_unanswered_send_;     // data sent, nothing received since
  std::optional<Clock::time_point> first_unanswered_receive_;  // data received, nothing sent since
};

}  // namespace kor::wg
