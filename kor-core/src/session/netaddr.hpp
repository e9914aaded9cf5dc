// IPv4 addresses and socket addresses in the forms the device record, the
// tunnel and the HTTP clients exchange.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace kor::net {

struct Ipv4Addr {
  std::array<std::uint8_t, 4> octets{};

  // Strict dotted-quad text: four decimal octets 0..255, no leading zeros,
  // nothing else. nullopt when the text is not of that form.
  static std::optional<Ipv4Addr> parse(std::string_view text);
  std::string to_string() const;
  // The address as a host-order 32-bit number.
  std::uint32_t to_u32() const;
  bool operator==(const Ipv4Addr&) const = default;
};

// An IPv4 or IPv6 address with a port, kept in numeric text form.
struct SocketAddress {
  std::string ip;  // numeric: "127.0.0.1" or "::1"
  std::uint16_t port = 0;

  bool is_v6() const { return ip.find(':') != std::string::npos; }
  // "127.0.0.1:443", "[::1]:443".
  std::string to_string() const;
  // The host part as a URL or curl option wants it ("[::1]" for IPv6).
  std::string host_text() const;
  // From a system socket address (AF_INET or AF_INET6); nullopt otherwise.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa);
  bool operator==(const SocketAddress&) const = default;
};

}  // namespace kor::net
