/*
 * Software FIDO2 key that answers CTAPHID packets and CTAP2 commands with real P-256, AES and HMAC
 * operations, so that client code can run its whole path without a device. SoftLink gathers
 * written packets into a message, passes it to SoftKey::handle and holds the answer back until
 * read has delivered the configured keepalives. PIN work goes in steps: client_pin sub-command 2
 * creates the agreement key, a later sub-command derives the shared secret from it and issues a
 * token, and make_credential and get_assertion check that token. This state belongs to the SoftKey
 * and is shared by the links opened on it.
 */
#include "softkey.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace softkey {

using kor::cbor::Value;
using kor::ctap2::Packet;

namespace {

// Turns a failed OpenSSL call into an exception. Inside a command, SoftLink::dispatch catches it
// and answers with status 0x01.
void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("softkey: ") + what);
}

Bytes rand_bytes(std::size_t n) {
  Bytes b(n);
  need(RAND_bytes(b.data(), static_cast<int>(n)) == 1, "rand");
  return b;
}

Bytes sha256(const Bytes& b) {
  Bytes d(32);
  SHA256(b.data(), b.size(), d.data());
  return d;
}

Bytes hmac(const Bytes& key, const Bytes& msg) {
  Bytes out(32);
  unsigned n = 32;
  need(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &n), "hmac");
  return out;
}

Bytes cbc(bool enc, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // Padding is switched off below, so the input must be a whole number of 16-byte blocks;
  // otherwise the final step fails and need throws. The spare room is cut off again by the resize
  // to a + b.
  Bytes out(in.size() + 32);
  int a = 0, b = 0;
  bool ok = EVP_CipherInit_ex2(c, EVP_aes_256_cbc(), key.data(), iv.data(), enc, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
            EVP_CipherUpdate(c, out.data(), &a, in.data(), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(c, out.data() + a, &b) == 1;
  EVP_CIPHER_CTX_free(c);
  need(ok, "aes");
  out.resize(static_cast<std::size_t>(a + b));
  return out;
}

// HKDF with SHA-256 and a salt of 32 zero bytes. The info text alone separates the two keys that
// protocol 2 derives from the same z.
Bytes hkdf(const Bytes& z, const std::string& info) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  Bytes salt(32, 0), out(32);
  // A writable array, because the parameter constructor takes a non-const char pointer. The length
  // 0 passed with it makes OpenSSL measure the string.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(z.data()), z.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  bool ok = EVP_KDF_derive(ctx, out.data(), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  need(ok, "hkdf");
  return out;
}

// The caller owns the returned key and has to free it, as Agreement's destructor and
// make_credential do.
EVP_PKEY* gen_p256() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  need(k, "keygen");
  return k;
}

Bytes pub_point(EVP_PKEY* k) {
  // An uncompressed point is 0x04 followed by 32 bytes of x and 32 bytes of y, 65 in total.
  Bytes p(65);
  std::size_t n = 0;
  need(EVP_PKEY_get_octet_string_param(k, OSSL_PKEY_PARAM_PUB_KEY, p.data(), p.size(), &n) == 1 && n == 65, "pub");
  return p;
}

// Gives null when OpenSSL refuses the point, for example because it is not on the curve. A key
// that is returned belongs to the caller.
EVP_PKEY* peer_from_point(const Bytes& point) {
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* k = nullptr;
  bool ok = EVP_PKEY_fromdata_init(c) == 1 && EVP_PKEY_fromdata(c, &k, EVP_PKEY_PUBLIC_KEY, params) == 1;
  EVP_PKEY_CTX_free(c);
  return ok ? k : nullptr;
}

Bytes sign(const Bytes& pkcs8, const Bytes& msg) {
  // d2i moves the pointer it is given, so it gets a copy and not the buffer's own pointer.
  const unsigned char* p = pkcs8.data();
  EVP_PKEY* k = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.size()));
  need(k, "load key");
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The first EVP_DigestSign call only asks for the largest possible size. A DER-encoded ECDSA
  // signature varies in length, so the second call sets n to the real size and the buffer is cut
  // to it.
  std::size_t n = 0;
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, k) == 1 &&
            EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size()) == 1;
  Bytes sig(n);
  ok = ok && EVP_DigestSign(md, sig.data(), &n, msg.data(), msg.size()) == 1;
  sig.resize(n);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  // Checked only after both objects are freed, so that a failure does not leak them.
  need(ok, "sign");
  return sig;
}

