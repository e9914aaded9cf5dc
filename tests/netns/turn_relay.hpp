// A real TURN relay for call tests: Debian's coturn inside the harness's
// namespace, on the server's tunnel address and UDP port 3478 (where the
// client tunnel's call relay sends), with time-limited credentials checked
// against a shared secret. Relayed ports come from a small range on the same
// address. Stopped (and killed if need be) with the handle.
#pragma once

#include <string>

#include "netns.hpp"

namespace kor::testnet {

inline constexpr int kTurnPort = 3478;
inline constexpr const char* kTurnRealm = "korvale.test";

// True when the turnserver program of coturn is installed.
bool have_turnserver();

class TurnRelay {
 public:
  // Starts coturn in `net`'s namespace and waits until it listens; throws
  // std::runtime_error when it cannot start.
  TurnRelay(TestNet& net, const std::string& shared_secret);
  ~TurnRelay();
  TurnRelay(const TurnRelay&) = delete;
  TurnRelay& operator=(const TurnRelay&) = delete;

  // "198.19.N.1:3478", reachable from inside the tunnel.
  std::string address() const;
  const std::string& log_path() const { return log_; }

 private:
  TestNet& net_;
  std::string log_;
  Child child_;
};

}  // namespace kor::testnet
