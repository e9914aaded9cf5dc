/*
 * Runs WebAuthn registration and sign-in against a CTAP2 security key. Each ceremony checks its
 * options, waits in connect for a key, obtains a token through a fingerprint or PIN in
 * pin_uv_token, sends the final request and turns the CBOR answer into WebAuthn JSON. Exchanges go
 * through command, which yields a CBOR value or the key's status byte, and finish wraps the whole
 * ceremony so that the transport is closed off and the prompt told on success and failure alike.
 * Request maps are filled in ascending key order, because the encoder keeps the order of
 * insertion.
 */
#include "ctap2/ctap2.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include "util/base64.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::ctap2 {

namespace {

std::string hex2(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02x", b);
  return buf;
}

Bytes sha256(const std::uint8_t* p, std::size_t n) {
  Bytes out(32);
  SHA256(p, n, out.data());
  return out;
}

std::string b64(const Bytes& b) { return base64::encode_url(b); }

// The answer of a command that must not fail with a status.
const cbor::Value* status_of(const Answer& a, std::uint8_t* status) {
  // Writes *status only when the key refused. The pointer returned otherwise leads into the
  // Answer, which must outlive it.
  if (const auto* s = std::get_if<std::uint8_t>(&a)) {
    *status = *s;
    return nullptr;
  }
  return &std::get<cbor::Value>(a);
}

// Counts a PIN's characters rather than its bytes; text that is not valid UTF-8 is counted by
// bytes instead.
std::size_t utf8_chars(const SecretString& s) {
  std::string_view v(s.data(), s.size());
  if (!utf8::valid(v)) return s.size();
  return utf8::length(v);
}

// Asks the key for its public key and derives a shared secret from it. Callers fetch a new
// agreement for each token request and must keep it until the answer has been decrypted. kind is
// what the user sees if the key wants a touch meanwhile.
pin::PinKeyAgreement get_key_agreement(CtapChannel& ch, int protocol, Deadline deadline, KeyInteraction& prompt,
                                       KeyStatus kind) {
  cbor::Value req = cbor::Value::map();
  req.add(1, protocol);
  req.add(2, 2);
  Answer a = command(ch, kClientPin, req, deadline, prompt, kind);
  std::uint8_t st = 0;
  const cbor::Value* v = status_of(a, &st);
  if (!v) throw key_error("key_error", "getKeyAgreement refused (0x" + hex2(st) + ")");
  const cbor::Value* key = v->get(1);
  if (!key) throw Error("getKeyAgreement: no key");
  return pin::key_agreement(protocol, *key);
}

// The agreement must be the one whose platform key went into the request, or the token cannot be
// decrypted. Lengths other than 16 and 32 bytes are refused. The protocol travels with the token,
// since the later request must be authenticated under the same one.
pin::PinUvToken read_token(const cbor::Value& answer, const pin::PinKeyAgreement& agreement) {
  const cbor::Value* enc = answer.get(2);
  if (!enc || !enc->is_bytes()) throw Error("no pinUvAuthToken in the answer");
  SecretBytes token = pin::decrypt(agreement, enc->as_bytes());
  if (token.size() != 16 && token.size() != 32) throw Error("pinUvAuthToken of " + std::to_string(token.size()) + " bytes");
  return pin::PinUvToken{std::move(token), agreement.protocol};
}

// Gives null alike for a non-object, a missing member and a member that is not text. The pointer
// leads into j, so j must outlive it.
const std::string* text_at(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string text_or_empty(const nlohmann::json& j, const char* key) {
  const std::string* s = text_at(j, key);
  return s ? *s : std::string();
}

// Answers a shared null value instead of failing, so lookups can be chained: the name of a missing
// user is simply absent. The static keeps the returned reference valid.
const nlohmann::json& member(const nlohmann::json& j, const char* key) {
  static const nlohmann::json null_value;
  if (!j.is_object()) return null_value;
  auto it = j.find(key);
  return it == j.end() ? null_value : *it;
}

}  // namespace

// Sends the command byte followed by the CBOR parameters, if there are any. The answer starts with
// a status byte: 0 yields the decoded value, other codes come back as the byte for the caller to
// judge, except cancellation, which throws. A caller must therefore look at which alternative it
// holds before using it.
Answer command(CtapChannel& channel, std::uint8_t cmd, const std::optional<cbor::Value>& params, Deadline deadline,
               KeyInteraction& prompt, KeyStatus kind) {
  Bytes msg{cmd};
  if (params) {
    Bytes enc;
    try {
      enc = cbor::encode(*params);
    } catch (const Error& e) {
      throw Error("CBOR", e);
    }
    msg.insert(msg.end(), enc.begin(), enc.end());
  }
  // Made anew for each command, so the touch prompt can appear once per request.
  KeepalivePrompt sink(prompt, kind);
  Bytes answer = channel.transact(msg, deadline, &sink);
  if (answer.empty()) throw Error("empty answer from the security key");
  if (answer[0] != 0) {
    if (answer[0] == 0x2D) throw key_error("key_cancelled", "cancelled");
    return answer[0];
  }
  // Success without a body, as after setting a PIN, becomes an empty map; the decoder would reject
  // the missing data.
  if (answer.size() == 1) return cbor::Value::map();
  try {
    return cbor::decode(answer.data() + 1, answer.size() - 1);
  } catch (const Error& e) {
    throw Error("CBOR answer", e);
  }
}

// Picks the error code that the rest of the program acts on and keeps the raw status in the
// detail: 0x32 with context "PIN" gives key_pin_blocked and "PIN: CTAP2 error 0x32". Unlisted
// codes stay key_error.
Error status_error(std::uint8_t status, const std::string& context) {
  std::string detail = context + ": CTAP2 error 0x" + hex2(status);
  const char* code = "key_error";
  switch (status) {
    case 0x26: code = "key_not_fido2"; break;
    case 0x27:
    case 0x2F: code = "key_not_touched"; break;
    case 0x2D: code = "key_cancelled"; break;
    case 0x32: code = "key_pin_blocked"; break;
    case 0x34: code = "key_pin_auth_blocked"; break;
    case 0x37: code = "key_pin_policy"; break;
    case 0x3C: code = "key_uv_blocked"; break;
    default: break;
  }
  return key_error(code, detail);
}

// A key repeats its keepalives while it waits, so the prompt is shown for the first one with
// status 2 and then held back.
void KeepalivePrompt::keepalive(std::uint8_t status) {
  if (status == 2 && !shown_) {
    prompt_.status(kind_);
    shown_ = true;
  }
}

// Reads the getInfo answer leniently: an entry that is missing or of the wrong kind is skipped and
// the field keeps its default. Only a getInfo refusal or a lack of FIDO2 versions, both judged in
// connect, stops the ceremony.
AuthenticatorInfo AuthenticatorInfo::parse(const cbor::Value& answer) {
  AuthenticatorInfo info;
  auto texts = [&](std::int64_t key, std::vector<std::string>& out) {
    const cbor::Value* v = answer.get(key);
    if (!v || !v->is_array()) return;
    for (const auto& e : v->as_array())
      if (e.is_text()) out.push_back(e.as_text());
  };
  texts(1, info.versions);
  texts(2, info.extensions);
  if (const auto* v = answer.get(3); v && v->is_bytes()) info.aaguid = v->as_bytes();
  if (const auto* v = answer.get(4); v && v->is_map())
    for (const auto& [k, e] : v->as_map())
      if (k.is_text() && e.is_bool()) info.options.emplace_back(k.as_text(), e.as_bool());
  if (const auto* v = answer.get(6); v && v->is_array())
    for (const auto& e : v->as_array())
      if (e.is_uint()) info.pin_uv_auth_protocols.push_back(e.raw());
  // A reported minimum can only raise the PIN length above 4; a smaller one is ignored.
  if (const auto* v = answer.get(13); v && v->is_uint() && v->raw() > 4) info.min_pin_length = v->raw();
  if (const auto* v = answer.get(14); v && v->is_uint()) info.firmware_version = v->raw();
  return info;
}

// Joins names as ["a", "b"] for log lines and error details. Quotes inside a name are not escaped,
// so the result is not meant to be parsed.
std::string quoted_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items.size(); ++i) s += (i ? ", \"" : "\"") + items[i] + "\"";
  return s + "]";
}

