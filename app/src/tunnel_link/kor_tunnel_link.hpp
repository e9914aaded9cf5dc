// The TunnelStarter over the real tunnel of kor-tunnel. Header-only: it joins
// kor-core's server session to kor-tunnel for the program and for the
// end-to-end tests, which link both.
#pragma once

#include <arpa/inet.h>

#include <memory>

#include "session/connection.hpp"
#include "tunnel.hpp"

namespace kor::session {

// Owns a running tunnel and shows it to the session code through the TunnelLink interface. The
// port lists are converted afresh on each call, so a caller holds its own copy.
class KorTunnelLink final : public TunnelLink {
 public:
  explicit KorTunnelLink(tunnel::Tunnel t) : tunnel_(std::move(t)) {}
  bool wait_connected(std::uint64_t seconds) override { return tunnel_.wait_connected(seconds); }
  std::vector<std::pair<std::uint16_t, net::SocketAddress>> tcp() const override { return convert(tunnel_.tcp); }
  std::vector<std::pair<std::uint16_t, net::SocketAddress>> udp() const override { return convert(tunnel_.udp); }
  const tunnel::Tunnel& tunnel() const { return tunnel_; }

 private:
  // Rewrites the tunnel library's addresses as the session's type and keeps the order. A pair
  // whose address from_sockaddr cannot convert is left out, so the result may be shorter than the
  // list given.
  static std::vector<std::pair<std::uint16_t, net::SocketAddress>> convert(
      const std::vector<std::pair<std::uint16_t, tunnel::SocketAddr>>& list) {
    std::vector<std::pair<std::uint16_t, net::SocketAddress>> out;
    for (const auto& [port, addr] : list) {
      if (auto a = net::SocketAddress::from_sockaddr(addr.sa())) out.emplace_back(port, *a);
    }
    return out;
  }
  tunnel::Tunnel tunnel_;
};

inline TunnelStarter kor_tunnel_starter() {
  return [](const TunnelRequest& r) -> std::unique_ptr<TunnelLink> {
    tunnel::TunnelConfig c;
    c.endpoints = r.endpoints;
    c.server_key = r.server_key;
    c.private_key.assign(r.private_key.begin(), r.private_key.end());
    c.preshared_key.assign(r.preshared_key.begin(), r.preshared_key.end());
    c.tcp_ports = r.tcp_ports;
    c.udp_ports = r.udp_ports;
    c.address.s_addr = htonl(r.address.to_u32());
    c.gateway.s_addr = htonl(r.gateway.to_u32());
    // Declared after the config, so it is destroyed before it: the key copies are wiped when the
    // link is returned and also when tunnel::start throws. The request's own keys are left
    // untouched.
    struct Wipe {
      tunnel::TunnelConfig& c;
      ~Wipe() {
        kor::wipe(c.private_key);
        kor::wipe(c.preshared_key);
      }
    } wipe_keys{c};
    return std::make_unique<KorTunnelLink>(tunnel::start(c));
  };
}

}  // namespace kor::session
