// The join-wait record, its stored forms and the provenance extension.
#include "mls/records/join_wait.hpp"

#include <algorithm>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace kor::mls {

namespace {
constexpr std::uint8_t kJoinWaitVersion = 1;
constexpr size_t kLegacyUserLimit = 255;

// Throws on bad UTF-8; JoinWait::decode and provenance_of both catch that and return nullopt.
std::string text_of(const Bytes& b) {
  std::string s(b.begin(), b.end());
  if (!utf8::valid(s)) throw Error("a text that is not UTF-8");
  return s;
}
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

void write_texts(Writer& w, const std::set<std::string>& texts) {
  std::vector<std::string> list(texts.begin(), texts.end());
  w.list(list, [](Writer& item, const std::string& t) { item.vec(bytes_of(t)); });
}
// Written in order, each once: anything else is not the stored form.
std::set<std::string> read_texts(Reader& r) {
  std::set<std::string> out;
  r.list([&](Reader& item) {
    std::string t = text_of(item.vec());
    // The last element of the set is its largest, so this one comparison refuses repeats as well
    // as disorder. After "a" and "c", both "b" and "c" fail. Each set thus has a single accepted
    // order.
    if (!out.empty() && t <= *out.rbegin()) throw Error("texts out of order");
    out.insert(std::move(t));
  });
  return out;
}
}  // namespace

// Witnesses that were only known before are left out: they can speak for their user, but do not by
// themselves make the join wait for that user.
std::set<std::string> JoinWait::awaited_users() const {
  std::set<std::string> users;
  for (const auto& w : witnesses)
    if (w.present) users.insert(w.user);
  return users;
}

bool JoinWait::take_part(const SeenDevice& sender, std::uint64_t at_epoch, const std::vector<SeenDevice>& members,
                         bool sender_waits, const std::string& creator) {
  // A message from an epoch before the join proves nothing about the group as joined. One from the
  // join's own epoch counts.
  if (at_epoch < epoch) return false;
  if (legacy) {
    // `reached` is the whole state of a legacy wait, so the first message that counts returns true
    // and later ones change nothing.
    if (sender.user == signer_user || sender_waits || reached) return false;
    reached = true;
    return true;
  }
  if (sender.user == own_user) return false;
  // Identity and key must both match. A device that shows up under a known identity with another
  // key is not that witness.
  auto is_witness = [&](const std::string& identity, const Bytes& key, auto&& kind) {
    return std::any_of(witnesses.begin(), witnesses.end(),
                       [&](const JoinWitness& w) { return w.identity == identity && w.key == key && kind(w); });
  };
  // Whose word reaches someone new: a device of a user the group does not
  // rest on, the creator's, or one this device knew that came in after it
  // (a real device of someone it trusted, whatever word brought it). A
  // waiting device may have joined on the same word as this one, so only
  // the last of those speaks while it waits.
  const bool came_in_known =
      is_witness(sender.identity, sender.key, [](const JoinWitness& w) { return w.known_before && !w.present; });
  const bool from_creator = !creator.empty() && sender.user == creator;
  // With provenance {A}, a message from a device of B reaches someone new unless that device
  // waits. One from A does so only if A is the creator or the device came in known.
  const bool reaches = came_in_known || (!sender_waits && (!provenance.count(sender.user) || from_creator));
  bool changed = false;
  if (reaches && !reached) {
    reached = true;
    changed = true;
  }
  const std::set<std::string> awaited = awaited_users();
  if (awaited.count(sender.user) && !vouched.count(sender.user)) {
    // A device of the user that was there, or one this device knew; or any
    // of the user's devices once the ones that were there have gone.
    const bool there_still = std::any_of(members.begin(), members.end(), [&](const SeenDevice& m) {
      // Looks for witnesses present at the join that are still members under the same key. A
      // member re-added with a new key does not keep this true.
      return m.user == sender.user && is_witness(m.identity, m.key, [](const JoinWitness& w) { return w.present; });
    });
    if (is_witness(sender.identity, sender.key, [](const JoinWitness&) { return true; }) || !there_still) {
      vouched.insert(sender.user);
      changed = true;
      // A vouch also settles `reached`, because an awaited user is by definition outside the
      // provenance. This holds for a waiting sender too, whose message did not set it above.
      reached = true;
    }
  }
  return changed;
}

bool JoinWait::over(const std::vector<SeenDevice>& members, const std::set<std::string>& listed) const {
  if (legacy) return reached;
  // True for an empty `listed` as well, so a caller that has no list yet would be treated as
  // having nobody new to reach.
  const bool nobody_new = std::all_of(listed.begin(), listed.end(), [&](const std::string& user) {
    return user == own_user || provenance.count(user);
  });
  if (!reached && !nobody_new) return false;
  for (const SeenDevice& m : members) {
    // Both conditions must hold to get past this loop: `reached` or nobody new, and then no
    // unvouched witness still in the group. If B's only present device has left, B no longer holds
    // up the wait.
    if (vouched.count(m.user)) continue;
    const bool was_there = std::any_of(witnesses.begin(), witnesses.end(), [&](const JoinWitness& w) {
      return w.present && w.identity == m.identity && w.key == m.key;
    });
    if (was_there) return false;
  }
  return true;
}

