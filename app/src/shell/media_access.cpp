/*
 * Decides a capture request as a whole: one refused device refuses the rest.
 */
#include "shell/media_access.hpp"

namespace kor::lib {

bool media_request_allowed(std::string_view window, bool local_page, const MediaRequest& request) {
  if (!local_page) return false;
  if (!request.microphone && !request.camera && !request.display) return false;
  const bool devices = window == "main" || window == "call";
  const bool screen = window == "call";
  if ((request.microphone || request.camera) && !devices) return false;
  // Microphone plus display from "main" passes the check above and is refused here.
  if (request.display && !screen) return false;
  return true;
}

}  // namespace kor::lib