Value cose_of(const Bytes& point, int alg) {
  Value m = Value::map();
  m.add(1, 2);
  m.add(3, alg);
  m.add(-1, 1);
  // Skips the leading 0x04: bytes 1 to 32 are x and 33 to 64 are y.
  m.add(-2, Bytes(point.begin() + 1, point.begin() + 33));
  m.add(-3, Bytes(point.begin() + 33, point.end()));
  return m;
}

Bytes status_only(std::uint8_t s) { return Bytes{s}; }

// A successful answer is the status byte 0 followed by the CBOR map. Code that looks at size() > 1
// relies on errors being a single byte.
Bytes ok_with(const Value& v) {
  Bytes out{0};
  Bytes enc = kor::cbor::encode(v);
  out.insert(out.end(), enc.begin(), enc.end());
  return out;
}

void put_u32(Bytes& b, std::uint32_t v) {
  // Highest byte first, as the channel id and the signature counter need it.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

std::uint32_t cid_of(const Packet& p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

// The key's side of a PIN/UV key agreement.
struct SoftKey::Agreement {
  // Owned here. Replacing the Agreement frees the old key, and EVP_PKEY_free accepts null if none
  // was set.
  EVP_PKEY* key = nullptr;
  ~Agreement() { EVP_PKEY_free(key); }

  // Shared secret with the platform's COSE key, or nothing when it is not a point.
  std::optional<Bytes> secret(int protocol, const Value& platform) {
    const Value* x = platform.get(-2);
    const Value* y = platform.get(-3);
    if (!x || !y || !x->is_bytes() || !y->is_bytes()) return std::nullopt;
    // The COSE key carries bare coordinates; 0x04 marks the joined bytes as an uncompressed point.
    Bytes point{0x04};
    point.insert(point.end(), x->as_bytes().begin(), x->as_bytes().end());
    point.insert(point.end(), y->as_bytes().begin(), y->as_bytes().end());
    EVP_PKEY* peer = peer_from_point(point);
    if (!peer) return std::nullopt;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key, nullptr);
    Bytes z(32);
    std::size_t n = 32;
    bool ok = EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, peer) == 1 &&
              EVP_PKEY_derive(c, z.data(), &n) == 1 && n == 32;
    EVP_PKEY_CTX_free(c);
    EVP_PKEY_free(peer);
    if (!ok) return std::nullopt;
    // Protocol 1 uses the 32-byte hash for both MAC and AES. Protocol 2 returns 64 bytes, HMAC key
    // first and AES key second; decrypt, encrypt and verify_mac split the secret in that order.
    if (protocol == 1) return sha256(z);
    Bytes s = hkdf(z, "CTAP2 HMAC key");
    Bytes aes = hkdf(z, "CTAP2 AES key");
    s.insert(s.end(), aes.begin(), aes.end());
    return s;
  }
};

namespace {

Bytes decrypt(int protocol, const Bytes& secret, const Bytes& data) {
  // Protocol 1 has a fixed IV of zeros. Protocol 2 data begins with its own 16-byte IV, which
  // encrypt put there.
  if (protocol == 1) return cbc(false, secret, Bytes(16, 0), data);
  Bytes iv(data.begin(), data.begin() + 16);
  return cbc(false, Bytes(secret.begin() + 32, secret.end()), iv, Bytes(data.begin() + 16, data.end()));
}

Bytes encrypt(int protocol, const Bytes& secret, const Bytes& data) {
  if (protocol == 1) return cbc(true, secret, Bytes(16, 0), data);
  Bytes iv = rand_bytes(16);
  Bytes ct = cbc(true, Bytes(secret.begin() + 32, secret.end()), iv, data);
  iv.insert(iv.end(), ct.begin(), ct.end());
  return iv;
}

bool verify_mac(int protocol, const Bytes& key, const Bytes& msg, const Bytes& param) {
  // For protocol 2 the key may be the 64-byte shared secret or a 32-byte token. Taking the first
  // 32 bytes gives the HMAC half of the one and the whole of the other.
  Bytes k = protocol == 2 ? Bytes(key.begin(), key.begin() + 32) : key;
  Bytes mac = hmac(k, msg);
  // Protocol 1 compares only the first 16 bytes of the MAC. A parameter of another length does not
  // match.
  mac.resize(protocol == 2 ? 32 : 16);
  return mac == param;
}

// One opened HID handle of the soft key: the CTAPHID side.
class SoftLink : public kor::ctap2::HidLink {
 public:
  explicit SoftLink(SoftKey& key) : key_(key) {}

