// CTAPHID reassembly: the input is the stream of 64-byte reports a key sends
// on channel 0x01020304 after one CBOR request; messages are read until the
// stream ends. A message is only ever the length its first packet declares.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "ctap2/hid.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::ctap2;

namespace {

struct EndOfInput {};

class ScriptedLink : public HidLink {
 public:
  ScriptedLink(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void write(const Packet&) override {}
  std::optional<Packet> read(int) override {
    if (pos_ >= size_) throw EndOfInput{};
    Packet p{};
    std::size_t n = std::min(p.size(), size_ - pos_);
    std::memcpy(p.data(), data_ + pos_, n);
    pos_ += n;
    return p;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

class Sink : public KeepaliveSink {
 public:
  void keepalive(std::uint8_t) override { ++count; }
  bool is_cancelled() override { return count > 3; }
  int count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto link = std::make_unique<ScriptedLink>(data, size);
  CtapHidChannel channel(std::move(link), 0x01020304);
  Sink sink;
  const Bytes request = {0x04};
  for (int i = 0; i < 64; ++i) {
    try {
      Bytes answer = channel.transact(request, Clock::now() + std::chrono::seconds(30), &sink);
      fuzz::require(answer.size() <= kMaxPayload, "a message longer than CTAPHID allows");
    } catch (const Error&) {
    } catch (const EndOfInput&) {
      break;
    }
  }
  return 0;
}
