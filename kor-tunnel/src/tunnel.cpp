// Starting a tunnel (its sockets, keys and session) and the handle that
// stops it. The thread it starts runs the loop in loop.cpp.
#include "tunnel.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include "util/base64.hpp"
#include "util/error.hpp"
#include "worker.hpp"

namespace kor::tunnel {
namespace {

// In seconds. Session::update_timers compares it with the time since the last datagram sent, and a
// zero there would turn the persistent keepalive off.
constexpr std::uint16_t kKeepalive = 25;
// Endpoint sockets hold a burst of a few thousand datagrams in each direction.
constexpr int kEndpointSocketBuffer = 4 << 20;
// Connection requests a local listener holds until the tunnel thread takes
// them (the system caps it at net.core.somaxconn).
constexpr int kListenBacklog = 1024;

Error sys_error(int err) { return Error(std::strerror(err)); }

// Reads the flags first because F_SETFL replaces the whole set; writing O_NONBLOCK alone would
// clear the other flags.
bool set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Callers bind to port 0 first, so the port the system picked can only be learned by asking the
// socket.
SocketAddr local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) throw sys_error(errno);
  return SocketAddr::from(reinterpret_cast<sockaddr*>(&ss), len);
}

SocketAddr ipv4(in_addr a, std::uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  sin.sin_port = htons(port);
  return SocketAddr::from(reinterpret_cast<sockaddr*>(&sin), sizeof sin);
}

// Socket buffers for bursts; the privileged variant lifts the system's cap
// when the process may, otherwise the plain one takes what the cap allows.
void size_socket_buffers(int fd, int bytes) {
  for (auto [forced, plain] : {std::pair{SO_RCVBUFFORCE, SO_RCVBUF}, std::pair{SO_SNDBUFFORCE, SO_SNDBUF}})
    if (::setsockopt(fd, SOL_SOCKET, forced, &bytes, sizeof bytes) != 0)
      ::setsockopt(fd, SOL_SOCKET, plain, &bytes, sizeof bytes);
}

// The machine's own IPv4 address for relay sockets, when asked for.
std::optional<in_addr> own_address() {
  // Only the presence of the variable counts; its value is not looked at, so an empty one also
  // turns this on.
  if (!std::getenv("KORVALE_RELAY_OWN_ADDRESS")) return std::nullopt;
  Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
  // Connecting a UDP socket only selects a route; nothing is sent.
  sockaddr_in probe{};
  probe.sin_family = AF_INET;
  probe.sin_port = htons(9);
  // The address is from a range reserved for documentation. Connecting to it makes the system
  // choose the source address it would use for an outside destination, and getsockname then reads
  // that choice. Without a usable route the connect fails and no own address is reported.
  inet_pton(AF_INET, "192.0.2.1", &probe.sin_addr);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&probe), sizeof probe);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_INET)
    return std::nullopt;
  in_addr a = reinterpret_cast<sockaddr_in*>(&ss)->sin_addr;
  std::uint32_t h = ntohl(a.s_addr);
  if (h == 0 || (h >> 24) == 127) return std::nullopt;
  return a;
}

// Copies k.size() bytes without looking at the length of b, so it relies on parse_key having
// refused anything but 32 bytes.
wg::crypto::Key to_key(const SecretBytes& b) {
  wg::crypto::Key k;
  std::memcpy(k.data(), b.data(), k.size());
  return k;
}

}  // namespace

// ---- SocketAddr ----

SocketAddr SocketAddr::from(const sockaddr* sa, socklen_t len) {
  SocketAddr a;
  // Clamped so that a length larger than the storage cannot make the copy run past it.
  a.len = std::min<socklen_t>(len, sizeof a.storage);
  std::memcpy(&a.storage, sa, a.len);
  return a;
}

std::uint16_t SocketAddr::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (family() == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "?";
}

// Compares the fields rather than the raw storage, so padding and len play no part.
// Relay::to_stack finds a local program's entry with this, which is why the port must count: two
// programs on one address are two peers. Addresses of other families are unequal even to
// themselves.
bool SocketAddr::operator==(const SocketAddr& o) const {
  if (family() != o.family()) return false;
  if (family() == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in*>(&o.storage);
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
  }
  if (family() == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&o.storage);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0 && a->sin6_port == b->sin6_port &&
           a->sin6_flowinfo == b->sin6_flowinfo && a->sin6_scope_id == b->sin6_scope_id;
  }
  return false;
}

// ---- Tunnel ----