  // Feeds one packet into the message being gathered. A set high bit in byte 4 marks a first
  // packet with command and length; otherwise that byte is a sequence number.
  void write(const Packet& p) override {
    std::uint32_t cid = cid_of(p);
    if (p[4] & 0x80) {
      std::uint8_t cmd = p[4];
      std::size_t len = (std::size_t(p[5]) << 8) | p[6];
      if (cmd == 0x91) {  // cancel
        std::lock_guard<std::mutex> lk(key_.m);
        ++key_.cancels_seen;
        // A cancel has no reply of its own. It changes the waiting answer of the same channel to
        // 0x2D and drops the remaining keepalives, so the next read that finds the queue empty
        // delivers it.
        if (pending_ && pending_cid_ == cid) {
          pending_answer_ = Bytes{0x2D};
          pending_keepalives_ = 0;
        }
        return;
      }
      in_cid_ = cid;
      in_cmd_ = cmd;
      in_len_ = len;
      // A first packet holds up to 57 data bytes, 64 less the 7-byte header. Limiting the copy to
      // len keeps the padding out of the message.
      in_.assign(p.begin() + 7, p.begin() + 7 + std::min<std::size_t>(len, 57));
      next_seq_ = 0;
    } else {
      // A packet of another channel or out of sequence is ignored, and the message keeps waiting
      // for the expected one.
      if (cid != in_cid_ || p[4] != next_seq_) return;
      ++next_seq_;
      // Continuation packets hold up to 59 bytes. A 100-byte message takes 57 from the first
      // packet and 100 - 57 = 43 from the second.
      std::size_t n = std::min<std::size_t>(in_len_ - in_.size(), 59);
      in_.insert(in_.end(), p.begin() + 5, p.begin() + 5 + n);
    }
    // Also true right after the first packet for a short or empty message.
    if (in_.size() >= in_len_) dispatch();
  }

  std::optional<Packet> read(int timeout_ms) override {
    // The queue is refilled only when it is empty, one step per call: a keepalive while some are
    // left, then the answer. A long answer is therefore handed out completely before anything new
    // is queued.
    if (out_.empty() && pending_) {
      if (pending_keepalives_ > 0) {
        --pending_keepalives_;
        queue(pending_cid_, 0xBB, Bytes{2});
      } else {
        // Cleared before the answer is queued, so a cancel that arrives later is counted but
        // changes nothing.
        pending_ = false;
        queue(pending_cid_, 0x90, pending_answer_);
      }
    }
    if (out_.empty()) {
      // Sleeps at most 20 ms even for a long timeout, so a caller has to be ready to read again,
      // and its polling loop does not spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 20)));
      return std::nullopt;
    }
    Packet p = out_.front();
    out_.pop_front();
    return p;
  }

 private:
  void dispatch() {
    // Channel allocation on the broadcast id. The reply repeats the received bytes so the sender
    // can recognise its own request, then adds the new channel id and five fixed bytes.
    if (in_cmd_ == 0x86 && in_cid_ == 0xFFFFFFFF) {
      Bytes payload = in_;
      std::uint32_t cid = next_cid_++;
      put_u32(payload, cid);
      payload.insert(payload.end(), {2, 1, 0, 0, 0x05});
      queue(0xFFFFFFFF, 0x86, payload);
      return;
    }
    if (in_cmd_ == 0x90) {
      bool touch = false;
      Bytes answer;
      // Without the catch, a request that cannot be decoded would throw out of write into the code
      // under test; a real key would answer with a status.
      try {
        answer = key_.handle(in_, &touch);
      } catch (const std::exception&) {
        answer = Bytes{0x01};
      }
      // The command has already run at this point and only its answer is delayed. A cancel during
      // the keepalives thus changes the reply, but a credential just created stays stored and the
      // counter stays advanced.
      pending_ = true;
      pending_cid_ = in_cid_;
      pending_answer_ = answer;
      pending_keepalives_ = touch ? key_.config.keepalives : 0;
      return;
    }
    // Other commands, and a channel allocation outside the broadcast id, get an error packet.
    queue(in_cid_, 0xBF, Bytes{0x01});
  }