// One line for the log, with options in the order the key listed them and the firmware in hex:
// 328966 prints as 0x50506.
std::string AuthenticatorInfo::describe() const {
  std::string opts;
  for (const auto& [name, on] : options) opts += (opts.empty() ? "" : " ") + name + (on ? "=true" : "=false");
  std::string protos = "[";
  for (std::size_t i = 0; i < pin_uv_auth_protocols.size(); ++i)
    protos += (i ? ", " : "") + std::to_string(pin_uv_auth_protocols[i]);
  protos += "]";
  std::string s = "versions " + quoted_list(versions) + ", AAGUID " + hex_encode(aaguid) + ", options [" + opts +
                  "], PIN/UV protocols " + protos + ", minimum PIN " + std::to_string(min_pin_length);
  if (firmware_version) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(*firmware_version));
    s += ", firmware 0x" + std::string(buf);
  }
  return s;
}

// Keeps three cases apart that pin_uv_token depends on: for clientPin, absent means the key cannot
// take a PIN, false that none is set yet, and true that one is set.
std::optional<bool> AuthenticatorInfo::option(const std::string& name) const {
  for (const auto& [n, v] : options)
    if (n == name) return v;
  return std::nullopt;
}

bool AuthenticatorInfo::has_extension(const std::string& name) const {
  for (const auto& e : extensions)
    if (e == name) return true;
  return false;
}