Tunnel& Tunnel::operator=(Tunnel&& o) noexcept {
  if (this != &o) {
    // The old thread has to end before its handle is overwritten: replacing a joinable std::thread
    // terminates the process, and replacing shared first would lose the flag that stops it.
    stop_and_join();
    tcp = std::move(o.tcp);
    udp = std::move(o.udp);
    endpoints = std::move(o.endpoints);
    shared = std::move(o.shared);
    thread = std::move(o.thread);
  }
  return *this;
}

Tunnel::~Tunnel() { stop_and_join(); }

// Sets the flag before joining, since the join waits for a thread that otherwise has no word to
// end. Calling it again, or on an empty handle, does nothing harmful because both members are
// tested.
void Tunnel::stop_and_join() {
  if (shared) shared->stop.store(true);
  if (thread) {
    // After a move the source's optional still holds a thread object, but one that stands for no
    // running thread; joining that would throw.
    if (thread->joinable()) thread->join();
    thread.reset();
  }
}

bool Tunnel::wait_connected(std::uint64_t seconds) const {
  if (!shared) return false;
  // The cap keeps the deadline from overflowing: 2^32 seconds are about 4.3e18 nanoseconds, below
  // the 9.2e18 a signed 64-bit count can hold. With zero seconds the loop is skipped and the flag
  // is read once.
  auto deadline = SteadyClock::now() + std::chrono::seconds(std::min<std::uint64_t>(seconds, 1ull << 32));
  while (SteadyClock::now() < deadline) {
    if (shared->connected.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read once more, because the flag may have been set during the last sleep.
  return shared->connected.load();
}

SecretBytes parse_key(std::string_view text, std::string_view name) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = text.find_first_not_of(ws);
  auto e = text.find_last_not_of(ws);
  std::string_view trimmed = b == std::string_view::npos ? std::string_view() : text.substr(b, e - b + 1);
  Bytes raw;
  try {
    raw = base64::decode_std(trimmed);
  } catch (const Error& err) {
    throw Error(std::string(name) + ": not base64", err);
  }
  SecretBytes out(raw.begin(), raw.end());
  // Wiped before the length test, so the plain copy is cleared for a key of the wrong length as
  // well.
  wipe(raw);
  if (out.size() != 32) throw Error(std::string(name) + ": not 32 bytes");
  return out;
}

std::vector<SocketAddr> resolve_endpoint(const std::string& endpoint) {
  // Splits at the last colon, as an IPv6 literal has colons of its own: "[::1]:5000" gives the
  // host "[::1]" and the port "5000". The brackets are then removed; a host with a colon but no
  // brackets, as in "::1:5000", is refused because its port would be ambiguous.
  auto colon = endpoint.rfind(':');
  if (colon == std::string::npos) throw Error("invalid socket address");
  std::string host = endpoint.substr(0, colon);
  std::string port_text = endpoint.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string::npos) throw Error("invalid socket address");
  // At most five digits reach stoul, so it can neither overflow nor meet a sign or a space; 99999
  // passes here and fails the range test below.
  if (port_text.empty() || port_text.size() > 5 ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    throw Error("invalid port value");
  unsigned long port = std::stoul(port_text);
  if (port > 65535) throw Error("invalid port value");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the resolver from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) throw Error(rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc));
  std::vector<SocketAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    SocketAddr a = SocketAddr::from(ai->ai_addr, ai->ai_addrlen);
    // The lookup was made without a service, so the port has to be put into each address here, in
    // network order.
    if (a.family() == AF_INET) reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = htons(port);
    out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

