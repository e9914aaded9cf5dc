// Whose word a join by external commit rests on: the wait a join starts
// with, worked out from the GroupInfo before the join is made (trust.hpp
// says why).
#pragma once

#include <optional>
#include <set>
#include <string>

#include "mls/records/join_wait.hpp"
#include "trust/known_devices.hpp"

namespace kor::trust {

// The wait of a join from `info` by this device (`own_identity`) into a
// conversation whose member list names the users `listed`. The provenance
// is the signer's user and the users its GroupInfo says its own membership
// rests on; the witnesses are the group's devices of anyone else, and the
// devices of listed users but this one's that this device already trusts
// (of the provenance, only those not in the group, of users with no device
// there that this one trusts). None when the conversation lists nobody
// outside the provenance but this device's own user: a group of the
// provenance's making reaches nobody else.
// Errors: "the GroupInfo names no signer", "the GroupInfo's provenance does
// not read".
std::optional<mls::JoinWait> join_wait_for(const mls::GroupInfo& info, const std::string& own_identity,
                                           const std::set<std::string>& listed, const KnownDevices& known);

}  // namespace kor::trust
