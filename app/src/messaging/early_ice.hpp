// The relay details of a call, fetched while it rings: they are no secret of
// the call and ask for no device, and an answer then does not wait for them.
#pragma once

#include <chrono>
#include <future>

#include "messenger/calls.hpp"
#include "session/connection.hpp"
#include "state/core.hpp"

namespace kor::lib {

struct EarlyIce {
  const session::Connection* connection;
  std::chrono::steady_clock::time_point asked;
  std::shared_future<messenger::calls::IceServers> servers;
};

// Starts fetching them on a thread of its own (nothing when not connected).
void fetch_ice_early(Core& core);

// The relay details for a call starting now on `conn`: the early ones, once,
// when asked for on it less than a minute ago and fetched; else fetched now.
messenger::calls::IceServers ice_for_call(Core& core, const session::Connection& conn);

}  // namespace kor::lib