  // Splits an answer into packets, the counterpart of the gathering in write. A 130-byte payload
  // becomes three packets with 57, 59 and 14 data bytes; the rest of the last one stays zero.
  void queue(std::uint32_t cid, std::uint8_t cmd, const Bytes& payload) {
    Packet p{};
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(cid >> (24 - 8 * i));
    p[4] = cmd;
    p[5] = static_cast<std::uint8_t>(payload.size() >> 8);
    p[6] = static_cast<std::uint8_t>(payload.size());
    std::size_t off = std::min<std::size_t>(payload.size(), 57);
    std::copy_n(payload.begin(), off, p.begin() + 7);
    out_.push_back(p);
    // Numbering restarts at 0 with each message, and the first packet carries no number.
    std::uint8_t seq = 0;
    while (off < payload.size()) {
      Packet c{};
      for (int i = 0; i < 4; ++i) c[i] = p[i];
      c[4] = seq++;
      std::size_t n = std::min<std::size_t>(payload.size() - off, 59);
      std::copy_n(payload.begin() + off, n, c.begin() + 5);
      out_.push_back(c);
      off += n;
    }
  }

  SoftKey& key_;
  std::uint32_t next_cid_ = 0x01020304;
  std::uint32_t in_cid_ = 0;
  std::uint8_t in_cmd_ = 0;
  std::size_t in_len_ = 0;
  // Sequence number the next continuation packet must have; a first packet resets it.
  std::uint8_t next_seq_ = 0;
  Bytes in_;
  std::deque<Packet> out_;
  // The four pending_ fields describe an answer that is computed but not yet queued. They outlive
  // a read that returns a keepalive.
  bool pending_ = false;
  std::uint32_t pending_cid_ = 0;
  Bytes pending_answer_;
  int pending_keepalives_ = 0;
};

}  // namespace

SoftKey::SoftKey(Config c) : config(std::move(c)), aaguid(16) {
  // Gives a0, a1 up to af, a fixed value that tests can compare as text.
  for (std::size_t i = 0; i < aaguid.size(); ++i) aaguid[i] = static_cast<std::uint8_t>(0xA0 + i);
}
SoftKey::~SoftKey() = default;

// A keyboard is listed first even when the key is unplugged, so a caller has to choose by usage
// page and not by position.
std::vector<kor::ctap2::HidDeviceInfo> SoftKey::enumerate() {
  std::vector<kor::ctap2::HidDeviceInfo> out;
  kor::ctap2::HidDeviceInfo kbd;
  kbd.path = "/dev/hidraw0";
  kbd.vendor_id = 0x046d;
  kbd.product_id = 0xc31c;
  kbd.usage_page = 1;
  kbd.usage = 6;
  out.push_back(kbd);
  if (!config.plugged_in) return out;
  kor::ctap2::HidDeviceInfo fido;
  fido.path = "/dev/hidraw1";
  fido.vendor_id = 0x1050;
  fido.product_id = 0x0407;
  fido.manufacturer = "Soft";
  fido.product = "Key";
  // Usage page 0xF1D0 with usage 1 marks the FIDO interface.
  fido.usage_page = 0xF1D0;
  fido.usage = 1;
  fido.interface_number = 1;
  out.push_back(fido);
  return out;
}

// Opening the keyboard's path throws, which exposes a caller that picked the wrong interface. The
// link keeps a reference to this object, so the SoftKey must outlive it.
std::unique_ptr<kor::ctap2::HidLink> SoftKey::open(const kor::ctap2::HidDeviceInfo& info) {
  if (info.path != "/dev/hidraw1") throw std::runtime_error("opening the security key: wrong device");
  return std::make_unique<SoftLink>(*this);
}

