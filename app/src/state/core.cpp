/*
 * Builds the status an UpdateState starts with: unsupported, empty texts, and null where nothing
 * is known yet.
 */
#include "state/core.hpp"

namespace kor::lib {

Json UpdateState::initial_status() {
  Json s = Json::object();
  s["supported"] = false;
  s["installed"] = "";
  s["policy"] = "";
  s["available"] = nullptr;
  s["status"] = "";
  s["error"] = nullptr;
  s["last_check"] = nullptr;
  s["auto_at"] = nullptr;
  return s;
}

}  // namespace kor::lib
