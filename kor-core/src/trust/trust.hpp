// What this device trusts, and why.
//
// The organisation's server carries every message, lists every
// conversation's members and hands out each group's description, so it is
// trusted with none of it: what a device believes about who reads a
// conversation rests on the keys it has seen and the choices its user made.
// This folder holds those beliefs and the checks built on them.
//
// Devices (known_devices.hpp, removed_devices.hpp)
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
// Conversations (member_keys.cpp, fixed_pair.cpp, direct_pairs.cpp,
// group_notes.cpp, join_followers.cpp)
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
// Groups (mls/commit_outcome.hpp, the messenger's intake and sync)
// - A copy of a commit that does not decode or verify is fetched again, not
//   taken as a refusal.
// - A device that cannot apply a commit the others followed, or that a
//   commit removed, joins again only the group that commit makes; any other
//   group description is refused and its signer named.
// - A device that joined by external commit writes nothing until a device
//   of a user other than the GroupInfo's signer takes part in the group
//   after its join: until then the group may be one of the signer's making
//   (join_followers.cpp). Members' devices that take a join in say so.
#pragma once

#include "trust/known_devices.hpp"
#include "trust/removed_devices.hpp"
