/*
 * Runs a WireGuard session with one peer as a state machine without socket calls: encapsulate,
 * decapsulate and update_timers write into the caller's buffer, and the Result says whether the
 * bytes go to the network or into the tunnel. Keys move through three slots: next_ holds those of
 * a handshake we answered until the peer's first valid data message, current_ encrypts, and
 * previous_ still decrypts late messages. Packets without a usable session wait in queue_ and
 * leave one at a time when decapsulate is called with an empty datagram. Retries, rekeying and
 * expiry depend on update_timers being called regularly.
 */
#include "wireguard.hpp"

#include <algorithm>
#include <cstring>

#include "util/secret.hpp"

namespace kor::wg {

// ---- ReplayWindow ----

bool ReplayWindow::check(std::uint64_t counter) const {
  // top_ is one past the highest counter accepted, so anything from top_ up is new. The oldest
  // counter that still has a slot is top_ - kBits; below that a repeat could not be told from a
  // late arrival, and it is refused.
  if (counter >= kRejectAfterMessages) return false;
  if (counter >= top_) return true;
  if (top_ - counter > kBits) return false;
  std::uint64_t slot = counter % kBits;
  // Slot 70, for example, is bit 6 of word 1.
  return (bits_[slot / 64] & (1ull << (slot % 64))) == 0;
}

bool ReplayWindow::update(std::uint64_t counter) {
  if (!check(counter)) return false;
  if (counter >= top_) {
    // A jump over the whole window makes all the old bits meaningless. A shorter one clears only
    // the slots it passes: with top_ at 10, counter 13 clears slots 10 to 13, sets 13 and moves
    // top_ to 14, so 10, 11 and 12 can still arrive late.
    if (counter - top_ >= kBits) {
      std::memset(bits_, 0, sizeof bits_);
    } else {
      for (std::uint64_t c = top_; c <= counter; ++c) {
        std::uint64_t s = c % kBits;
        bits_[s / 64] &= ~(1ull << (s % 64));
      }
    }
    top_ = counter + 1;
  }
  std::uint64_t slot = counter % kBits;
  bits_[slot / 64] |= 1ull << (slot % 64);
  return true;
}

// ---- Session ----

struct Session::Keypair {
  // The index the peer writes into messages for us, matched by find_keypair; remote is the one we
  // write into ours.
  std::uint32_t local;
  std::uint32_t remote;
  crypto::AeadKey send;
  crypto::AeadKey receive;
  std::uint64_t send_counter = 0;
  ReplayWindow window;
  Clock::time_point created;
  bool initiator;
  Keypair(const SessionKeys& k, Clock::time_point now)
      : local(k.local_index),
        remote(k.remote_index),
        send(k.send, true),
        receive(k.receive, false),
        created(now),
        initiator(k.initiator) {}
};

Session::Session(const SessionConfig& config, Now now)
    : now_(std::move(now)),
      handshake_(config.private_key, config.peer_public, config.preshared_key),
      limiter_(handshake_.own_public(), config.handshake_limit),
      keepalive_(config.persistent_keepalive),
      index_base_(config.index & 0xffffff) {}

Session::~Session() = default;

// The upper 24 bits stay fixed for the session and the low 8 count up: base 0x443322 gives
// 0x44332200, then 0x44332201, and repeats after 256 indices.
std::uint32_t Session::next_index() { return (index_base_ << 8) | (index_counter_++ & 0xff); }

Session::Keypair* Session::find_keypair(std::uint32_t index) {
  for (auto* kp : {current_.get(), previous_.get(), next_.get()})
    if (kp && kp->local == index) return kp;
  return nullptr;
}

// Only current_ may encrypt. Too old or with its counter used up, it counts as absent, though the
// object stays until expire_keypairs or a newer session replaces it.
Session::Keypair* Session::usable_current(Clock::time_point now) {
  if (!current_) return nullptr;
  if (now - current_->created >= kRejectAfterTime) return nullptr;
  if (current_->send_counter >= kRejectAfterMessages) return nullptr;
  return current_.get();
}

Result Session::send_initiation(std::span<std::uint8_t> out, Clock::time_point now) {
  if (out.size() < kInitiationLen) return {Op::Error, 0};
  // Kept across retries, so that update_timers measures the whole attempt and not just the last
  // message. It is set whenever last_initiation_sent_ is, which update_timers relies on when it
  // dereferences it.
  if (!handshake_started_) handshake_started_ = now;
  auto msg = handshake_.create_initiation(next_index(), now);
  std::memcpy(out.data(), msg.data(), msg.size());
  last_initiation_sent_ = now;
  std::uint16_t j = 0;
  crypto::random_bytes(reinterpret_cast<std::uint8_t*>(&j), sizeof j);
  // Adds 0 to 333 ms to the retry delay, so two peers that started together drift apart; a draw of
  // 1000 gives 332.
  retry_jitter_ = std::chrono::milliseconds(j % 334);
  last_sent_ = now;
  first_unanswered_receive_.reset();
  return {Op::WriteToNetwork, msg.size()};
}

Result Session::format_handshake_initiation(std::span<std::uint8_t> out, bool force) {
  auto t = now();
  // Without force, an initiation sent less than kRekeyTimeout ago is left to be answered.
  if (!force && last_initiation_sent_ && t - *last_initiation_sent_ < kRekeyTimeout) return {Op::Done, 0};
  return send_initiation(out, t);
}

Result Session::encrypt(Keypair& kp, std::span<const std::uint8_t> packet, std::span<std::uint8_t> out,
                        Clock::time_point now) {
  // Rounds up to a multiple of 16, which hides the exact length: 20 bytes become 32. An empty
  // packet stays empty, and that is what makes a keepalive.
  std::size_t padded = (packet.size() + 15) & ~std::size_t(15);
  std::size_t total = kTransportHeaderLen + padded + crypto::kTagLen;
  if (out.size() < total) return {Op::Error, 0};
  std::uint8_t* body = out.data() + kTransportHeaderLen;
  // memmove, because the packet may overlap the output buffer. Encryption then works in place on
  // the body.
  if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, padded - packet.size());
  // Counted up before sealing, so a counter is not used twice under one key even when sealing
  // fails.
  std::uint64_t counter = kp.send_counter++;
  out[0] = kTransport;
  out[1] = out[2] = out[3] = 0;
  write_le32(out.data() + 4, kp.remote);
  write_le64(out.data() + 8, counter);
  if (!kp.send.seal(counter, body, padded, body)) return {Op::Error, 0};
  last_sent_ = now;
  first_unanswered_receive_.reset();
  if (!packet.empty()) {
    last_data_sent_ = now;
    if (!first_unanswered_send_) first_unanswered_send_ = now;
  }
  return {Op::WriteToNetwork, total};
}

