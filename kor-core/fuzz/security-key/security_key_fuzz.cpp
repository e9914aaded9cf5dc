// Registration and sign-in against a security key that answers whatever the
// input says. Input: one byte choosing the ceremony (bit 0: sign-in) and
// whether the user cancels the PIN prompt (bit 1), then the key's answers in
// order, each a two-byte big-endian length and the bytes (status byte +
// CBOR). When the answers run out the key is unplugged. Every answer must
// end in a result or a kor::Error.
#include <cstdint>

#include "ctap2/ctap2.hpp"
#include "ctap2/hid.hpp"
#include "fuzz_support.hpp"
#include "util/error.hpp"

using namespace kor;
using namespace kor::ctap2;

namespace {

struct Script {
  fuzz::Input in;
};

class ScriptedChannel : public CtapChannel {
 public:
  explicit ScriptedChannel(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  Bytes transact(const Bytes&, Deadline, KeepaliveSink* sink) override {
    if (s_->in.empty()) throw Error("the security key was unplugged");
    if (sink) sink->keepalive(kKeepaliveUpNeeded);
    return s_->in.chunk();
  }

 private:
  std::shared_ptr<Script> s_;
};

class ScriptedTransport : public KeyTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::unique_ptr<HidLink> open() override { return nullptr; }
  std::unique_ptr<CtapChannel> open_channel() override {
    if (s_->in.empty()) throw Error("the security key was unplugged");
    return std::make_unique<ScriptedChannel>(s_);
  }
  void finish() override {}

 private:
  std::shared_ptr<Script> s_;
};

class Prompt : public KeyInteraction {
 public:
  explicit Prompt(bool cancel_pin) : cancel_pin_(cancel_pin) {}
  void status(KeyStatus) override {}
  std::optional<SecretString> pin(const PinRequest& req) override {
    if (cancel_pin_ || ++asked_ > 3) return std::nullopt;
    std::string pin(std::max<std::uint64_t>(req.min_length, 4) > 64 ? 64 : std::max<std::uint64_t>(req.min_length, 4),
                    '7');
    return SecretString(pin.begin(), pin.end());
  }
  bool is_cancelled() override { return false; }
  void log(const std::string&) override {}

 private:
  bool cancel_pin_;
  int asked_ = 0;
};

const nlohmann::json kCreation = {
    {"rp", {{"id", "korvale.acme.test"}, {"name", "Korvale"}}},
    {"user", {{"id", "dXNlci0wMDAx"}, {"name", "ana"}, {"displayName", "Ana"}}},
    {"challenge", "Y2hhbGxlbmdl"},
    {"pubKeyCredParams", nlohmann::json::array({{{"type", "public-key"}, {"alg", -7}}})},
    {"timeout", 30000},
    {"korPrf", true}};

const nlohmann::json kRequest = {
    {"rpId", "korvale.acme.test"},
    {"challenge", "Y2hhbGxlbmdl"},
    {"allowCredentials", nlohmann::json::array({{{"type", "public-key"}, {"id", "Y3JlZC0x"}}})},
    {"timeout", 30000},
    {"korPrf", {{"salt", "c2FsdC1zYWx0LXNhbHQtc2FsdC1zYWx0LXNhbHQtc2E"}}}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto script = std::make_shared<Script>(Script{fuzz::Input(data, size)});
  const std::uint8_t mode = script->in.u8();
  Ctap2Authenticator auth(std::make_unique<ScriptedTransport>(script), std::make_shared<Prompt>(mode & 2));
  try {
    if (mode & 1)
      (void)auth.get_assertion(kRequest);
    else
      (void)auth.make_credential(kCreation);
  } catch (const Error&) {
  }
  return 0;
}
