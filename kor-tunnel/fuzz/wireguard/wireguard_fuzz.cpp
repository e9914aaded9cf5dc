// WireGuard datagrams into an established session. Two sessions, A (the
// client side) and B (the server side), finish a handshake; then the input
// is a script of steps, each an operation byte and its operands:
//   0 / 1  a raw datagram (length byte + bytes) into B / A
//   2 / 3  A / B encrypts a packet (length byte + bytes); it is kept unsent
//   4      the kept datagram is delivered as it is (again: a replay)
//   5      the kept datagram is delivered with one byte changed (u16 offset, xor byte)
//   6      the kept datagram is delivered cut short (u16 length)
//   7      the clock moves on (byte: seconds)
//   8      both timers run
//   9      A starts a new handshake
//   10     an empty datagram (flush) into A and B
// Every datagram a session answers with goes to the other side. Nothing may
// crash, and a changed or cut transport datagram must never be taken for the
// packet it did not carry.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "wireguard.hpp"

using namespace kor;
namespace wg = kor::wg;

namespace {

using Datagram = std::vector<std::uint8_t>;

struct Side {
  std::unique_ptr<wg::Session> session;
  wg::SourceTag source;  // this side's address as the other side sees it
};

struct World {
  wg::Clock::time_point t = wg::Clock::now();
  Side a, b;
  // One output buffer for every run: a fresh 64 KiB buffer per run costs
  // more than the run itself.
  std::vector<std::uint8_t>& out = buffer();

  static std::vector<std::uint8_t>& buffer() {
    static std::vector<std::uint8_t> b(65536);
    return b;
  }

  World() {
    wg::crypto::Key a_priv{}, b_priv{}, psk{};
    a_priv[0] = 0x40, a_priv[31] = 0x41;
    b_priv[0] = 0x80, b_priv[31] = 0x42;
    psk[7] = 9;
    wg::SessionConfig ca, cb;
    ca.private_key = a_priv;
    ca.peer_public = wg::crypto::public_key(b_priv);
    ca.preshared_key = psk;
    ca.persistent_keepalive = 25;
    ca.index = 0x123456;
    cb.private_key = b_priv;
    cb.peer_public = wg::crypto::public_key(a_priv);
    cb.preshared_key = psk;
    cb.index = 0x654321;
    cb.handshake_limit = 4;
    a = {std::make_unique<wg::Session>(ca, [this] { return t; }), {198, 18, 0, 1, 0x12, 0x34}};
    b = {std::make_unique<wg::Session>(cb, [this] { return t; }), {198, 18, 0, 2, 0xca, 0x6c}};
  }

  Side& other(Side& s) { return &s == &a ? b : a; }

  // Hands `d` to `to` (sent by the other side) and plays out the answers.
  wg::Result deliver(Side& to, const Datagram& d, int depth = 0) {
    wg::Result r = to.session->decapsulate(other(to).source, d, out);
    fuzz::require(r.len <= out.size(), "a result longer than its buffer");
    if (r.op == wg::Op::WriteToNetwork && depth < 4) {
      Datagram answer(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.len));
      deliver(other(to), answer, depth + 1);
      // Queued packets follow a completed handshake.
      deliver(to, {}, depth + 1);
    }
    return r;
  }

  void timers() {
    for (Side* s : {&a, &b}) {
      wg::Result r = s->session->update_timers(out);
      if (r.op == wg::Op::WriteToNetwork)
        deliver(other(*s), Datagram(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(r.len)));
    }
  }
};

Datagram ipv4_packet(std::vector<std::uint8_t> body) {
  Datagram p(20, 0);
  p[0] = 0x45;
  p.insert(p.end(), body.begin(), body.end());
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World w;
  {
    wg::Result r = w.a.session->format_handshake_initiation(w.out, true);
    fuzz::require(r.op == wg::Op::WriteToNetwork, "no handshake initiation");
    w.deliver(w.b, Datagram(w.out.begin(), w.out.begin() + static_cast<std::ptrdiff_t>(r.len)));
    fuzz::require(w.a.session->time_since_last_handshake().has_value(), "the handshake did not complete");
  }

  fuzz::Input in(data, size);
  Datagram kept;
  Side* kept_for = nullptr;
  Datagram kept_packet;
  for (int step = 0; step < 64 && !in.empty(); ++step) {
    const int op = in.u8() % 11;
    switch (op) {
      case 0:
        w.deliver(w.b, in.short_chunk());
        break;
      case 1:
        w.deliver(w.a, in.short_chunk());
        break;
      case 2:
      case 3: {
        Side& from = op == 2 ? w.a : w.b;
        kept_packet = ipv4_packet(in.short_chunk());
        wg::Result r = from.session->encapsulate(kept_packet, w.out);
        if (r.op == wg::Op::WriteToNetwork) {
          kept.assign(w.out.begin(), w.out.begin() + static_cast<std::ptrdiff_t>(r.len));
          kept_for = &w.other(from);
        }
        break;
      }
      case 4:
        if (kept_for) w.deliver(*kept_for, kept);
        break;
      case 5: {
        if (!kept_for || kept.empty()) break;
        Datagram changed = kept;
        std::size_t at = in.u16() % changed.size();
        std::uint8_t x = in.u8();
        changed[at] ^= x ? x : 1;
        wg::Result r = w.deliver(*kept_for, changed);
        if (kept[0] == wg::kTransport && (r.op == wg::Op::WriteToTunnelV4 || r.op == wg::Op::WriteToTunnelV6)) {
          fuzz::require(at > 0 && at < 4, "a changed transport datagram was accepted");
          fuzz::require(Datagram(w.out.begin(), w.out.begin() + static_cast<std::ptrdiff_t>(r.len)) == kept_packet,
                        "a changed transport datagram gave another packet");
        }
        break;
      }
      case 6: {
        if (!kept_for) break;
        Datagram cut(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(in.u16() % (kept.size() + 1)));
        wg::Result r = w.deliver(*kept_for, cut);
        if (cut.size() < kept.size() && !cut.empty() && kept[0] == wg::kTransport)
          fuzz::require(r.op == wg::Op::Error || r.op == wg::Op::Done, "a cut transport datagram was accepted");
        break;
      }
      case 7:
        w.t += std::chrono::seconds(in.u8());
        break;
      case 8:
        w.timers();
        break;
      case 9: {
        wg::Result r = w.a.session->format_handshake_initiation(w.out, in.u8() & 1);
        if (r.op == wg::Op::WriteToNetwork)
          w.deliver(w.b, Datagram(w.out.begin(), w.out.begin() + static_cast<std::ptrdiff_t>(r.len)));
        break;
      }
      case 10:
        w.deliver(w.a, {});
        w.deliver(w.b, {});
        break;
    }
  }
  return 0;
}