// Prefers protocol 2. A key that lists none is taken to speak protocol 1, while one that lists
// only others has nothing in common with this code: {1, 2} gives 2, {} gives 1, {3} gives nothing.
std::optional<int> choose_pin_protocol(const std::vector<std::uint64_t>& protocols) {
  bool has1 = false, has2 = false;
  for (auto p : protocols) {
    has1 = has1 || p == 1;
    has2 = has2 || p == 2;
  }
  if (has2) return 2;
  if (has1 || protocols.empty()) return 1;
  return std::nullopt;
}

// Without a token the key is asked to verify the user itself through the "uv" option. With one, a
// MAC over the client data hash proves the verification, and "uv" is left out. The entry numbers
// differ between the two commands, so callers pass them in; they must be ascending and above those
// already in the request.
void add_user_verification(cbor::Value& request, const std::optional<pin::PinUvToken>& token,
                           const Bytes& client_data_hash, int k_opt, int k_param, int k_proto, bool ask_presence) {
  if (!token) {
    cbor::Value opts = cbor::Value::map();
    if (ask_presence) opts.add("up", true);
    opts.add("uv", true);
    request.add(k_opt, std::move(opts));
    return;
  }
  if (ask_presence) {
    cbor::Value opts = cbor::Value::map();
    opts.add("up", true);
    request.add(k_opt, std::move(opts));
  }
  request.add(k_param, pin::authenticate(token->protocol, token->token, client_data_hash));
  request.add(k_proto, token->protocol);
}

// Missing, negative or non-integer timeouts give 120 s; others are held between 30 and 300 s, so
// 5000 becomes 30000 and 600000 becomes 300000.
std::chrono::milliseconds timeout_of(const nlohmann::json& options) {
  const nlohmann::json& t = member(options, "timeout");
  std::int64_t ms = 120000;
  if (t.is_number_unsigned()) {
    // Clamped while still unsigned, so a value above the int64 range cannot turn negative in the
    // cast.
    ms = static_cast<std::int64_t>(std::clamp<std::uint64_t>(t.get<std::uint64_t>(), 30000, 300000));
  } else if (t.is_number_integer() && t.get<std::int64_t>() >= 0) {
    ms = std::clamp<std::int64_t>(t.get<std::int64_t>(), 30000, 300000);
  }
  return std::chrono::milliseconds(ms);
}

Deadline deadline(const nlohmann::json& options) { return Clock::now() + timeout_of(options); }

// Turns a WebAuthn credential list into the key's form. Entries without a text id are dropped, and
// anything but an array gives an empty list. "id" goes in before "type", as the canonical order
// puts shorter keys first.
std::vector<cbor::Value> credential_list(const nlohmann::json& value) {
  std::vector<cbor::Value> out;
  if (!value.is_array()) return out;
  for (const auto& e : value) {
    const std::string* id = text_at(e, "id");
    if (!id) continue;
    cbor::Value m = cbor::Value::map();
    m.add("id", util::base64url_decode(*id));
    m.add("type", "public-key");
    out.push_back(std::move(m));
  }
  return out;
}

