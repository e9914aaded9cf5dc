#include "mls/known_devices.hpp"

#include <set>

#include "mls/codec.hpp"
#include "mls/state.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::mls {

namespace {
constexpr size_t kSignatureKeySize = 32;
}

Bytes KnownDevices::encode() const {
  Writer w;
  std::vector<std::pair<std::string, Bytes>> pairs(keys.begin(), keys.end());
  w.list(pairs, [](Writer& out, const std::pair<std::string, Bytes>& p) {
    out.vec(Bytes(p.first.begin(), p.first.end()));
    out.vec(p.second);
  });
  return w.take();
}

KnownDevices KnownDevices::decode(const std::uint8_t* data, size_t size) {
  KnownDevices known;
  Reader r(data, size);
  r.list([&](Reader& item) {
    Bytes id = item.vec();
    Bytes key = item.vec();
    std::string identity(id.begin(), id.end());
    if (identity.empty() || !utf8::valid(identity)) throw Error("a known device without a text identity");
    if (key.size() != kSignatureKeySize) throw Error("a known device key of the wrong size");
    if (!known.keys.emplace(std::move(identity), std::move(key)).second) throw Error("a known device listed twice");
  });
  r.finish();
  return known;
}

SeenMember seen_member(const Member& member) {
  return SeenMember{credential_identity(member.credential).value_or(""), member.signature_key};
}

std::string user_of_identity(const std::string& identity) {
  auto colon = identity.rfind(':');
  return colon == std::string::npos ? identity : identity.substr(0, colon);
}

bool DeviceTrust::trusted(const SeenMember& m) const {
  if (m.identity.empty()) return false;
  if (m.identity == own_identity_) return m.key == own_key_;
  auto it = known_.keys.find(m.identity);
  return it != known_.keys.end() && it->second == m.key;
}

std::vector<DeviceNews> DeviceTrust::observe(const std::vector<Member>& members) {
  // With nothing remembered yet (a fresh state, or one kept from before keys
  // were remembered) every device is simply taken on.
  const bool first_look = known_.keys.empty();
  std::set<std::string> users;
  for (const auto& [identity, key] : known_.keys) users.insert(user_of_identity(identity));
  users.insert(user_of_identity(own_identity_));
  std::vector<DeviceNews> news;
  std::set<std::string> reported;
  for (const auto& member : members) {
    SeenMember m = seen_member(member);
    if (trusted(m)) continue;
    const bool remembered = m.identity == own_identity_ || known_.keys.count(m.identity) != 0;
    if (m.identity.empty() || remembered) {
      if (reported.insert(m.identity).second) news.push_back({DeviceNews::Kind::key_changed, m.identity});
      continue;
    }
    known_.keys.emplace(m.identity, m.key);
    if (!first_look && users.count(user_of_identity(m.identity)) && reported.insert(m.identity).second)
      news.push_back({DeviceNews::Kind::new_device, m.identity});
  }
  return news;
}

std::vector<SeenMember> DeviceTrust::untrusted(const std::vector<Member>& members) const {
  std::vector<SeenMember> out;
  for (const auto& member : members)
    if (SeenMember m = seen_member(member); !trusted(m)) out.push_back(std::move(m));
  return out;
}

void DeviceTrust::accept(const std::vector<SeenMember>& members) {
  for (const auto& m : members)
    if (!m.identity.empty() && m.identity != own_identity_) known_.keys[m.identity] = m.key;
}

}  // namespace kor::mls
