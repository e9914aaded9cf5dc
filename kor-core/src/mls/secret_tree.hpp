// The secret tree of an epoch and the per-sender hash ratchets, with a
// bounded window for late messages and a bounded jump forward.
#pragma once

#include <cstdint>
#include <map>

#include "mls/codec.hpp"
#include "mls/treemath.hpp"
#include "util/secret.hpp"

namespace kor::mls {

struct KeyNonce {
  SecretBytes key, nonce;
  std::uint32_t generation = 0;
};

class SecretTree {
 public:
  static constexpr std::uint32_t kOutOfOrderTolerance = 5;
  static constexpr std::uint32_t kMaxForwardDistance = 1000;

  SecretTree() = default;
  SecretTree(const SecretBytes& encryption_secret, std::uint32_t n_leaves);

  std::uint32_t n_leaves() const { return n_leaves_; }
  // The next key of a sender's own ratchet; advances it.
  KeyNonce next(std::uint32_t leaf, bool handshake);
  // The key of a received generation, without changing anything. Throws for
  // a generation already used, too old, or too far ahead.
  KeyNonce peek(std::uint32_t leaf, bool handshake, std::uint32_t generation) const;
  // Marks a received generation used (after the message was accepted).
  void consume(std::uint32_t leaf, bool handshake, std::uint32_t generation);

  void write_to(Writer& w) const;
  static SecretTree read_from(Reader& r);

 private:
  struct Ratchet {
    std::uint32_t next_gen = 0;
    SecretBytes secret;
    std::map<std::uint32_t, std::pair<SecretBytes, SecretBytes>> skipped;  // generation -> key, nonce
  };
  Ratchet start(std::uint32_t leaf, bool handshake) const;
  SecretBytes leaf_secret(std::uint32_t leaf) const;
  void materialise(std::uint32_t leaf);
  const Ratchet* find(std::uint32_t leaf, bool handshake) const;

  std::uint32_t n_leaves_ = 0;
  std::map<tree_math::Node, SecretBytes> nodes_;
  std::map<std::uint32_t, Ratchet> handshake_, application_;
};

KeyNonce ratchet_key(const SecretBytes& secret, std::uint32_t generation);

}  // namespace kor::mls