// An empty member list gives true, as nothing contradicts it. Legacy records keep no witnesses to
// judge by and always give false.
bool JoinWait::owned_by_own_knowledge(const std::vector<SeenDevice>& members) const {
  return !legacy && std::all_of(members.begin(), members.end(), [&](const SeenDevice& m) {
           return std::any_of(witnesses.begin(), witnesses.end(), [&](const JoinWitness& w) {
             return w.known_before && w.identity == m.identity && w.key == m.key;
           });
         });
}

// decode reads the fields in exactly this order, so a change of layout needs another version byte.
// `legacy` is not written; a decoded record has it false.
Bytes JoinWait::encode() const {
  Writer w;
  w.u8(kJoinWaitVersion);
  w.u64(epoch);
  w.vec(bytes_of(signer));
  w.vec(bytes_of(signer_user));
  w.vec(bytes_of(own_user));
  write_texts(w, provenance);
  w.list(witnesses, [](Writer& item, const JoinWitness& x) {
    item.vec(bytes_of(x.identity));
    item.vec(bytes_of(x.user));
    item.vec(x.key);
    // Present gives 1, known before 2, both 3. Each witness needs at least one of them, since
    // decode refuses 0 and with it the whole record.
    item.u8(static_cast<std::uint8_t>((x.present ? 1 : 0) | (x.known_before ? 2 : 0)));
  });
  write_texts(w, vouched);
  w.u8(reached ? 1 : 0);
  return w.take();
}

std::optional<JoinWait> JoinWait::decode(const std::uint8_t* data, size_t size) {
  try {
    Reader r(data, size);
    // Another version is turned away before any other field is read, since its layout may differ.
    if (r.u8() != kJoinWaitVersion) return std::nullopt;
    JoinWait j;
    j.epoch = r.u64();
    j.signer = text_of(r.vec());
    j.signer_user = text_of(r.vec());
    j.own_user = text_of(r.vec());
    j.provenance = read_texts(r);
    r.list([&](Reader& item) {
      JoinWitness x;
      x.identity = text_of(item.vec());
      x.user = text_of(item.vec());
      x.key = item.vec();
      const std::uint8_t flags = item.u8();
      if (flags == 0 || flags > 3) throw Error("witness flags that are not one");
      x.present = flags & 1;
      x.known_before = flags & 2;
      j.witnesses.push_back(std::move(x));
    });
    j.vouched = read_texts(r);
    const std::uint8_t reached = r.u8();
    if (reached > 1) throw Error("a flag that is not one");
    j.reached = reached == 1;
    r.finish();
    return j;
  } catch (const Error&) {
    return std::nullopt;
  }
}

Bytes JoinWait::encode_legacy() const {
  if (signer_user.size() > kLegacyUserLimit) return {};
  Writer w;
  w.u64(epoch);
  // Written without a length: the user id simply runs to the end of the bytes, which is why
  // nothing can follow it.
  w.raw(bytes_of(signer_user));
  return w.take();
}

std::optional<JoinWait> JoinWait::decode_legacy(const std::uint8_t* data, size_t size) {
  // Eight bytes alone are accepted and give an empty signer user; the upper bound is 8 + 255 =
  // 263.
  if (size < 8 || size > 8 + kLegacyUserLimit) return std::nullopt;
  JoinWait j;
  j.legacy = true;
  // Each step shifts the earlier bytes up by eight bits, so final bytes 01 02 after six zeros give
  // 258.
  for (size_t i = 0; i < 8; ++i) j.epoch = (j.epoch << 8) | data[i];
  j.signer_user.assign(reinterpret_cast<const char*>(data) + 8, size - 8);
  if (!utf8::valid(j.signer_user)) return std::nullopt;
  // Keeps the rule that the provenance includes the signer's user, although the legacy branches of
  // take_part and over do not consult it.
  j.provenance.insert(j.signer_user);
  return j;
}

// An empty set and nullopt mean different things, so callers must keep them apart. Unlike
// read_texts, this accepts user ids in any order and merges repeats.
std::optional<std::set<std::string>> provenance_of(const GroupInfo& info) {
  std::set<std::string> users;
  bool seen = false;
  for (const auto& e : info.extensions) {
    if (e.type != kExtJoinProvenance) continue;
    if (seen) return std::nullopt;
    seen = true;
    try {
      Reader r(e.data);
      r.list([&](Reader& item) { users.insert(text_of(item.vec())); });
      r.finish();
    } catch (const Error&) {
      return std::nullopt;
    }
  }
  return users;
}

Extension provenance_extension(const std::set<std::string>& users) {
  Writer w;
  write_texts(w, users);
  return {kExtJoinProvenance, w.take()};
}

}  // namespace kor::mls