// Sends at most one queued packet per call; the rest wait for further calls with an empty
// datagram.
Result Session::flush_or_keepalive(std::span<std::uint8_t> out, Clock::time_point now, bool keepalive_if_empty) {
  Keypair* kp = usable_current(now);
  if (!kp) return {Op::Done, 0};
  if (!queue_.empty()) {
    std::vector<std::uint8_t> p = std::move(queue_.front());
    queue_.pop_front();
    return encrypt(*kp, p, out, now);
  }
  if (keepalive_if_empty) return encrypt(*kp, {}, out, now);
  return {Op::Done, 0};
}

Result Session::encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out) {
  auto t = now();
  if (Keypair* kp = usable_current(t)) return encrypt(*kp, packet, out, t);
  // A full queue loses its oldest packet, not the new one.
  if (queue_.size() >= kMaxQueued) queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
  // Only the first waiting packet starts a handshake; while one is under way, update_timers does
  // the retries.
  if (!last_initiation_sent_) return send_initiation(out, t);
  return {Op::Done, 0};
}

Result Session::decapsulate(const SourceTag& source, std::span<const std::uint8_t> d, std::span<std::uint8_t> out) {
  auto t = now();
  if (d.empty()) return flush_or_keepalive(out, t, false);
  if (d.size() < 4 || d[1] != 0 || d[2] != 0 || d[3] != 0) return {Op::Error, 0};
  switch (d[0]) {
    case kInitiation:
      if (d.size() != kInitiationLen) return {Op::Error, 0};
      return handle_initiation(source, d, out, t);
    case kResponse:
      if (d.size() != kResponseLen) return {Op::Error, 0};
      return handle_response(source, d, out, t);
    case kCookieReply: {
      if (d.size() != kCookieReplyLen) return {Op::Error, 0};
      auto pending = handshake_.pending_index();
      std::uint32_t receiver = read_le32(d.data() + 4);
      // A cookie reply can answer our initiation, known by the pending index, or our response,
      // known by the index of next_. Any other is refused before the handshake state sees it.
      bool ours = (pending && *pending == receiver) || (next_ && next_->local == receiver);
      if (!ours || !handshake_.consume_cookie_reply(d.data(), d.size(), t)) return {Op::Error, 0};
      return {Op::Done, 0, true};
    }
    case kTransport:
      return handle_data(d, out, t);
    default:
      return {Op::Error, 0};
  }
}

