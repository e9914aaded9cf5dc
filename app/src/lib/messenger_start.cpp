#include "lib/messenger_start.hpp"

#include "session/connection.hpp"

namespace kor::lib {

void start_messenger(App& app) {
  std::shared_ptr<session::Connection> conn = connection(app.core);
  if (!conn->user()) throw Fail{"not signed in"};
  // The session is recorded in the connection (token and user); the
  // messenger and its event pump are opened here for that user once the
  // messaging core is part of the build.
}

}  // namespace kor::lib
