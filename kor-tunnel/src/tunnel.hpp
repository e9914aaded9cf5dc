// The user-space WireGuard tunnel: local TCP listeners and UDP relay sockets
// on this machine whose traffic a dedicated thread carries, through its own
// TCP/IP stack and WireGuard, to the server inside the tunnel.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include "util/secret.hpp"

namespace kor::tunnel {

// An IPv4 or IPv6 socket address.
struct SocketAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static SocketAddr from(const sockaddr* sa, socklen_t len);
  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  // "127.0.0.1:5000" or "[::1]:5000".
  std::string to_string() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  // Same family, address and port (for IPv6 also flow information and scope).
  bool operator==(const SocketAddr& o) const;
};

struct TunnelConfig {
  std::vector<std::string> endpoints;  // "host:port", tried in order
  std::string server_key;              // base64 of 32 bytes
  std::string private_key;             // base64 of 32 bytes
  std::string preshared_key;           // base64 of 32 bytes
  std::vector<std::uint16_t> tcp_ports;
  std::vector<std::uint16_t> udp_ports;
  in_addr address{};  // the device's address inside the tunnel
  in_addr gateway{};  // the server's address inside the tunnel
};

// The values the tunnel thread shares with its handle.
struct SharedState {
  std::atomic<std::size_t> active{std::numeric_limits<std::size_t>::max()};
  std::atomic<bool> stop{false};
  std::atomic<bool> connected{false};
};

class Tunnel {
 public:
  Tunnel() = default;
  Tunnel(Tunnel&&) = default;
  Tunnel& operator=(Tunnel&& o) noexcept;
  // Stops the thread and waits for it.
  ~Tunnel();

  // Blocks until the first handshake completed or `seconds` passed; returns
  // whether the tunnel is connected.
  bool wait_connected(std::uint64_t seconds) const;
  bool connected() const { return shared && shared->connected.load(); }

  std::vector<std::pair<std::uint16_t, SocketAddr>> tcp;  // server port, local listener
  std::vector<std::pair<std::uint16_t, SocketAddr>> udp;  // server port, local relay socket
  std::vector<std::string> endpoints;                     // endpoints that got a socket
  std::shared_ptr<SharedState> shared;                    // active endpoint, stop, connected
  std::optional<std::thread> thread;                      // "kor-wireguard"

 private:
  void stop_and_join();
};

// Prepares every socket and the WireGuard session and starts the tunnel
// thread. Throws kor::Error.
Tunnel start(const TunnelConfig& config);

// Decodes a WireGuard key (standard base64 of 32 bytes, white space around it
// allowed). `name` is used in the error messages.
SecretBytes parse_key(std::string_view text, std::string_view name);

// Resolves "host:port" ("[v6]:port" for IPv6 literals) with the system
// resolver; all addresses in the resolver's order. Throws kor::Error.
std::vector<SocketAddr> resolve_endpoint(const std::string& endpoint);

}  // namespace kor::tunnel
