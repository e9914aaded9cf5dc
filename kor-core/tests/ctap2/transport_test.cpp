/*
 * Checks the CTAPHID framing, the receive loop, the channel and the choice of device against links
 * held in memory. A scripted link hands out queued reports and records what is written, so a test
 * can run the sender into one link and feed the result to the receiver through another. Reports
 * that the sender would not produce, such as strays and false lengths, are built by hand.
 * Deadlines run on the real clock, so the test with the mute key takes at least three seconds.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include "ctap2/hid.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::ctap2;
using namespace std::chrono_literals;

namespace {

// A HID link whose reports are scripted and whose writes are recorded.
struct ScriptedLink : HidLink {
  std::deque<Packet> reads;
  std::vector<Packet> writes;
  std::vector<int> read_limits;
  void write(const Packet& p) override { writes.push_back(p); }
  // The limit is recorded before the queue is looked at, so reads that come back empty are counted
  // too. An empty queue sleeps at most 2 ms instead of the whole limit, which leaves it to the
  // caller's own deadline to end the wait.
  std::optional<Packet> read(int timeout_ms) override {
    read_limits.push_back(timeout_ms);
    if (reads.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 2)));
      return std::nullopt;
    }
    Packet p = reads.front();
    reads.pop_front();
    return p;
  }
};

// The cancel flag is fixed before the exchange starts, and the counter shows how often the
// receiver asked for it.
struct RecordingSink : KeepaliveSink {
  std::vector<std::uint8_t> statuses;
  bool cancel = false;
  int asked = 0;
  void keepalive(std::uint8_t s) override { statuses.push_back(s); }
  bool is_cancelled() override {
    ++asked;
    return cancel;
  }
};

// Channel and length go in high byte first: 7609 becomes 0x1D, 0xB9 in bytes 5 and 6. The length
// is separate from the data, so a test can announce more than the packet holds. Bytes past the
// data stay zero, which the comparisons of whole packets rely on.
Packet init_packet(std::uint32_t cid, std::uint8_t cmd, std::size_t len, const Bytes& data = {}) {
  Packet p{};
  p[0] = cid >> 24, p[1] = cid >> 16, p[2] = cid >> 8, p[3] = cid;
  p[4] = cmd;
  p[5] = len >> 8, p[6] = len & 0xFF;
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 57), p.begin() + 7);
  return p;
}

// A sequence number takes the place of the command and there is no length, so data starts at byte
// 5 and 59 bytes fit instead of 57.
Packet cont_packet(std::uint32_t cid, std::uint8_t seq, const Bytes& data) {
  Packet p{};
  p[0] = cid >> 24, p[1] = cid >> 16, p[2] = cid >> 8, p[3] = cid;
  p[4] = seq;
  std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 59), p.begin() + 5);
  return p;
}

// The reports of a whole message, as a key sends it.
std::vector<Packet> frames(std::uint32_t cid, std::uint8_t cmd, const Bytes& payload) {
  // The framing comes from hid::send itself, so the receive tests depend on the sender, whose
  // headers are checked at the fragment boundaries below.
  ScriptedLink l;
  hid::send(l, cid, cmd, payload);
  return l.writes;
}

// The step of 7 is odd, so the bytes repeat only after 256 positions. Fragments that are swapped,
// lost or shifted by 57 or 59 bytes therefore change the payload.
Bytes pattern(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return b;
}

Deadline soon() { return Clock::now() + 2s; }

}  // namespace

TEST(Ctaphid, MessageLengthsAtFragmentBoundaries) {
  struct Case {
    std::size_t len;
    std::size_t packets;
  };
  // The first packet carries 57 bytes and each later one 59, so 116 = 57 + 59 still fits in two
  // and 117 needs a third. The maximum is 57 + 128 * 59 = 7609, which uses up the sequence numbers
  // 0 to 127.
  const Case cases[] = {{0, 1}, {1, 1}, {57, 1}, {58, 2}, {116, 2}, {117, 3}, {7609, 129}};
  const std::uint32_t cid = 0x11223344;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes payload = pattern(c.len);
    ScriptedLink out;
    hid::send(out, cid, kCmdCbor, payload);
    ASSERT_EQ(out.writes.size(), c.packets);
    EXPECT_EQ(out.writes[0][4], kCmdCbor);
    EXPECT_EQ((out.writes[0][5] << 8) | out.writes[0][6], static_cast<int>(c.len));
    for (std::size_t i = 1; i < out.writes.size(); ++i) EXPECT_EQ(out.writes[i][4], i - 1);  // sequence 0..127
    // Zero padding after the data.
    if (c.len < 57) {
      EXPECT_EQ(out.writes[0][7 + c.len], 0);
    }

    // And back again through the receiver.
    ScriptedLink in;
    for (auto& p : out.writes) in.reads.push_back(p);
    hid::Message m = hid::receive(in, cid, soon(), nullptr);
    EXPECT_EQ(m.command, kCmdCbor);
    EXPECT_EQ(m.payload, payload);
  }
  // One byte over the maximum must fail before the first packet is written, or the key would be
  // left with half a message. The inner catch checks the text and throws again so that
  // EXPECT_THROW can check the type.
  ScriptedLink none;
  EXPECT_THROW(
      {
        try {
          hid::send(none, cid, kCmdCbor, pattern(7610));
        } catch (const Error& e) {
          EXPECT_EQ(e.full(), "message too long for CTAPHID");
          throw;
        }
      },
      Error);
  EXPECT_TRUE(none.writes.empty());
}

TEST(Ctaphid, ReceiveSkipsOtherChannelsAndChecksSequence) {
  const std::uint32_t cid = 7;
  // 200 bytes make four packets, 57 + 59 + 59 + 25, so there are three continuations to put in
  // order.
  Bytes payload = pattern(200);
  auto f = frames(cid, kCmdCbor, payload);
  ScriptedLink in;
  in.reads.push_back(cont_packet(cid, 3, pattern(59)));        // stray continuation before the start
  in.reads.push_back(init_packet(8, kCmdCbor, 3, pattern(3)));  // another channel
  in.reads.push_back(f[0]);
  in.reads.push_back(init_packet(9, kCmdCbor, 3, pattern(3)));  // another channel between continuations
  for (std::size_t i = 1; i < f.size(); ++i) in.reads.push_back(f[i]);
  EXPECT_EQ(hid::receive(in, cid, soon(), nullptr).payload, payload);

  ScriptedLink bad;
  bad.reads.push_back(f[0]);
  bad.reads.push_back(f[2]);  // sequence 1 where 0 is due
  try {
    hid::receive(bad, cid, soon(), nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "CTAPHID: continuation packet out of sequence");
  }

  ScriptedLink big;
  // The header alone announces 7610 bytes. No continuation is queued, so a receiver that waited
  // for the data would end with a timeout instead of this error.
  big.reads.push_back(init_packet(cid, kCmdCbor, 7610));
  try {
    hid::receive(big, cid, soon(), nullptr);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "CTAPHID message too long");
  }
}

TEST(Ctaphid, KeepalivesReachTheSinkAndCancelIsSentOnce) {
  const std::uint32_t cid = 0xCAFE0001;
  ScriptedLink in;
  for (std::uint8_t s : {1, 2, 2, 2}) in.reads.push_back(init_packet(cid, kCmdKeepalive, 1, Bytes{s}));
  for (auto& p : frames(cid, kCmdCbor, Bytes{0x2D})) in.reads.push_back(p);
  RecordingSink sink;
  // Cancel is wanted from the first keepalive on. The receiver sends the cancel packet once, stops
  // asking, still passes on the later statuses and returns the key's own final answer rather than
  // ending early.
  sink.cancel = true;
  hid::Message m = hid::receive(in, cid, soon(), &sink);
  EXPECT_EQ(m.payload, Bytes{0x2D});
  EXPECT_EQ(sink.statuses, (std::vector<std::uint8_t>{1, 2, 2, 2}));
  EXPECT_EQ(sink.asked, 1);
  ASSERT_EQ(in.writes.size(), 1u);
  EXPECT_EQ(in.writes[0], init_packet(cid, kCmdCancel, 0));

  // Without a sink keepalives are skipped.
  ScriptedLink quiet;
  quiet.reads.push_back(init_packet(cid, kCmdKeepalive, 1, Bytes{2}));
  for (auto& p : frames(cid, kCmdCbor, Bytes{0})) quiet.reads.push_back(p);
  EXPECT_EQ(hid::receive(quiet, cid, soon(), nullptr).payload, Bytes{0});
  EXPECT_TRUE(quiet.writes.empty());
}

TEST(Ctaphid, DeadlineAndReadLimits) {
  ScriptedLink silent;
  try {
    hid::read_until(silent, Clock::now() - 1ms);
    FAIL();
  } catch (const Error& e) {
    // The pointer is null for errors that carry no key error, so it is checked before the code and
    // detail are read.
    ASSERT_NE(e.key_error(), nullptr);
    EXPECT_EQ(e.key_error()->code, "key_timeout");
    EXPECT_EQ(e.key_error()->detail, "the security key did not answer in time");
  }
  EXPECT_TRUE(silent.read_limits.empty());  // a passed deadline reads nothing

  // A scripted link answers at once, so the reads come in a tight loop; every
  // one is limited to 250 ms and the last ones to what is left.
  ScriptedLink slow;
  // 300 ms is just above the cap, so both cases occur: the first read gets the full 250 ms, and
  // once less than that remains the limit shrinks with it.
  EXPECT_THROW(hid::read_until(slow, Clock::now() + 300ms), Error);
  ASSERT_FALSE(slow.read_limits.empty());
  for (int l : slow.read_limits) EXPECT_LE(l, 250);
  EXPECT_EQ(slow.read_limits.front(), 250);
  EXPECT_LT(slow.read_limits.back(), 250);
}

TEST(Ctaphid, TransactReturnsCborAndReportsKeyErrors) {
  const std::uint32_t cid = 5;
  auto make = [&](std::uint8_t cmd, const Bytes& payload) {
    auto link = std::make_unique<ScriptedLink>();
    for (auto& p : frames(cid, 0x81, Bytes{1})) link->reads.push_back(p);  // a late ping answer: skipped
    for (auto& p : frames(cid, cmd, payload)) link->reads.push_back(p);
    return link;
  };
  {
    auto link = make(kCmdCbor, Bytes{0, 0xA0});
    // The channel takes ownership of the link, so this pointer is valid only while the channel
    // lives.
    ScriptedLink* raw = link.get();
    CtapHidChannel ch(std::move(link), cid);
    EXPECT_EQ(ch.transact(Bytes{0x04}, soon(), nullptr), (Bytes{0, 0xA0}));
    ASSERT_EQ(raw->writes.size(), 1u);
    EXPECT_EQ(raw->writes[0], init_packet(cid, kCmdCbor, 1, Bytes{0x04}));
  }
  // The first payload byte is the error code, and an empty payload must be reported as code 0
  // instead of being read past its end.
  const std::pair<Bytes, std::string> errors[] = {{Bytes{0x06}, "security key error 0x06"},
                                                  {Bytes{}, "security key error 0x00"}};
  for (const auto& [payload, text] : errors) {
    CtapHidChannel ch(make(kCmdError, payload), cid);
    try {
      ch.transact(Bytes{0x04}, soon(), nullptr);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), text);
    }
  }
}

namespace {

// A backend with one FIDO interface whose link is scripted by the test.
struct OneDevice : HidBackend {
  std::vector<HidDeviceInfo> list;
  // Called on each open. A test that leaves it unset expects no open at all, since calling an
  // empty std::function throws.
  std::function<std::unique_ptr<HidLink>()> make;
  std::vector<std::string> opened;
  std::vector<HidDeviceInfo> enumerate() override { return list; }
  std::unique_ptr<HidLink> open(const HidDeviceInfo& i) override {
    opened.push_back(i.path);
    return make();
  }
};

// Answers INIT: first with a foreign nonce, then with the right one.
struct InitAnswering : ScriptedLink {
  // The replies are queued during the write, so the next read finds them. All clients share the
  // broadcast channel, so the nonce alone tells whose answer it is; the keepalive and the foreign
  // answer must both be passed over.
  void write(const Packet& p) override {
    ScriptedLink::write(p);
    if (p[4] != kCmdInit) return;
    Bytes foreign(17, 0xEE);
    reads.push_back(init_packet(kBroadcastCid, kCmdKeepalive, 1, Bytes{1}));
    reads.push_back(init_packet(kBroadcastCid, kCmdInit, 17, foreign));
    // The 8-byte nonce from the request comes back first, followed by the new channel id, high
    // byte first. Together with the last five bytes that makes 17.
    Bytes good(p.begin() + 7, p.begin() + 15);
    for (std::uint8_t b : {0x0A, 0x0B, 0x0C, 0x0D, 2, 1, 0, 0, 5}) good.push_back(b);
    reads.push_back(init_packet(kBroadcastCid, kCmdInit, 17, good));
  }
};

}  // namespace

TEST(Ctaphid, OpenChannelFindsTheFirstFidoInterface) {
  OneDevice none;
  none.list = {HidDeviceInfo{"/dev/hidraw0", 0x046d, 0xc31c, {}, {}, {}, 1, 6, 0}};
  HidTransport t0(none);
  // Having no FIDO interface is not an error: both calls return null.
  EXPECT_EQ(t0.open(), nullptr);
  EXPECT_EQ(t0.open_channel(), nullptr);

  OneDevice two;
  two.list = {HidDeviceInfo{"/dev/hidraw0", 0x046d, 0xc31c, {}, {}, {}, 1, 6, 0},
              HidDeviceInfo{"/dev/hidraw1", 0x1050, 0x0407, {}, {}, {}, 0xF1D0, 2, 0},  // usage 2: not FIDO
              HidDeviceInfo{"/dev/hidraw2", 0x1050, 0x0407, {}, {}, {}, 0xF1D0, 1, 1},
              HidDeviceInfo{"/dev/hidraw3", 0x20a0, 0x42b1, {}, {}, {}, 0xF1D0, 1, 0}};
  two.make = [] { return std::make_unique<InitAnswering>(); };
  HidTransport t(two);
  auto ch = t.open_channel();
  ASSERT_NE(ch, nullptr);
  // hidraw3 matches as well, but the first match in enumeration order wins and the others are not
  // opened.
  EXPECT_EQ(two.opened, std::vector<std::string>{"/dev/hidraw2"});
  EXPECT_EQ(static_cast<CtapHidChannel*>(ch.get())->cid(), 0x0A0B0C0Du);

  // A key that never answers INIT fails with key_timeout after 3 seconds.
  OneDevice mute;
  mute.list = {two.list[2]};
  mute.make = [] { return std::make_unique<ScriptedLink>(); };
  HidTransport tm(mute);
  auto start = Clock::now();
  try {
    tm.open_channel();
    FAIL();
  } catch (const Error& e) {
    ASSERT_NE(e.key_error(), nullptr);
    EXPECT_EQ(e.key_error()->code, "key_timeout");
  }
  EXPECT_GE(Clock::now() - start, 3s);
}
