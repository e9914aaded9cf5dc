// The relay details of a call, fetched while it rings: they are no secret of
// the call and ask for no device, and an answer then does not wait for them.
#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "messenger/calls.hpp"
#include "session/connection.hpp"
#include "state/core.hpp"

namespace kor::lib {

struct EarlyIce {
  // Compared, never used: a connection that ended cannot pass for a new one.
  std::weak_ptr<const session::Connection> connection;
  std::chrono::steady_clock::time_point asked;
  std::shared_future<messenger::calls::IceServers> servers;
};

// Starts fetching them on a thread of its own: nothing when not connected or
// when a fetch on this connection is still fresh, so that rings in a row
// (however many the server sends) start no more than one fetch a minute.
void fetch_ice_early(Core& core);

// The relay details for a call starting now on `conn`: the early ones, once,
// when asked for on it less than a minute ago and fetched; else fetched now.
messenger::calls::IceServers ice_for_call(Core& core, const session::Connection& conn);

}  // namespace kor::lib
