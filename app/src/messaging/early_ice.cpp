// The relay details of a call fetched while it rings.
#include "messaging/early_ice.hpp"

#include <thread>

namespace kor::lib {

namespace {

constexpr auto kFresh = std::chrono::seconds(60);
constexpr auto kFetchLimit = std::chrono::seconds(15);

}  // namespace

void fetch_ice_early(Core& core) {
  auto conn = core.connection.get();
  if (!conn) return;
  const auto now = std::chrono::steady_clock::now();
  std::packaged_task<messenger::calls::IceServers()> task;
  core.early_ice.with([&](std::shared_ptr<EarlyIce>& early) {
    if (early && early->connection.lock() == conn && now - early->asked < kFresh) return;
    // The thread holds the connection, not the core: it may outlive both.
    task = std::packaged_task<messenger::calls::IceServers()>([conn] { return messenger::calls::ice_servers(*conn); });
    early = std::make_shared<EarlyIce>(EarlyIce{conn, now, task.get_future().share()});
  });
  if (task.valid()) std::thread(std::move(task)).detach();
}

messenger::calls::IceServers ice_for_call(Core& core, const session::Connection& conn) {
  std::shared_ptr<EarlyIce> early = core.early_ice.take();
  if (early && early->connection.lock().get() == &conn && std::chrono::steady_clock::now() - early->asked < kFresh &&
      early->servers.wait_for(kFetchLimit) == std::future_status::ready) {
    try {
      return early->servers.get();
    } catch (...) {
      // fetched again below
    }
  }
  return messenger::calls::ice_servers(conn);
}

}  // namespace kor::lib
