/*
 * Builds the client data text from an ordered JSON object, adding the members in alphabetical
 * order so that equal inputs give identical bytes to hash.
 */
#include "authenticator/authenticator.hpp"

#include "util/json.hpp"

namespace kor::authenticator {

std::string client_data_json(std::string_view type, std::string_view challenge, std::string_view rp_id) {
  json::OrderedJson cd = json::OrderedJson::object();
  cd["challenge"] = std::string(challenge);
  cd["crossOrigin"] = false;
  cd["origin"] = "https://" + std::string(rp_id);
  cd["type"] = std::string(type);
  return json::dump(cd);
}

}  // namespace kor::authenticator