// Runs one command: the first byte selects it, the rest is its CBOR map. The mutex is held
// throughout, so the methods called from here must not lock it again.
Bytes SoftKey::handle(const Bytes& msg, bool* needs_touch) {
  std::lock_guard<std::mutex> lk(m);
  *needs_touch = false;
  if (msg.empty()) return status_only(0x01);
  // A command byte alone gets an empty map, so the lookups below still work.
  Value req = msg.size() > 1 ? kor::cbor::decode(msg.data() + 1, msg.size() - 1) : Value::map();
  int sub = 0;
  if (msg[0] == 0x06 && req.get(2) && req.get(2)->as_i64()) sub = static_cast<int>(*req.get(2)->as_i64());
  // Logged before the command runs, so refused commands appear as well. A PIN request is stored
  // with its sub-command, for example 0x06 with 9; the others have 0.
  commands.emplace_back(msg[0], sub);
  requests.push_back(req);
  switch (msg[0]) {
    case 0x04: return get_info();
    case 0x06: return client_pin(req);
    case 0x01: {
      // A longer answer means success. An error is a single byte and is delivered without
      // keepalives.
      Bytes a = make_credential(req);
      *needs_touch = a.size() > 1;
      return a;
    }
    case 0x02: {
      // An assertion with "up" set to false needs no touch, so its answer comes at once.
      const Value* opts = req.get(5);
      const Value* up = opts ? opts->get("up") : nullptr;
      Bytes a = get_assertion(req);
      *needs_touch = a.size() > 1 && !(up && up->is_bool() && !up->as_bool());
      return a;
    }
    default: return status_only(0x01);
  }
}

Bytes SoftKey::get_info() {
  Value info = Value::map();
  Value::Array versions;
  for (auto& v : config.versions) versions.emplace_back(v);
  info.add(1, Value(versions));
  Value::Array ext;
  if (config.hmac_secret) ext.emplace_back("hmac-secret");
  info.add(2, Value(ext));
  info.add(3, aaguid);
  Value opts = Value::map();
  opts.add("rk", false);
  opts.add("up", true);
  if (config.builtin_uv) opts.add("uv", true);
  // Three states: missing when PINs are not supported, false while none is set, true once there is
  // one.
  if (config.client_pin_supported) opts.add("clientPin", config.pin.has_value());
  opts.add("pinUvAuthToken", config.pin_uv_auth_token);
  info.add(4, opts);
  Value::Array protos;
  for (auto p : config.protocols) protos.emplace_back(std::uint64_t{p});
  info.add(6, Value(protos));
  info.add(13, std::uint64_t{config.min_pin_length});
  info.add(14, std::uint64_t{0x50a02});
  return ok_with(info);
}

