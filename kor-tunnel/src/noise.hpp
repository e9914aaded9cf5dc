// The Noise_IKpsk2 handshake of WireGuard, its messages, MACs and cookies.
#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "crypto.hpp"

namespace kor::wg {

using Clock = std::chrono::steady_clock;

enum MessageType : std::uint8_t {
  kInitiation = 1,
  kResponse = 2,
  kCookieReply = 3,
  kTransport = 4,
};

constexpr std::size_t kInitiationLen = 148;
constexpr std::size_t kResponseLen = 92;
constexpr std::size_t kCookieReplyLen = 64;
constexpr std::size_t kTransportHeaderLen = 16;
constexpr std::size_t kMinTransportLen = kTransportHeaderLen + crypto::kTagLen;

// Protocol constants (seconds unless noted).
constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
constexpr auto kRekeyAfterTime = std::chrono::seconds(120);
constexpr auto kRejectAfterTime = std::chrono::seconds(180);
constexpr auto kRekeyAttemptTime = std::chrono::seconds(90);
constexpr auto kRekeyTimeout = std::chrono::seconds(5);
constexpr auto kKeepaliveTimeout = std::chrono::seconds(10);
constexpr auto kCookieRefreshTime = std::chrono::seconds(120);

// 12-byte TAI64N label of the current time. Every call in the process returns
// a value greater than the previous one, whichever tunnel asks.
std::array<std::uint8_t, 12> tai64n_now();

std::uint32_t read_le32(const std::uint8_t* p);
void write_le32(std::uint8_t* p, std::uint32_t v);
std::uint64_t read_le64(const std::uint8_t* p);
void write_le64(std::uint8_t* p, std::uint64_t v);

// Transport keys produced by a completed handshake.
struct SessionKeys {
  std::uint32_t local_index = 0;
  std::uint32_t remote_index = 0;
  crypto::Key send{};
  crypto::Key receive{};
  bool initiator = false;
  ~SessionKeys();
};

// The source address of a handshake message, as bytes (IP address then port),
// used to bind cookies to a sender.
using SourceTag = std::vector<std::uint8_t>;

// Cookie secret, per-source rate limiting and load detection of the
// responder side.
class RateLimiter {
 public:
  explicit RateLimiter(const crypto::Key& own_public, std::size_t limit_per_second = 100);
  // Counts one handshake message; true while more than the limit arrived in
  // the current second.
  bool under_load(Clock::time_point now);
  // Whether this source may have one more handshake processed now (token bucket).
  bool allow(const SourceTag& source, Clock::time_point now);
  crypto::Mac cookie_for(const SourceTag& source, Clock::time_point now);
  // A cookie reply to a message whose sender index and mac1 are given.
  std::array<std::uint8_t, kCookieReplyLen> cookie_reply(std::uint32_t receiver, const std::uint8_t* mac1,
                                                          const SourceTag& source, Clock::time_point now);
  bool mac2_valid(const std::uint8_t* msg, std::size_t mac2_offset, const SourceTag& source, Clock::time_point now);

 private:
  crypto::Key cookie_key_;
  crypto::Key secret_{};
  Clock::time_point secret_time_{};
  bool have_secret_ = false;
  std::size_t limit_;
  Clock::time_point window_start_{};
  std::size_t window_count_ = 0;
  struct Bucket {
    SourceTag source;
    double tokens;
    Clock::time_point last;
  };
  std::vector<Bucket> buckets_;
};

class Handshake {
 public:
  Handshake(const crypto::Key& private_key, const crypto::Key& peer_public, const crypto::Key& psk);
  ~Handshake();
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;

  const crypto::Key& own_public() const { return own_public_; }

  // Builds a fresh initiation with the given sender index (mac1 and mac2 set).
  std::array<std::uint8_t, kInitiationLen> create_initiation(std::uint32_t local_index, Clock::time_point now);
  bool initiation_pending() const { return pending_.has_value(); }
  std::optional<std::uint32_t> pending_index() const;
  void clear_pending();

  // mac1 of a received message of the given length, checked against our key.
  bool mac1_valid(const std::uint8_t* msg, std::size_t len) const;

  // Consumes a response to our pending initiation.
  std::optional<SessionKeys> consume_response(const std::uint8_t* msg, std::size_t len, Clock::time_point now);

  // Consumes an initiation of the peer; on success writes our response into
  // `response` and returns the keys of the new session.
  std::optional<SessionKeys> consume_initiation(const std::uint8_t* msg, std::size_t len, std::uint32_t local_index,
                                                std::array<std::uint8_t, kResponseLen>& response,
                                                Clock::time_point now);

  // Consumes a cookie reply addressed to our last message.
  bool consume_cookie_reply(const std::uint8_t* msg, std::size_t len, Clock::time_point now);

 private:
  void add_macs(std::uint8_t* msg, std::size_t len, Clock::time_point now);

  struct Pending {
    std::uint32_t local_index;
    crypto::Hash chaining_key;
    crypto::Hash hash;
    crypto::Key ephemeral_private;
  };

  crypto::Key own_private_;
  crypto::Key own_public_;
  crypto::Key peer_public_;
  crypto::Key psk_;
  crypto::Key static_static_{};
  bool static_ok_ = false;
  crypto::Hash initial_hash_{};      // HASH(HASH(CONSTRUCTION) || IDENTIFIER)
  crypto::Hash initial_chaining_{};  // HASH(CONSTRUCTION)
  crypto::Hash mac1_key_peer_{};
  crypto::Hash mac1_key_own_{};
  crypto::Hash cookie_key_peer_{};
  std::optional<Pending> pending_;
  std::array<std::uint8_t, 12> last_timestamp_{};
  std::optional<Clock::time_point> last_initiation_consumed_;
  crypto::Mac last_mac1_{};
  bool last_mac1_valid_ = false;
  crypto::Mac cookie_{};
  std::optional<Clock::time_point> cookie_time_;
};

}  // namespace kor::wg
