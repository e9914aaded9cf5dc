// Device, setup and update commands, and the device status.
#include <fstream>
#include <sstream>
#include <system_error>

#include "lib/commands.hpp"
#include "lib/config.hpp"
#include "lib/windows.hpp"
#include "enroll/devicestate.hpp"
#include "util/json.hpp"

namespace kor::lib {

namespace {

// The enrolled device's record; nullopt when the device is not enrolled or
// its record cannot be read.
std::optional<enroll::DeviceState> read_device_record(App& app) {
  // profile_dir runs inside the try too, so a failure to find the directory also reads as "not
  // enrolled" and the status can still be shown.
  try {
    return enroll::DeviceState::load(profile_dir(app));
  } catch (const Fail&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Builds the status from two independent sources, the record read anew on each call and the
// current connection. An enrolled device can therefore be shown as not connected, and the fields
// exist in either case, with null where there is no record.
Json device_status(App& app) {
  auto record = read_device_record(app);
  auto conn = app.core.connection.get();
  Json s = Json::object();
  s["version"] = app_version();
  s["platform"] = "macos";
  s["enrolled"] = record.has_value();
  // Reads one string member of the record through a pointer to member, or gives null for all of
  // them alike when there is no record.
  auto text = [&](std::string enroll::DeviceState::*f) -> Json {
    if (!record) return nullptr;
    return (*record).*f;
  };
  s["status"] = text(&enroll::DeviceState::status);
  s["server_name"] = text(&enroll::DeviceState::server_name);
  s["server_host"] = text(&enroll::DeviceState::rp_id);
  s["user"] = text(&enroll::DeviceState::user);
  s["device_name"] = text(&enroll::DeviceState::device_name);
  // Optional within the record as well, so null means either no record or a record without a code.
  s["verification_code"] = record && record->verification_code ? Json(*record->verification_code) : Json(nullptr);
  s["key_protection"] = text(&enroll::DeviceState::key_protection);
  s["connected"] = conn != nullptr;
  // No connection can hold a session token in this build.
  s["signed_in"] = false;
  return s;
}

}  // namespace kor::lib

namespace kor::lib::cmd {

namespace {
[[noreturn]] void not_built(const char* what) {
  throw Fail{std::string(what) + " is not part of this build"};
}

// Checks the shape of the owner object and keeps none of its values. It stops at the first problem
// in the order of the list, so an empty object is reported as missing `display_name`. Fields
// outside the list are ignored.
void read_owner(const Args& args) {
  Json owner = args.value("owner");
  if (!owner.is_object()) throw args.invalid("owner", type_mismatch(owner, "struct Owner"));
  for (const char* key : {"display_name", "username", "email", "password", "language", "auth_level"}) {
    auto it = owner.find(key);
    if (it == owner.end()) {
      // The one field that may be left out; if it is present it must still be a string, so an
      // explicit null is refused.
      if (std::string(key) == "auth_level") continue;
      throw args.invalid("owner", std::string("missing field `") + key + "`");
    }
    if (!it->is_string()) throw args.invalid("owner", type_mismatch(*it, "a string"));
  }
}
}  // namespace

Answer enroll(Call& c) {
  c.args.str("link");
  c.args.opt_str("deviceName");
  // Called for its failure only, so a missing profile directory is reported ahead of not_built.
  profile_dir(c.app);
  not_built("enrollment");
}

Answer connect(Call& c) {
  auto dir = profile_dir(c.app);
  if (!c.app.core.connection.get()) {
    std::optional<enroll::DeviceState> record;
    // Unlike read_device_record, this keeps the two cases apart: a record that cannot be read
    // gives its own error text, while an absent one gives "this device is not enrolled".
    try {
      record = enroll::DeviceState::load(dir);
    } catch (const std::exception& e) {
      throw Fail{ui_error(e)};
    }
    if (!record) throw Fail{"this device is not enrolled"};
    not_built("the server connection");
  }
  not_built("the server connection");
}

// The window, call, messenger and connection are let go before the command throws, so they stay
// gone although it ends in an error.
Answer forget_device(Call& c) {
  if (c.app.shell.has_window("admin")) c.app.shell.close_window("admin");
  hang_up_call(c.app);
  // Taken into a local variable, so this handle lasts until the function is left, after the
  // connection has been cleared.
  auto messenger = c.app.core.messenger.take();
  c.app.core.connection.set(nullptr);
  profile_dir(c.app);
  not_built("forgetting the device");
}

Answer setup_check(Call& c) {
  c.args.str("address");
  c.args.str("code");
  not_built("the first setup of a server");
}

Answer setup_owner(Call& c) {
  // The shape of the owner is checked first, so a malformed object is reported even when no setup
  // is pending.
  read_owner(c.args);
  auto pending = c.app.core.setup.get();
  if (!pending) throw Fail{"setup_not_checked"};
  not_built("the first setup of a server");
}

Answer update_check(Call& c) {
  auto conn = connection(c.app.core);
  profile_dir(c.app);
  not_built("self-update");
}

Answer update_install(Call& c) {
  // Running file transfers block the install, and this is tested before anything else, so
  // "update_busy" wins over a missing connection or package.
  if (c.app.core.transfers.load() != 0) throw Fail{"update_busy"};
  auto conn = connection(c.app.core);
  profile_dir(c.app);
  // Only the yes or no leaves the callback; the package itself stays in the shared state.
  bool pending = c.app.core.update.with([](UpdateState& u) { return u.package != nullptr; });
  if (!pending) throw Fail{"update_none"};
  not_built("self-update");
}

}  // namespace kor::lib::cmd