// Checks mac1 and, while under load, mac2 and the rate limit of a handshake
// message. Returns the result to give instead of handling the message (a
// drop, or a cookie reply asking the sender to retry), or nothing to go on.
std::optional<Result> Session::screen_handshake(const SourceTag& source, std::span<const std::uint8_t> d,
                                                std::span<std::uint8_t> out, Clock::time_point now) {
  if (!handshake_.mac1_valid(d.data(), d.size())) return Result{Op::Error, 0};
  if (limiter_.under_load(now)) {
    // The message ends in two 16-byte codes, mac1 and then mac2. mac2 covers all but the last 16
    // bytes, and the cookie reply is bound to mac1, which starts 32 bytes before the end.
    if (!limiter_.mac2_valid(d.data(), d.size() - 16, source, now)) {
      if (out.size() < kCookieReplyLen) return Result{Op::Error, 0};
      auto reply = limiter_.cookie_reply(read_le32(d.data() + 4), d.data() + d.size() - 32, source, now);
      std::memcpy(out.data(), reply.data(), reply.size());
      return Result{Op::WriteToNetwork, reply.size()};
    }
    if (!limiter_.allow(source, now)) return Result{Op::Error, 0};
  }
  return std::nullopt;
}

Result Session::handle_initiation(const SourceTag& source, std::span<const std::uint8_t> d,
                                  std::span<std::uint8_t> out, Clock::time_point now) {
  if (auto early = screen_handshake(source, d, out, now)) return *early;
  if (out.size() < kResponseLen) return {Op::Error, 0};
  std::array<std::uint8_t, kResponseLen> response{};
  auto keys = handshake_.consume_initiation(d.data(), d.size(), next_index(), response, now);
  if (!keys) return {Op::Error, 0};
  // Not used for sending yet: the peer has not shown that it holds the new keys. handle_data moves
  // them to current_ once a message under them decrypts.
  next_ = std::make_unique<Keypair>(*keys, now);
  last_received_ = now;
  std::memcpy(out.data(), response.data(), response.size());
  last_sent_ = now;
  return {Op::WriteToNetwork, response.size(), true};
}

Result Session::handle_response(const SourceTag& source, std::span<const std::uint8_t> d,
                                std::span<std::uint8_t> out, Clock::time_point now) {
  if (auto early = screen_handshake(source, d, out, now)) return *early;
  auto keys = handshake_.consume_response(d.data(), d.size(), now);
  if (!keys) return {Op::Error, 0};
  // The old keys stay readable for messages the peer sent before it switched.
  previous_ = std::move(current_);
  current_ = std::make_unique<Keypair>(*keys, now);
  handshake_started_.reset();
  last_initiation_sent_.reset();
  last_received_ = now;
  first_unanswered_send_.reset();
  // Confirms the session to the responder: the first queued packet, or a keepalive.
  Result r = flush_or_keepalive(out, now, true);
  r.authenticated = true;
  return r;
}

Result Session::handle_data(std::span<const std::uint8_t> d, std::span<std::uint8_t> out, Clock::time_point now) {
  if (d.size() < kMinTransportLen) return {Op::Error, 0};
  std::uint32_t receiver = read_le32(d.data() + 4);
  std::uint64_t counter = read_le64(d.data() + 8);
  Keypair* kp = find_keypair(receiver);
  if (!kp) return {Op::Error, 0};
  if (now - kp->created >= kRejectAfterTime) return {Op::Error, 0};
  // A cheap first test that changes nothing. The window is updated only after decryption succeeds,
  // as a forged counter could otherwise push it forward and shut out genuine messages.
  if (!kp->window.check(counter)) return {Op::Error, 0};
  std::size_t plain = d.size() - kMinTransportLen;
  if (out.size() < plain) return {Op::Error, 0};
  if (!kp->receive.open(counter, d.data() + kTransportHeaderLen, d.size() - kTransportHeaderLen, out.data()))
    return {Op::Error, 0};
  if (!kp->window.update(counter)) return {Op::Error, 0};
  // The first message under the answered handshake's keys proves that the peer has them, so they
  // take over for sending.
  if (kp == next_.get()) {
    previous_ = std::move(current_);
    current_ = std::move(next_);
    // A session that we answered is now confirmed; our own pending attempt is moot.
    handshake_.clear_pending();
    handshake_started_.reset();
    last_initiation_sent_.reset();
  }
  last_received_ = now;
  // Any authenticated message, keepalives included, shows that the peer still has the session.
  first_unanswered_send_.reset();
  if (plain == 0) return {Op::Done, 0, true};  // keepalive
  last_data_received_ = now;
  if (!first_unanswered_receive_) first_unanswered_receive_ = now;
  unsigned version = out[0] >> 4;
  if (version == 4) {
    if (plain < 20) return {Op::Error, 0};
    // The packet's own length field removes the padding: an 84-byte packet arrives as 96 bytes and
    // is handed on as 84. For IPv6 the field leaves out the 40-byte header, which is added below.
    std::size_t total = (std::size_t(out[2]) << 8) | out[3];
    if (total < 20 || total > plain) return {Op::Error, 0};
    return {Op::WriteToTunnelV4, total, true};
  }
  if (version == 6) {
    if (plain < 40) return {Op::Error, 0};
    std::size_t total = 40 + ((std::size_t(out[4]) << 8) | out[5]);
    if (total > plain) return {Op::Error, 0};
    return {Op::WriteToTunnelV6, total, true};
  }
  return {Op::Error, 0};
}

