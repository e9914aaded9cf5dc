/*
 * Converts IPv4 and socket addresses between text, numbers and system structures. Parsing and
 * system conversion report unusable input as nullopt, while formatting relies on the stored value
 * being valid already.
 */
#include "session/netaddr.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kor::net {

std::optional<Ipv4Addr> Ipv4Addr::parse(std::string_view text) {
  Ipv4Addr out;
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    // Stops after three digits, so value stays at most 999 and cannot overflow. In "1234" the
    // fourth digit remains and fails the next dot or end check.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    size_t digits = pos - start;
    // Refuses an empty octet, 256 and above, and "01", which some parsers read as octal; a single
    // "0" passes.
    if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out.octets[i] = static_cast<std::uint8_t>(value);
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::string Ipv4Addr::to_string() const {
  return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
         std::to_string(octets[3]);
}

std::uint32_t Ipv4Addr::to_u32() const {
  return std::uint32_t(octets[0]) << 24 | std::uint32_t(octets[1]) << 16 | std::uint32_t(octets[2]) << 8 | octets[3];
}

std::string SocketAddress::host_text() const { return is_v6() ? "[" + ip + "]" : ip; }

std::string SocketAddress::to_string() const { return host_text() + ":" + std::to_string(port); }

// The pointer must be non-null and refer to a structure as large as its family implies.
std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  SocketAddress out;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (!inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) return std::nullopt;
    out.port = ntohs(in->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf)) return std::nullopt;
    out.port = ntohs(in6->sin6_port);
  } else {
    return std::nullopt;
  }
  out.ip = buf;
  return out;
}

}  // namespace kor::net