Bytes SoftKey::client_pin(const Value& req) {
  const Value* pv = req.get(1);
  int protocol = pv && pv->as_i64() ? static_cast<int>(*pv->as_i64()) : 0;
  int sub = static_cast<int>(req.get(2)->as_i64().value_or(0));
  // Sub-command 1 only reports the retries and needs no protocol; the others are refused unless it
  // is 1 or 2.
  if (sub != 1 && protocol != 1 && protocol != 2) return status_only(0x02);
  // Needs the platform's key in the request and an earlier sub-command 2. The agreement key stays
  // in use until the next sub-command 2 replaces it.
  auto shared = [&]() -> std::optional<Bytes> {
    const Value* k = req.get(3);
    if (!k || !ka_) return std::nullopt;
    return ka_->secret(protocol, *k);
  };
  // A new token replaces the last one together with its permissions and RP ID, so a MAC made with
  // the old token fails from then on. The encrypted token takes 32 bytes in protocol 1 and 48 in
  // protocol 2.
  auto issue_token = [&](std::uint64_t perms, std::optional<std::string> rp, const Bytes& secret) {
    token_ = rand_bytes(32);
    token_perms_ = perms;
    token_rp_ = std::move(rp);
    Value ans = Value::map();
    ans.add(2, encrypt(protocol, secret, token_));
    return ok_with(ans);
  };
  switch (sub) {
    case 1: {
      Value ans = Value::map();
      if (config.report_retries) ans.add(3, std::uint64_t{config.retries});
      return ok_with(ans);
    }
    case 2: {
      ka_ = std::make_unique<Agreement>();
      ka_->key = gen_p256();
      Value ans = Value::map();
      ans.add(1, cose_of(pub_point(ka_->key), -25));
      return ok_with(ans);
    }
    case 3: {
      if (config.pin) return status_only(0x30);  // not allowed: a PIN is set
      auto s = shared();
      if (!s) return status_only(0x02);
      const Value* enc = req.get(5);
      const Value* param = req.get(4);
      // The MAC covers the encrypted PIN, so it is checked before anything is decrypted.
      if (!enc || !param || !verify_mac(protocol, *s, enc->as_bytes(), param->as_bytes())) return status_only(0x33);
      Bytes padded = decrypt(protocol, *s, enc->as_bytes());
      // The PIN arrives filled up with zeros to 64 bytes to hide its length; strnlen finds the end
      // again. The minimum is then compared in bytes.
      if (padded.size() != 64) return status_only(0x37);
      std::string pin(reinterpret_cast<const char*>(padded.data()), strnlen(reinterpret_cast<const char*>(padded.data()), 64));
      if (pin.size() < config.min_pin_length) return status_only(0x37);
      config.pin = pin;
      config.retries = 8;
      return status_only(0x00);
    }
    // Both check the PIN hash in the same way. Sub-command 5 grants permissions 3, that is 1 for
    // creating plus 2 for signing in, with no RP ID; sub-command 9 takes both from the request.
    case 5:
    case 9: {
      if (!config.pin) return status_only(0x35);
      // Tested before the PIN is looked at, so once the count is 0 even the right PIN is refused.
      if (config.retries == 0) return status_only(0x32);
      auto s = shared();
      if (!s) return status_only(0x02);
      const Value* enc = req.get(6);
      if (!enc) return status_only(0x02);
      Bytes hash = decrypt(protocol, *s, enc->as_bytes());
      Bytes want = sha256(Bytes(config.pin->begin(), config.pin->end()));
      // The platform sends only the first 16 bytes of the PIN's SHA-256.
      want.resize(16);
      if (hash != want) {
        // With 2 attempts left, a wrong PIN gives 1 and status 0x31; the next one gives 0 and
        // 0x32. A correct PIN sets the count back to 8.
        --config.retries;
        return status_only(config.retries == 0 ? 0x32 : 0x31);
      }
      config.retries = 8;
      std::uint64_t perms = 3;
      std::optional<std::string> rp;
      if (sub == 9) {
        perms = req.get(9) ? req.get(9)->raw() : 0;
        if (req.get(10)) rp = req.get(10)->as_text();
      }
      return issue_token(perms, rp, *s);
    }
    case 6: {
      if (!config.builtin_uv) return status_only(0x01);
      std::uint8_t r = 0;
      // The configured results are used up one per call. Zero or an empty queue means that the
      // user was verified; another value is returned as the status.
      if (!config.uv_results.empty()) {
        r = config.uv_results.front();
        config.uv_results.pop_front();
      }
      if (r) return status_only(r);
      auto s = shared();
      if (!s) return status_only(0x02);
      std::optional<std::string> rp;
      if (req.get(10)) rp = req.get(10)->as_text();
      return issue_token(req.get(9) ? req.get(9)->raw() : 0, rp, *s);
    }
    default: return status_only(0x3E);
  }
}

// Has three outcomes: no parameter gives false and leaves the status alone, a bad one gives false
// with 0x33, a good one gives true. The caller must start with status 0 and test it before using
// the result.
bool SoftKey::check_token(const Value& req, int k_param, int k_proto, const Bytes& cdh, std::uint64_t perm,
                          std::uint8_t* status) {
  const Value* param = req.get(k_param);
  const Value* proto = req.get(k_proto);
  if (!param) return false;
  if (token_.empty() || !proto || !param->is_bytes()) {
    *status = 0x33;
    return false;
  }
  int p = static_cast<int>(proto->as_i64().value_or(0));
  // perm is one bit, 1 for make_credential and 2 for get_assertion. A genuine token without that
  // bit is refused like a wrong MAC.
  if (!verify_mac(p, token_, cdh, param->as_bytes()) || !(token_perms_ & perm)) {
    *status = 0x33;
    return false;
  }
  return true;
}

