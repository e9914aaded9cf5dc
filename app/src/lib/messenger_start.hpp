// The start of the signed-in user's messenger, run by every command that
// completes a sign-in.
#pragma once

#include "lib/dispatch.hpp"

namespace kor::lib {

// Starts the messenger for the user the connection now holds. Throws Fail:
// "not_connected" when the connection is gone, "not signed in" when it holds
// no user.
void start_messenger(App& app);

}  // namespace kor::lib