// Gathers all sockets and keys in a local TunnelWorker and moves it into the thread as the last
// step. If anything throws before that, the worker goes out of scope and its Fd members close what
// was opened.
Tunnel start(const TunnelConfig& config) {
  if (config.endpoints.empty()) throw Error("no server endpoint");
  Tunnel tunnel;
  TunnelWorker w;

  // 2. Endpoint sockets.
  std::optional<Error> last;
  // One failing endpoint does not stop the start: its error is kept in last and the next is tried.
  // Of several resolved addresses only the first is used. Socket and name are appended together,
  // so an index into endpoint_sockets names the same entry in tunnel.endpoints.
  for (const auto& ep : config.endpoints) {
    std::vector<SocketAddr> addrs;
    try {
      addrs = resolve_endpoint(ep);
    } catch (const Error& e) {
      last = e.context("resolve " + ep);
      continue;
    }
    if (addrs.empty()) {
      last = Error("no address for " + ep);
      continue;
    }
    const SocketAddr& addr = addrs.front();
    Fd fd(::socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
      last = sys_error(errno);
      continue;
    }
    int rc;
    if (addr.family() == AF_INET) {
      sockaddr_in any{};
      any.sin_family = AF_INET;
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    } else {
      sockaddr_in6 any{};
      any.sin6_family = AF_INET6;
      rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
    }
    if (rc != 0) {
      last = sys_error(errno);
      continue;
    }
    if (!set_nonblocking(fd.get())) {
      last = sys_error(errno);
      continue;
    }
    size_socket_buffers(fd.get(), kEndpointSocketBuffer);
    w.endpoint_sockets.push_back({std::move(fd), addr});
    tunnel.endpoints.push_back(ep);
  }
  // Here last is set: there was at least one endpoint, and each pass of the loop either added a
  // socket or stored an error.
  if (w.endpoint_sockets.empty()) throw *last;

  // 3. Listeners.
  for (std::uint16_t port : config.tcp_ports) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) throw sys_error(errno);
    int one = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) throw sys_error(errno);
    in_addr lo{};
    lo.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port, which local_address reads back below for the
    // handle.
    SocketAddr bind_to = ipv4(lo, 0);
    if (::bind(fd.get(), bind_to.sa(), bind_to.len) != 0) throw sys_error(errno);
    // Room for many streams opened at once: with 128, a program that opens
    // two hundred together has the rest of its connection requests dropped,
    // and its system sends them again only a second later.
    if (::listen(fd.get(), kListenBacklog) != 0) throw sys_error(errno);
    if (!set_nonblocking(fd.get())) throw sys_error(errno);
    tunnel.tcp.emplace_back(port, local_address(fd.get()));
    w.listeners.emplace_back(std::move(fd), port);
  }

  // 4. Own address.
  auto own = own_address();

  // 5. Relay sockets.
  for (std::uint16_t port : config.udp_ports) {
    // The empty candidate stands for loopback; the own address, if found, adds a second socket for
    // the same port, so tunnel.udp can list a server port twice.
    std::vector<std::optional<in_addr>> candidates{std::nullopt};
    if (own) candidates.push_back(own);
    for (const auto& cand : candidates) {
      in_addr a{};
      if (cand) a = *cand;
      else a.s_addr = htonl(INADDR_LOOPBACK);
      Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      // Failing to open or bind skips only this candidate, unlike the listeners above, where it
      // ends the start.
      if (fd.get() < 0) continue;
      SocketAddr bind_to = ipv4(a, 0);
      if (::bind(fd.get(), bind_to.sa(), bind_to.len) != 0) continue;
      if (!set_nonblocking(fd.get())) throw sys_error(errno);
      SocketAddr local = local_address(fd.get());
      RelaySocket rs;
      rs.fd = std::move(fd);
      rs.port = port;
      // Stays empty for loopback. When set, Relay::receive drops datagrams whose source address
      // differs from it.
      rs.bound = cand;
      w.relay_sockets.push_back(std::move(rs));
      tunnel.udp.emplace_back(port, local);
    }
  }

  // 6. Session index.
  std::uint8_t rnd[4];
  if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) throw Error("the random source failed");
  // Leaves 24 random bits, since Session uses the low 8 bits of an index for its own counter:
  // bytes 11 22 33 44 (hex) form 0x44332211, and the shift gives 0x443322.
  std::uint32_t index = (std::uint32_t(rnd[0]) | std::uint32_t(rnd[1]) << 8 | std::uint32_t(rnd[2]) << 16 |
                         std::uint32_t(rnd[3]) << 24) >> 8;

  // 7. Keys.
  SecretBytes priv = parse_key(config.private_key, "private key");
  SecretBytes server = parse_key(config.server_key, "server key");
  SecretBytes psk = parse_key(config.preshared_key, "preshared key");

  // 8. Session.
  wg::SessionConfig sc;
  sc.private_key = to_key(priv);
  sc.peer_public = to_key(server);
  sc.preshared_key = to_key(psk);
  sc.persistent_keepalive = kKeepalive;
  sc.index = index;
  w.wireguard = std::make_unique<wg::Session>(sc);
  // The session has been built from these values by now; the configuration copy is cleared so that
  // the two secrets do not stay on the stack. The server's key is public and is left.
  wipe(sc.private_key.data(), 32);
  wipe(sc.preshared_key.data(), 32);

  // 9. Shared values.
  tunnel.shared = std::make_shared<SharedState>();
  // Both sides own the state, so it outlives whichever of the thread and the handle goes first.
  w.shared = tunnel.shared;
  w.address = config.address;
  w.gateway = config.gateway;

  // 10. Thread.
  try {
    // From here on the sockets and the session belong to the thread; w must not be used again.
    std::thread t(run, std::move(w));
    // Linux allows 15 characters for a thread name; this one has 13.
    pthread_setname_np(t.native_handle(), "kor-wireguard");
    tunnel.thread.emplace(std::move(t));
  } catch (const std::system_error& e) {
    throw Error(e.code().message());
  }
  return tunnel;
}

}  // namespace kor::tunnel
