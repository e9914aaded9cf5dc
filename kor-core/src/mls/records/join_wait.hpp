// What a join by external commit rests on, and whose word ends its wait
// (the rule and its argument: trust/trust.hpp).
//
// The join's provenance is the set of users whose word the group rests on:
// the GroupInfo signer's, and the users the signer's own membership still
// rested on when it signed (a device whose join still waits says so in
// every GroupInfo it signs, in the extension below). The join waits until
// - every user outside the provenance who had a device in the group when
//   this device joined has vouched for it: an application message from one
//   of its devices that was in the group then, or that this device knew and
//   trusted before; once none of those devices is left, any of that user's
//   devices vouches, and once none of that user's devices is left, the
//   user need not vouch; and
// - what is written reaches someone new: an application message from a
//   device of a user outside the provenance and this device's own, from a
//   device of the conversation's creator, or from a device this one knew
//   and trusted before that was not in the group when it joined (this one
//   even while its own join waits); unless the conversation lists nobody
//   outside the provenance and this device's user.
// A device whose own join waits says only that it is there; that counts as
// its user's vouch, for a join that waits for that user, and otherwise only
// as the word of a device this one knew before.
// The record keeps all of that beside the group, every text at any length.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mls/messages.hpp"

namespace kor::mls {

// The GroupInfo extension of a signer whose own join still waits: the
// users its membership rests on, as a list of UTF-8 user ids. A type of
// the private range, which other versions pass over.
inline constexpr std::uint16_t kExtJoinProvenance = 0xF0C1;

struct JoinWitness {
  std::string identity;
  std::string user;
  Bytes key;
  // A leaf of the group when this device joined; only devices of users
  // outside the provenance are kept so.
  bool present = false;
  // Known and trusted by this device before the join: any listed user's
  // but this one's; of the provenance only when it was not a leaf then and
  // no device of its user that this one trusts was.
  bool known_before = false;
  bool operator==(const JoinWitness&) const = default;
};

// A member device as the wait sees it: identity, user, key.
struct SeenDevice {
  std::string identity;
  std::string user;
  Bytes key;
};

struct JoinWait {
  std::uint64_t epoch = 0;           // the group's epoch right after the join
  std::string signer;                // the GroupInfo's signer, as its tree names it ("" when unknown)
  std::string signer_user;           // the signer's user
  std::string own_user;              // this device's user
  std::set<std::string> provenance;  // the users the group rests on (with the signer's)
  std::vector<JoinWitness> witnesses;
  std::set<std::string> vouched;  // users outside the provenance whose devices vouched
  bool reached = false;           // what is written reaches someone new
  // Read from the form of earlier versions, which kept only the epoch and
  // the signer's user: any device of a user other than the signer's ends
  // the wait, as it did then.
  bool legacy = false;

  bool operator==(const JoinWait&) const = default;

  // The users who must vouch: those of the devices present at the join.
  std::set<std::string> awaited_users() const;
  // Notes an application message of `sender`, filed by the server under
  // that very identity, made at `at_epoch`, with the group's members
  // (`members`, this device's own left out) as they are now; `creator` is
  // the user the conversation names as its creator ("" for none). A sender
  // whose own join waits (`sender_waits`: its word that it is there, and
  // holds no device its user has not accepted) speaks only for its user:
  // it vouches as a device of its user would, and so takes part, only when
  // its user is one this join waits for, or when it is a device this one
  // knew before that came in after it. True when the record changed.
  bool take_part(const SeenDevice& sender, std::uint64_t at_epoch, const std::vector<SeenDevice>& members,
                 bool sender_waits = false, const std::string& creator = "");
  // True when nothing is left to wait for, with the group's members (this
  // device's own left out) and the users the conversation lists as they are
  // now: a user whose devices that were there have all left need vouch no
  // more, and once the conversation lists nobody outside the provenance and
  // this device's user, nobody new needs to take part.
  bool over(const std::vector<SeenDevice>& members, const std::set<std::string>& listed) const;
  // True when every member but this device is a device it knew and trusted
  // before the join: the group holds nobody whose trust rests on the
  // provenance.
  bool owned_by_own_knowledge(const std::vector<SeenDevice>& members) const;

  // The stored form: a version byte, then every field.
  Bytes encode() const;
  // nullopt for bytes that are not one record, whole.
  static std::optional<JoinWait> decode(const std::uint8_t* data, size_t size);
  // The form earlier versions read and write: the epoch (8 bytes,
  // big-endian), then the signer's user id of at most 255 bytes. Empty
  // when the user id is longer: such a version then sees no wait.
  Bytes encode_legacy() const;
  static std::optional<JoinWait> decode_legacy(const std::uint8_t* data, size_t size);
};

// The provenance a GroupInfo carries in its extension: empty when it has
// none; nullopt when the extension is there but does not read (or twice).
std::optional<std::set<std::string>> provenance_of(const GroupInfo& info);
// The extension that says a signer's membership rests on these users.
Extension provenance_extension(const std::set<std::string>& users);

}  // namespace kor::mls
