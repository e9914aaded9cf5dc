// Which window's page may capture what. Microphone and camera go to the
// windows that hold calls ("main" starts them, "call" runs them); showing the
// screen only to "call"; every other window, and any page that is not the
// embedded front end, gets no capture at all.
#pragma once

#include <string_view>

namespace kor::lib {

// What a page asks to capture; a request may ask for several at once.
struct MediaRequest {
  bool microphone = false;
  bool camera = false;
  bool display = false;  // the screen or a window of it
};

// True when every capture the request names is granted to the window; a
// request that names nothing is refused.
bool media_request_allowed(std::string_view window, bool local_page, const MediaRequest& request);

}  // namespace kor::lib
