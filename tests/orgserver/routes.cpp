#include "orgserver.hpp"

namespace kor::orgserver {

// Every route file adds its handlers here.
void add_all_routes(OrgServer& server) {
  add_session_routes(server);
  add_admin_routes(server);
  add_auth_routes(server);
  add_account_routes(server);
  add_messaging_routes(server);
  add_update_routes(server);
  add_history_routes(server);
  add_call_routes(server);
  add_attachment_routes(server);
}

}  // namespace kor::orgserver