// Polls for a key every 300 ms until one opens, the user cancels or the deadline passes. A key
// that opens but does not speak FIDO2 ends the ceremony at once instead of waiting for another.
Ctap2Authenticator::Connected Ctap2Authenticator::connect(Deadline deadline) {
  bool told = false;
  for (;;) {
    std::unique_ptr<CtapChannel> ch = transport_->open_channel();
    if (ch) {
      prompt_->status(KeyStatus::working);
      Answer a = command(*ch, kGetInfo, std::nullopt, deadline, *prompt_, KeyStatus::touch);
      std::uint8_t st = 0;
      const cbor::Value* v = status_of(a, &st);
      if (!v) throw key_error("key_not_fido2", "getInfo refused (0x" + hex2(st) + ")");
      AuthenticatorInfo info = AuthenticatorInfo::parse(*v);
      prompt_->log("security key: " + info.describe());
      // Matches the prefix, so FIDO_2_0 and FIDO_2_1 both pass while U2F_V2 does not.
      for (const auto& ver : info.versions)
        if (ver.size() >= 6 && ver.compare(0, 6, "FIDO_2") == 0) return Connected{std::move(info), std::move(ch)};
      throw key_error("key_not_fido2", "this key only speaks " + quoted_list(info.versions));
    }
    // The request to insert a key is shown once, not on each round.
    if (!told) {
      prompt_->status(KeyStatus::insert);
      told = true;
    }
    if (prompt_->is_cancelled()) throw key_error("key_cancelled", "cancelled while waiting for the security key");
    if (Clock::now() >= deadline) throw key_error("key_not_found", "no security key was plugged in");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

// Gets the token that authorizes the coming request. It tries the fingerprint first when the key
// has one set up, then falls back to the PIN, letting the user choose a first PIN if allow_new_pin
// permits. An empty result is no failure: it means the key verifies the user during the request
// itself, and add_user_verification then asks for that.
std::optional<pin::PinUvToken> Ctap2Authenticator::pin_uv_token(const AuthenticatorInfo& info, CtapChannel& ch,
                                                               std::uint64_t permissions, const std::string& rp_id,
                                                               bool allow_new_pin, Deadline deadline) {
  KeyInteraction& prompt = *prompt_;
  std::optional<int> protocol = choose_pin_protocol(info.pin_uv_auth_protocols);
  std::optional<bool> uv = info.option("uv");
  std::optional<bool> token_opt = info.option("pinUvAuthToken");
  std::optional<bool> client_pin = info.option("clientPin");
  bool fingerprint_blocked = false;

  if (uv == true) {
    if (token_opt != true) return std::nullopt;
    if (!protocol) throw key_error("key_no_uv", "no common PIN/UV protocol");
    // Up to three tries. Status 0x3F asks for another finger touch after the first two and gives
    // up on the third; 0x3C marks the fingerprint as blocked at once; 0x35 moves on to the PIN
    // without that mark. Other codes end the ceremony.
    for (int attempt = 1; attempt <= 3; ++attempt) {
      KeyStatus kind = attempt == 1 ? KeyStatus::fingerprint : KeyStatus::fingerprint_retry;
      prompt.status(kind);
      pin::PinKeyAgreement ag = get_key_agreement(ch, *protocol, deadline, prompt, kind);
      cbor::Value req = cbor::Value::map();
      req.add(1, *protocol);
      req.add(2, 6);
      req.add(3, ag.platform_key);
      req.add(9, std::uint64_t{permissions});
      req.add(10, rp_id);
      Answer a = command(ch, kClientPin, req, deadline, prompt, kind);
      std::uint8_t st = 0;
      if (const cbor::Value* v = status_of(a, &st)) return read_token(*v, ag);
      if (st == 0x3F) {
        fingerprint_blocked = attempt == 3;
        if (attempt < 3) continue;
        break;
      }
      if (st == 0x3C) {
        fingerprint_blocked = true;
        break;
      }
      if (st == 0x35) break;
      throw status_error(st, "fingerprint");
    }
    prompt.log("security key: fingerprint not used, PIN instead");
  }

  // Needed again here, since a key without a set-up fingerprint skips the check above.
  if (!protocol) throw key_error("key_no_uv", "no common PIN/UV protocol");
  if (!client_pin) throw key_error("key_no_uv", "this key cannot verify a PIN or a fingerprint");

  std::optional<SecretString> pin_in_hand;
  // A key without a PIN can be given one while registering. At sign-in it is refused, because
  // setting a PIN there would not make it the registered key.
  if (*client_pin == false) {
    if (!allow_new_pin)
      throw key_error("key_not_registered", "this key has no PIN, so it is not the key registered for this account");
    PinRequest req;
    req.min_length = info.min_pin_length;
    req.new_pin = true;
    std::optional<SecretString> chosen = prompt.pin(req);
    if (!chosen) throw key_error("key_cancelled", "PIN not chosen");
    // The lower limit counts characters and the upper one bytes: 32 two-byte letters make 64 bytes
    // and are refused.
    if (utf8_chars(*chosen) < info.min_pin_length || chosen->size() > 63)
      throw key_error("key_pin_policy", "the PIN must have " + std::to_string(info.min_pin_length) + " to 63 characters");
    prompt.status(KeyStatus::working);
    // The new PIN travels zero-padded to 64 bytes, which hides its length. The limit of 63 above
    // keeps the copy within the buffer and leaves at least one zero to mark the end.
    SecretBytes padded(64, 0);
    std::copy(chosen->begin(), chosen->end(), padded.begin());
    pin::PinKeyAgreement ag = get_key_agreement(ch, *protocol, deadline, prompt, KeyStatus::touch);
    Bytes new_pin_enc = pin::encrypt(ag, padded.data(), padded.size());
    // The MAC covers the encrypted PIN, so it must be computed after the encryption and before the
    // move into the request.
    Bytes param = pin::authenticate(*protocol, ag.shared_secret, new_pin_enc);
    cbor::Value set = cbor::Value::map();
    set.add(1, *protocol);
    set.add(2, 3);
    set.add(3, ag.platform_key);
    set.add(4, std::move(param));
    set.add(5, std::move(new_pin_enc));
    Answer a = command(ch, kClientPin, set, deadline, prompt, KeyStatus::touch);
    std::uint8_t st = 0;
    if (!status_of(a, &st)) {
      if (st == 0x37) throw key_error("key_pin_policy", "the key refused this PIN (too short or too simple)");
      throw status_error(st, "setting the PIN");
    }
    prompt.log("security key: PIN set");
    // Kept for the loop below, so the user need not type the PIN just chosen a second time.
    pin_in_hand = std::move(chosen);
  }

  // Subcommand 9 ties the token to permissions and an RP id; keys without pinUvAuthToken get 5,
  // which takes neither.
  const int sub = token_opt == true ? 9 : 5;
  bool wrong = false;
  // Each round ends with a token, an error or another question to the user. There is no limit on
  // rounds here: the key counts wrong PINs itself and the loop stops once it reports none left or
  // answers with another status.
  for (;;) {
    if (!pin_in_hand) {
      std::optional<std::uint32_t> retries;
      try {
        cbor::Value rq = cbor::Value::map();
        rq.add(1, *protocol);
        rq.add(2, 1);
        Answer a = command(ch, kClientPin, rq, deadline, prompt, KeyStatus::working);
        if (const auto* v = std::get_if<cbor::Value>(&a))
          if (const auto* r = v->get(3); r && r->is_uint() && r->raw() <= 0xFFFFFFFFu)
            retries = static_cast<std::uint32_t>(r->raw());
      } catch (const std::exception&) {
        // The count is only shown to the user; the flow goes on without it.
      }
      if (retries && *retries == 0) throw key_error("key_pin_blocked", "no PIN attempt left");
      PinRequest req;
      req.retries = retries;
      req.min_length = info.min_pin_length;
      req.wrong = wrong;
      req.fingerprint_blocked = fingerprint_blocked;
      std::optional<SecretString> entered = prompt.pin(req);
      if (!entered) throw key_error("key_cancelled", "PIN not entered");
      // A PIN of impossible length is asked for again without being sent, so it costs none of the
      // key's attempts.
      if (utf8_chars(*entered) < 4 || entered->size() > 63) {
        wrong = true;
        continue;
      }
      pin_in_hand = std::move(entered);
    }
    prompt.status(KeyStatus::working);
    // The key receives only the first 16 bytes of the PIN's SHA-256, encrypted under a fresh
    // agreement, and not the PIN.
    SecretBytes pin_hash(32);
    SHA256(reinterpret_cast<const unsigned char*>(pin_in_hand->data()), pin_in_hand->size(), pin_hash.data());
    pin_hash.resize(16);
    pin::PinKeyAgreement ag = get_key_agreement(ch, *protocol, deadline, prompt, KeyStatus::touch);
    cbor::Value req = cbor::Value::map();
    req.add(1, *protocol);
    req.add(2, sub);
    req.add(3, ag.platform_key);
    req.add(6, pin::encrypt(ag, pin_hash.data(), pin_hash.size()));
    if (sub == 9) {
      req.add(9, std::uint64_t{permissions});
      req.add(10, rp_id);
    }
    Answer a = command(ch, kClientPin, req, deadline, prompt, KeyStatus::touch);
    std::uint8_t st = 0;
    if (const cbor::Value* v = status_of(a, &st)) return read_token(*v, ag);
    // A wrong PIN must be dropped here, or the next round would send it again and use up another
    // attempt.
    if (st == 0x31) {
      wrong = true;
      pin_in_hand.reset();
      continue;
    }
    throw status_error(st, "PIN");
  }
}

// Runs a ceremony and then closes off the transport and reports done, whether it succeeded or
// threw. The ceremony's channel is a local of the body, so it is already destroyed when the
// transport finishes. Errors are logged and rethrown unchanged; Error has its own branch because
// full gives more than what does.
template <class F>
nlohmann::json Ctap2Authenticator::finish(F&& body) {
  try {
    nlohmann::json out = body();
    transport_->finish();
    prompt_->status(KeyStatus::done);
    return out;
  } catch (const Error& e) {
    transport_->finish();
    prompt_->status(KeyStatus::done);
    prompt_->log("security key: failed: " + e.full());
    throw;
  } catch (const std::exception& e) {
    transport_->finish();
    prompt_->status(KeyStatus::done);
    prompt_->log(std::string("security key: failed: ") + e.what());
    throw;
  }
}

nlohmann::json Ctap2Authenticator::make_credential(const nlohmann::json& options) {
  return finish([&] { return do_make_credential(options); });
}

nlohmann::json Ctap2Authenticator::get_assertion(const nlohmann::json& options) {
  return finish([&] { return do_get_assertion(options); });
}

// Registration: checks the options, builds the request parts, obtains a token, has the key create
// a credential and repacks the answer as WebAuthn JSON. The options are checked before connect, so
// bad ones fail before the user is asked for a key.
nlohmann::json Ctap2Authenticator::do_make_credential(const nlohmann::json& options) {
  const nlohmann::json& rp = member(options, "rp");
  const nlohmann::json& user = member(options, "user");
  const std::string* rp_id = text_at(rp, "id");
  if (!rp_id) throw Error("no RP ID");
  const std::string* challenge = text_at(options, "challenge");
  if (!challenge) throw Error("no challenge");
  // Fixed once, so the wait for a key and the later commands share one time limit instead of each
  // starting a new one.
  Deadline dl = deadline(options);
  std::string client_data = authenticator::client_data_json("webauthn.create", *challenge, *rp_id);
  // The key signs over this hash, so the response must return this very client_data string;
  // building the text again with any byte changed would break the check.
  Bytes cdh = sha256(reinterpret_cast<const std::uint8_t*>(client_data.data()), client_data.size());
  const std::string* user_id_text = text_at(user, "id");
  if (!user_id_text) throw Error("no user id");
  Bytes user_id = util::base64url_decode(*user_id_text);

  cbor::Value rp_map = cbor::Value::map();
  rp_map.add("id", *rp_id);
  rp_map.add("name", text_or_empty(rp, "name"));
  // Filled as id, name, displayName: canonical order puts shorter keys first.
  cbor::Value user_map = cbor::Value::map();
  user_map.add("id", user_id);
  user_map.add("name", text_or_empty(user, "name"));
  user_map.add("displayName", text_or_empty(user, "displayName"));

  cbor::Value::Array params;
  const nlohmann::json& pk = member(options, "pubKeyCredParams");
  if (pk.is_array()) {
    for (const auto& e : pk) {
      const std::string* type = text_at(e, "type");
      const nlohmann::json& alg = member(e, "alg");
      if (!type || *type != "public-key") continue;
      // The empty branch accepts negative algorithm numbers such as -7. Unsigned ones pass only up
      // to the int64 limit, so the conversion below cannot overflow; text and fractions are
      // skipped.
      if (alg.is_number_integer() && !alg.is_number_unsigned()) {
      } else if (!(alg.is_number_unsigned() &&
                   alg.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
        continue;
      }
      cbor::Value m = cbor::Value::map();
      m.add("alg", alg.get<std::int64_t>());
      m.add("type", "public-key");
      params.push_back(std::move(m));
    }
  }
  // With no usable entry the request still needs an algorithm, so -7 is offered alone.
  if (params.empty()) {
    cbor::Value m = cbor::Value::map();
    m.add("alg", -7);
    m.add("type", "public-key");
    params.push_back(std::move(m));
  }
  // Lets the key recognize a credential it already holds; it then answers 0x19, reported below as
  // already registered.
  std::vector<cbor::Value> exclude = credential_list(member(options, "excludeCredentials"));

  Connected key = connect(dl);
  std::optional<pin::PinUvToken> token = pin_uv_token(key.info, *key.channel, 1, *rp_id, true, dl);

  // Only the presence of korPrf counts here. The extension is asked for when the key lists it, and
  // registration otherwise goes on without it.
  bool want_prf = options.is_object() && options.contains("korPrf");
  bool hmac_secret = want_prf && key.info.has_extension("hmac-secret");
  cbor::Value req = cbor::Value::map();
  req.add(1, cdh);
  req.add(2, std::move(rp_map));
  req.add(3, std::move(user_map));
  req.add(4, cbor::Value(std::move(params)));
  if (!exclude.empty()) req.add(5, cbor::Value(std::move(exclude)));
  if (hmac_secret) {
    cbor::Value ext = cbor::Value::map();
    ext.add("hmac-secret", true);
    req.add(6, std::move(ext));
  }
  // Presence is not asked for explicitly, since creating a credential requires a touch anyway.
  add_user_verification(req, token, cdh, 7, 8, 9, false);

  prompt_->status(KeyStatus::working);
  Answer a = command(*key.channel, kMakeCredential, req, dl, *prompt_, KeyStatus::touch);
  std::uint8_t st = 0;
  const cbor::Value* v = status_of(a, &st);
  if (!v) {
    if (st == 0x19) throw key_error("key_already_registered", "this security key is already registered for this account");
    throw status_error(st, "makeCredential");
  }
  const cbor::Value* fmt = v->get(1);
  if (!fmt || !fmt->is_text()) throw Error("makeCredential: no fmt");
  const cbor::Value* auth_data_v = v->get(2);
  if (!auth_data_v || !auth_data_v->is_bytes()) throw Error("makeCredential: no authData");
  const Bytes& auth_data = auth_data_v->as_bytes();
  const cbor::Value* att_stmt = v->get(3);
  // The layout is 32 bytes of RP id hash, flags at 32, a 4-byte counter, a 16-byte AAGUID, the id
  // length at 53 and 54, and the id from 55. Flag 0x40 says that the credential part is there. The
  // size check must come first, as the reads after it rely on it.
  if (auth_data.size() < 55 || !(auth_data[32] & 0x40)) throw Error("makeCredential: no attested credential data");
  // Big-endian: the bytes 00 40 mean an id of 64 bytes, so at least 119 bytes of data are
  // required.
  std::size_t id_len = (std::size_t(auth_data[53]) << 8) | auth_data[54];
  if (auth_data.size() < 55 + id_len) throw Error("makeCredential: truncated credential id");
  Bytes cred_id(auth_data.begin() + 55, auth_data.begin() + 55 + static_cast<std::ptrdiff_t>(id_len));
  // Flag 0x04 is the key's statement that it verified the user. Asking for verification is not
  // enough; the answer must confirm it.
  if (!(auth_data[32] & 0x04)) throw key_error("key_no_uv", "the key did not verify the user");

  // The key numbers these entries 1 to 3, while WebAuthn wants them by name. authData goes in byte
  // for byte, as an attestation signature covers it.
  cbor::Value att = cbor::Value::map();
  att.add("fmt", *fmt);
  att.add("attStmt", att_stmt ? *att_stmt : cbor::Value::map());
  att.add("authData", auth_data);
  Bytes att_bytes = cbor::encode(att);

  prompt_->log("security key: credential created (" + fmt->as_text() + " attestation" +
               (hmac_secret ? ", hmac-secret" : "") + ")");

  nlohmann::json out = nlohmann::json::object();
  out["id"] = b64(cred_id);
  out["rawId"] = b64(cred_id);
  out["type"] = "public-key";
  out["response"] = {{"clientDataJSON", b64(Bytes(client_data.begin(), client_data.end()))},
                     {"attestationObject", b64(att_bytes)},
                     {"transports", nlohmann::json::array({"usb"})}};
  out["clientExtensionResults"] = nlohmann::json::object();
  if (hmac_secret) out["korPrfEnabled"] = true;
  return out;
}

// Sign-in: probes silently for a known credential, obtains a token, requests the signature and,
// when a salt was given and the key supports it, returns the derived secret as korPrf.
nlohmann::json Ctap2Authenticator::do_get_assertion(const nlohmann::json& options) {
  const std::string* rp_id = text_at(options, "rpId");
  if (!rp_id) throw Error("no RP ID");
  const std::string* challenge = text_at(options, "challenge");
  if (!challenge) throw Error("no challenge");
  Deadline dl = deadline(options);
  std::string client_data = authenticator::client_data_json("webauthn.get", *challenge, *rp_id);
  Bytes cdh = sha256(reinterpret_cast<const std::uint8_t*>(client_data.data()), client_data.size());

  std::vector<cbor::Value> allow = credential_list(member(options, "allowCredentials"));
  // Refused before connect, so the user is not asked to insert a key that could not be used.
  if (allow.empty()) throw key_error("key_not_registered", "no security key is registered for this account");

  // Gives the probe and the real request each their own map with entries 1 to 3, because both add
  // further entries that the other must not see.
  auto base = [&] {
    cbor::Value r = cbor::Value::map();
    r.add(1, *rp_id);
    r.add(2, cdh);
    r.add(3, cbor::Value(cbor::Value::Array(allow.begin(), allow.end())));
    return r;
  };

  Connected key = connect(dl);

  {
    // With "up" false the key answers without a touch. A key that holds none of the credentials is
    // thus turned away before the user types a PIN.
    cbor::Value probe = base();
    cbor::Value opts = cbor::Value::map();
    opts.add("up", false);
    probe.add(5, std::move(opts));
    std::optional<std::uint8_t> probe_status;
    try {
      Answer a = command(*key.channel, kGetAssertion, probe, dl, *prompt_, KeyStatus::touch);
      if (const auto* s = std::get_if<std::uint8_t>(&a)) probe_status = *s;
    } catch (const std::exception&) {
      // Only a clear "no credentials" counts; anything else is left to the real request.
    }
    // An empty probe_status compares unequal, so a successful or failed probe goes on to the real
    // request.
    if (probe_status == 0x2E)
      throw key_error("key_not_registered", "this security key is not registered for this account");
  }

  std::optional<pin::PinUvToken> token = pin_uv_token(key.info, *key.channel, 2, *rp_id, false, dl);

  cbor::Value req = base();
  std::optional<pin::PinKeyAgreement> salt_agreement;
  const nlohmann::json& prf = member(options, "korPrf");
  const std::string* salt_text = text_at(prf, "salt");
  // The salt travels under its own key agreement, separate from the one used for the token. That
  // agreement is kept until the end, because the key encrypts its output with the same shared
  // secret.
  if (salt_text && key.info.has_extension("hmac-secret")) {
    Bytes salt = util::base64url_decode(*salt_text);
    if (salt.size() != 32) throw Error("hmac-secret salt of " + std::to_string(salt.size()) + " bytes");
    // Protocol 2 is used when listed and 1 otherwise.
    int protocol = 1;
    for (auto p : key.info.pin_uv_auth_protocols)
      if (p == 2) protocol = 2;
    salt_agreement = get_key_agreement(*key.channel, protocol, dl, *prompt_, KeyStatus::working);
    Bytes salt_enc = pin::encrypt(*salt_agreement, salt);
    Bytes salt_auth = pin::authenticate(protocol, salt_agreement->shared_secret, salt_enc);
    cbor::Value hs = cbor::Value::map();
    hs.add(1, salt_agreement->platform_key);
    hs.add(2, std::move(salt_enc));
    hs.add(3, std::move(salt_auth));
    // Names the protocol in the request only for 2; without this entry the key assumes 1.
    if (protocol == 2) hs.add(4, 2);
    cbor::Value ext = cbor::Value::map();
    ext.add("hmac-secret", std::move(hs));
    req.add(4, std::move(ext));
  }
  add_user_verification(req, token, cdh, 5, 6, 7, true);

  prompt_->status(KeyStatus::working);
  Answer a = command(*key.channel, kGetAssertion, req, dl, *prompt_, KeyStatus::touch);
  std::uint8_t st = 0;
  const cbor::Value* v = status_of(a, &st);
  if (!v) {
    if (st == 0x2E) throw key_error("key_not_registered", "this security key is not registered for this account");
    throw status_error(st, "getAssertion");
  }
  Bytes cred_id;
  // A key may leave out the credential when the list held a single one, and then it can only be
  // that one. With several candidates the id is required.
  if (const auto* c = v->get(1); c && c->is_map() && c->get("id") && c->get("id")->is_bytes())
    cred_id = c->get("id")->as_bytes();
  else if (allow.size() == 1)
    cred_id = allow[0].get("id")->as_bytes();
  else
    throw Error("getAssertion: no credential id");
  const cbor::Value* ad = v->get(2);
  if (!ad || !ad->is_bytes()) throw Error("getAssertion: no authData");
  const cbor::Value* sig = v->get(3);
  if (!sig || !sig->is_bytes()) throw Error("getAssertion: no signature");
  const Bytes& auth_data = ad->as_bytes();
  // 37 bytes hold the RP id hash, the flags and the counter, the least an assertion can carry.
  // Flag 0x04 must confirm that the user was verified.
  if (auth_data.size() <= 36 || !(auth_data[32] & 0x04)) throw key_error("key_no_uv", "the key did not verify the user");

  nlohmann::json response = {{"clientDataJSON", b64(Bytes(client_data.begin(), client_data.end()))},
                             {"authenticatorData", b64(auth_data)},
                             {"signature", b64(sig->as_bytes())}};
  // Optional: the member is left out when the key names no user.
  if (const auto* u = v->get(4); u && u->is_map() && u->get("id") && u->get("id")->is_bytes())
    response["userHandle"] = b64(u->get("id")->as_bytes());
  nlohmann::json out = nlohmann::json::object();
  out["id"] = b64(cred_id);
  out["rawId"] = b64(cred_id);
  out["type"] = "public-key";
  out["response"] = std::move(response);
  out["clientExtensionResults"] = nlohmann::json::object();

  // Flag 0x80 announces extension data. An assertion carries no credential part, so that data
  // starts right after the counter, at byte 37.
  if (salt_agreement && (auth_data[32] & 0x80) && auth_data.size() > 37) {
    const cbor::Value* output = nullptr;
    // Declared outside the try block because output points into it and is read afterwards.
    cbor::Value ext;
    try {
      ext = cbor::decode(auth_data.data() + 37, auth_data.size() - 37);
      output = ext.get("hmac-secret");
    } catch (const Error&) {
      output = nullptr;
    }
    if (output && output->is_bytes()) {
      SecretBytes plain = pin::decrypt(*salt_agreement, output->as_bytes());
      if (plain.size() < 32) throw Error("hmac-secret output of " + std::to_string(plain.size()) + " bytes");
      // One salt was sent, so the first 32 bytes are its output.
      out["korPrf"] = b64(Bytes(plain.begin(), plain.begin() + 32));
    }
  }
  prompt_->log("security key: signed in");
  return out;
}

}  // namespace kor::ctap2