void Session::expire_keypairs(Clock::time_point now) {
  if (previous_ && now - previous_->created >= kRejectAfterTime) previous_.reset();
  if (next_ && now - next_->created >= kRejectAfterTime) next_.reset();
  // current_ is kept three times as long as it can be used, so time_since_last_handshake still has
  // an answer after the session expired.
  if (current_ && now - current_->created >= kRejectAfterTime * 3) {
    current_.reset();
    previous_.reset();
    next_.reset();
    queue_.clear();
  }
}

// Returns after the first thing that is due, so one call gives at most one datagram. Expiry runs
// first, so that no later step picks an outdated key pair.
Result Session::update_timers(std::span<std::uint8_t> out) {
  auto t = now();
  expire_keypairs(t);
  if (last_initiation_sent_) {
    if (t - *handshake_started_ >= kRekeyAttemptTime) {
      // Give up until there is something new to send.
      handshake_.clear_pending();
      handshake_started_.reset();
      last_initiation_sent_.reset();
      queue_.clear();
      first_unanswered_send_.reset();
    } else if (t - *last_initiation_sent_ >= kRekeyTimeout + retry_jitter_) {
      return send_initiation(out, t);
    }
  }
  bool in_progress = last_initiation_sent_.has_value();
  Keypair* kp = usable_current(t);
  auto keepalive_due = [&] {
    return keepalive_ && (!last_sent_ || t - *last_sent_ >= std::chrono::seconds(keepalive_));
  };
  if (!kp) {
    // Persistent keepalive without a session starts a new handshake.
    if (!in_progress && keepalive_due()) return send_initiation(out, t);
    return {Op::Done, 0};
  }
  if (!in_progress) {
    auto age = t - kp->created;
    bool rekey = false;
    // Age alone does not renew a session: data must have been sent after it reached
    // kRekeyAfterTime, so an idle one simply runs out. Only the initiator acts on age, which keeps
    // both ends from starting handshakes at once.
    if (kp->initiator && age >= kRekeyAfterTime && last_data_sent_ && *last_data_sent_ >= kp->created + kRekeyAfterTime)
      rekey = true;
    auto late = kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout;
    // The receiving counterpart: an initiator that only gets data renews shortly before the keys
    // are refused, with time left for a keepalive and a retry.
    if (kp->initiator && age >= late && last_data_received_ && *last_data_received_ >= kp->created + late)
      rekey = true;
    if (kp->send_counter >= kRekeyAfterMessages) rekey = true;
    // Data went out and nothing came back: the peer may have lost the session.
    if (first_unanswered_send_ && t - *first_unanswered_send_ >= kKeepaliveTimeout + kRekeyTimeout) {
      first_unanswered_send_.reset();
      rekey = true;
    }
    if (rekey) {
      handshake_started_ = t;
      return send_initiation(out, t);
    }
  }
  // Data came in and nothing has gone out since, so an empty message tells the peer it arrived;
  // encrypt clears the mark.
  if (first_unanswered_receive_ && t - *first_unanswered_receive_ >= kKeepaliveTimeout)
    return encrypt(*kp, {}, out, t);
  if (keepalive_due()) return encrypt(*kp, {}, out, t);
  return {Op::Done, 0};
}

std::optional<Clock::duration> Session::time_since_last_handshake() const {
  // Measured from the creation of current_, so a handshake we answered does not count until its
  // keys are confirmed.
  if (!current_) return std::nullopt;
  return now() - current_->created;
}

}  // namespace kor::wg