Bytes SoftKey::make_credential(const Value& req) {
  const Value* cdh_v = req.get(1);
  const Value* rp = req.get(2);
  const Value* user = req.get(3);
  const Value* params = req.get(4);
  if (!cdh_v || !rp || !user || !params) return status_only(0x14);
  Bytes cdh = cdh_v->as_bytes();
  std::string rp_id = rp->get("id")->as_text();
  if (token_rp_ && *token_rp_ != rp_id) return status_only(0x33);
  bool es256 = false;
  // -7 is ES256, the only algorithm this key signs with, so the platform has to offer it.
  for (auto& p : params->as_array())
    if (p.get("alg") && p.get("alg")->as_i64() == -7) es256 = true;
  if (!es256) return status_only(0x26);
  // An excluded id counts only if this key holds it for the same RP ID; the request then ends
  // before a new credential is made.
  if (const Value* ex = req.get(5))
    for (auto& e : ex->as_array())
      if (auto it = credentials.find(e.get("id")->as_bytes()); it != credentials.end() && it->second.rp_id == rp_id)
        return status_only(0x19);
  std::uint8_t st = 0;
  bool uv = check_token(req, 8, 9, cdh, 1, &st);
  // Without this return a bad token would look like no token, and the request could go on to
  // built-in verification.
  if (st) return status_only(st);
  const Value* opts = req.get(7);
  if (!uv && opts && opts->get("uv") && opts->get("uv")->as_bool()) {
    if (!config.builtin_uv) return status_only(0x2C);
    uv = true;
  }
  // Once a PIN is set, a registration without user verification is refused, which makes the
  // platform fetch a token first.
  if (!uv && config.pin) return status_only(0x36);
  bool hs = false;
  if (const Value* ext = req.get(6); ext && config.hmac_secret)
    if (const Value* h = ext->get("hmac-secret"); h && h->is_bool() && h->as_bool()) hs = true;

  Credential c;
  c.id = rand_bytes(48);
  c.rp_id = rp_id;
  c.user_id = user->get("id")->as_bytes();
  // Secret input of the hmac-secret extension. It is made for every credential, whether or not the
  // extension was asked for.
  c.cred_random = rand_bytes(32);
  EVP_PKEY* k = gen_p256();
  c.public_point = pub_point(k);
  // The first i2d call only measures, the second writes. The second moves the pointer it is given,
  // hence the copy w.
  int len = i2d_PrivateKey(k, nullptr);
  c.private_der.resize(static_cast<std::size_t>(len));
  unsigned char* w = c.private_der.data();
  i2d_PrivateKey(k, &w);
  EVP_PKEY_free(k);

  // Authenticator data has a fixed order: RP ID hash (32), flags (1), counter (4), AAGUID (16), id
  // length (2), id (48), COSE key, extensions. The COSE key thus starts at byte 103.
  Bytes ad = sha256(Bytes(rp_id.begin(), rp_id.end()));
  // 0x01 is user present, 0x04 user verified, 0x40 credential data included, 0x80 extensions
  // included. With verification and hmac-secret the byte is 0xC5.
  ad.push_back(static_cast<std::uint8_t>(0x01 | (uv ? 0x04 : 0) | 0x40 | (hs ? 0x80 : 0)));
  // One counter serves all credentials and is advanced before use.
  put_u32(ad, ++counter);
  ad.insert(ad.end(), aaguid.begin(), aaguid.end());
  ad.push_back(static_cast<std::uint8_t>(c.id.size() >> 8));
  ad.push_back(static_cast<std::uint8_t>(c.id.size()));
  ad.insert(ad.end(), c.id.begin(), c.id.end());
  Bytes cose = kor::cbor::encode(cose_of(c.public_point, -7));
  ad.insert(ad.end(), cose.begin(), cose.end());
  if (hs) {
    Value ext = Value::map();
    ext.add("hmac-secret", true);
    Bytes e = kor::cbor::encode(ext);
    ad.insert(ad.end(), e.begin(), e.end());
  }
  // The signature covers the authenticator data followed by the client data hash. The hash itself
  // is not sent back, since the platform already has it.
  Bytes signed_data = ad;
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  Value stmt = Value::map();
  stmt.add("alg", -7);
  // Signed with the new credential's own key, so the statement carries no certificate.
  stmt.add("sig", sign(c.private_der, signed_data));
  // Stored only after signing worked; an exception before this point leaves no half-made
  // credential behind.
  credentials[c.id] = c;

  Value ans = Value::map();
  ans.add(1, "packed");
  ans.add(2, ad);
  ans.add(3, stmt);
  return ok_with(ans);
}

