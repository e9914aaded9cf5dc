// What this device trusts, and why.
//
// The organisation's server carries every message, lists every
// conversation's members and hands out each group's description, so it is
// trusted with none of it: what a device believes about who reads a
// conversation rests on the keys it has seen and the choices its user made.
// This folder holds those beliefs and the checks built on them.
//
// The module, below the messenger, which uses it for every conversation
// (messenger/conversation_trust/): DeviceTrust, the checks of a group's
// members against the devices this device has seen (known_devices.hpp);
// the wait a join by external commit starts with (join_rule.hpp). It
// builds on mls/ (members, groups, GroupInfo, and the record of the
// devices seen, which the MLS state keeps and stores beside the groups:
// mls/records/device_record.hpp) and on nothing above it; mls/ knows nothing of it.
//
// Devices (known_devices.hpp, mls/records/device_record.hpp)
// - A device is its credential identity "<user id>:<device id>" under one
//   Ed25519 signature key. An identity that does not split one way is never
//   trusted.
// - The first device of a user is taken on first sight only when the
//   conversation's member list names that user; a device of anybody else is
//   held and named, and the next commit of a member's device removes it.
// - A new device of a known user, or a known device under a new key, is held
//   until the user accepts it (by the fingerprint that was shown, in every
//   conversation it is in) or until an accepted device of the same user
//   vouches for exactly that key.
// - A device the user removed stays removed under the key it had: it is put
//   out of every group again before anything is sent, until the user takes
//   it back.
//
// Conversations (messenger/conversation_trust/: member_keys.cpp,
// fixed_pair.cpp, direct_pairs.cpp, group_notes.cpp, join_followers.cpp)
// - Nothing is encrypted for a group that holds a device waiting for the
//   user, and nothing shows as sent while the group holds no device of
//   another member.
// - The two people of a direct conversation are fixed when this device first
//   sees it; a member list that changes them is refused and said.
// - Every device that comes into or leaves a group is told in the
//   conversation before anything else is sent there: a first contact with
//   its fingerprint, a device another member removed, this device's own
//   removal.
//
// Groups: whose word a group rests on (join_rule.hpp, mls/records/join_wait.hpp,
// messenger/conversation_trust/join_followers.cpp,
// mls/commit_outcome.hpp, the messenger's intake and sync)
// - A device in a group since it began, or since its own wait ended, knows
//   every member by the rules above. A device that joins by external commit
//   (a newcomer, a member's new device, a device coming back after it was
//   removed or could not apply a commit) knows the group only from the
//   GroupInfo one member signed, and a group of that member's own making
//   looks the same: it may hold a key she keeps under another's name (a
//   ghost), or only her own devices while the others are elsewhere.
// - The join's provenance is the signer's user and every user the signer's
//   own membership still rested on: a device whose join waits says so in
//   every GroupInfo it signs (a private-range extension that other versions
//   pass over), so a second joiner inherits the first one's doubt.
// - The joiner encrypts nothing until (a) every user outside the provenance
//   who had a device in the group at the join has vouched for it, by an
//   application message from one of those devices, or from a device of
//   that user this device knew and trusted before, or from any device of
//   that user once those it met are gone; and (b) what it writes reaches
//   someone new: a device of a user outside the provenance and this one has
//   taken part, or a device of the conversation's creator, or a device this
//   one knew and trusted before that was not in the group at the join (of a
//   user of the provenance, only one with no device there this one trusts).
//   Only application messages count, each filed by the server under its
//   very author: a commit proves nothing of its author's view, and a key
//   kept under another's name cannot be filed under it. A waiting device
//   writes nothing but its word that it is there (a "join_seen" saying it
//   waits, and only while it holds no device its user has not accepted):
//   that word carries nothing its join did not already hand every leaf. It
//   counts as its own user's vouch, for a join that waits for that user,
//   and as reach only from a device this one knew before that came in
//   after it; from anyone else it reaches nobody new, since its sender may
//   have joined on the same word. Two real devices that each wait for the
//   other's user so release each other; a chain of joiners on one member's
//   word never does, and the planter's own word counts for nobody whose
//   join rests on it (unless she opened the conversation, below).
// - The creator's word is the one a new group first rests on: its first
//   joiners find nobody else there, and a member listed who has no device
//   yet must not keep them waiting. It is the server's word who the creator
//   is; a server and a member who lie together so split the group (the
//   members elsewhere are held, naming her), but add no reader: her keys
//   under others' names still need their vouch.
// - A device whose own commit has left in the group only devices it knew
//   and trusted before its join has made the group its own.
// - No signer is exempt, this user's own device neither; a device coming
//   back waits like any joiner. The only join that does not wait is one
//   into a conversation that lists nobody outside the provenance and this
//   user: what is written there reaches nobody new. A device whose wait
//   ends, or that never waited, says so once (a "join_seen" message).
// - A copy of a commit that does not decode or verify is fetched again on
//   every later pass (after the third, less and less often), never taken
//   as a refusal by itself: the messages of its epoch still come in, those
//   of a later one wait for it, and the true copy, when it comes, is
//   applied. Still unverified after three fetches, a commit at the group's
//   own epoch holds the group, told with the name of whose word it rests
//   on (its committer, or for a join the GroupInfo's signer or the one the
//   signer rested on, never the joiner); a commit the server never took as
//   its epoch's is passed over.
// - A device held by such a change comes back once the one it rests on is
//   no longer a member: its own removal of them goes on from its group
//   where the server lets it, and otherwise it joins the group the server
//   carries now, whatever joined it meanwhile, as any joiner does; its
//   next removal takes out, with that member's devices, every device
//   nobody here accepted (what was left under another's name).
//
// Why a member alone reaches no reader: a planted group's ghost sits under
// a user outside the planter's provenance (her own names reach only her),
// and that user's vouch can only come from the ghost itself, which the
// server files under the planter, or from that user's genuine device,
// which holds the ghost as a device its user never accepted and sends
// nothing until the user decides. Every later joiner inherits her in its
// provenance and waits too, so no chain of newcomers vouches for her. A
// group of only her devices gets no one from outside the chain to take
// part, and her own word counts for none of the chain, so nothing is
// written into it. A device of hers that the joiner knew before does not
// speak for her by coming in after it: while a device of hers that the
// joiner trusts is in the group, none of hers counts so, and while only
// devices of hers it does not know are there, it holds them and encrypts
// nothing until its user decides.
// Why no honest sequence shuts a device out: every wait ends once someone
// outside the provenance who was there takes part (the members answer a
// join at once), or once every device it knew has left and their users'
// other devices speak; in a new group the creator's word releases every
// joiner, and a joiner whose provenance holds everyone the conversation
// lists is not held (nobody new reads there), so its word releases the
// rest in turn. A device out of its group (removed, unable to apply a
// commit, held by a change whose maker has been removed) joins the group
// the server carries now and waits there as any joiner; the devices it
// knew that come back after it end that wait, and it checks every device
// against those it knew; a damaged copy only delays.
#pragma once

#include "trust/join_rule.hpp"
#include "trust/known_devices.hpp"