Bytes SoftKey::get_assertion(const Value& req) {
  std::string rp_id = req.get(1)->as_text();
  Bytes cdh = req.get(2)->as_bytes();
  // The search does not stop at a match, so the last matching entry of the allow list wins.
  // Without a list nothing is found and the answer is 0x2E.
  const Credential* cred = nullptr;
  if (const Value* allow = req.get(3))
    for (auto& e : allow->as_array())
      if (auto it = credentials.find(e.get("id")->as_bytes()); it != credentials.end() && it->second.rp_id == rp_id)
        cred = &it->second;
  if (!cred) return status_only(0x2E);
  const Value* opts = req.get(5);
  bool up = true;
  if (opts && opts->get("up") && opts->get("up")->is_bool()) up = opts->get("up")->as_bool();
  std::uint8_t st = 0;
  bool uv = check_token(req, 6, 7, cdh, 2, &st);
  if (st) return status_only(st);
  if (!uv && opts && opts->get("uv") && opts->get("uv")->as_bool()) {
    if (!config.builtin_uv) return status_only(0x2C);
    uv = true;
  }
  if (uv && token_rp_ && *token_rp_ != rp_id) return status_only(0x33);

  std::optional<Bytes> hs_out;
  // With "up" false the extension is ignored, and the answer simply lacks its output.
  if (const Value* ext = req.get(4); ext && config.hmac_secret && up) {
    if (const Value* h = ext->get("hmac-secret")) {
      int protocol = h->get(4) ? static_cast<int>(h->get(4)->as_i64().value_or(1)) : 1;
      if (!ka_) return status_only(0x02);
      // Uses the agreement key from the last sub-command 2 and the platform key sent inside the
      // extension, not the PIN token.
      auto s = ka_->secret(protocol, *h->get(1));
      if (!s) return status_only(0x02);
      const Bytes& salt_enc = h->get(2)->as_bytes();
      if (!verify_mac(protocol, *s, salt_enc, h->get(3)->as_bytes())) return status_only(0x33);
      Bytes salt = decrypt(protocol, *s, salt_enc);
      if (salt.size() != 32 && salt.size() != 64) return status_only(0x02);
      // Each 32-byte salt yields 32 bytes of output, joined in the order of the salts. Two salts
      // give 64 bytes, which protocol 2 encrypts to 80.
      Bytes out = hmac(cred->cred_random, Bytes(salt.begin(), salt.begin() + 32));
      if (salt.size() == 64) {
        Bytes o2 = hmac(cred->cred_random, Bytes(salt.begin() + 32, salt.end()));
        out.insert(out.end(), o2.begin(), o2.end());
      }
      hs_out = encrypt(protocol, *s, out);
    }
  }

  Bytes ad = sha256(Bytes(rp_id.begin(), rp_id.end()));
  // 0x40 is absent because an assertion carries no credential data. Touched and verified without
  // an extension gives 0x05.
  ad.push_back(static_cast<std::uint8_t>((up ? 0x01 : 0) | (uv ? 0x04 : 0) | (hs_out ? 0x80 : 0)));
  put_u32(ad, ++counter);
  if (hs_out) {
    Value ext = Value::map();
    // Here the extension output is the encrypted bytes, whereas a registration only confirms with
    // true.
    ext.add("hmac-secret", *hs_out);
    Bytes e = kor::cbor::encode(ext);
    ad.insert(ad.end(), e.begin(), e.end());
  }
  Bytes signed_data = ad;
  signed_data.insert(signed_data.end(), cdh.begin(), cdh.end());
  Value ans = Value::map();
  Value c = Value::map();
  c.add("id", cred->id);
  c.add("type", "public-key");
  ans.add(1, c);
  ans.add(2, ad);
  ans.add(3, sign(cred->private_der, signed_data));
  Value u = Value::map();
  u.add("id", cred->user_id);
  ans.add(4, u);
  return ok_with(ans);
}

// Computes the unencrypted extension output for one salt, so a test can compare it with what the
// client decrypted. It takes the mutex itself and throws for an unknown credential id.
Bytes SoftKey::expected_prf(const Bytes& cred_id, const Bytes& salt) {
  std::lock_guard<std::mutex> lk(m);
  return hmac(credentials.at(cred_id).cred_random, salt);
}

}  // namespace softkey
