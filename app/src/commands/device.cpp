// Device, setup and update commands, and the device status.
#include <sys/utsname.h>

#include <string_view>

#include "enroll/devicestate.hpp"
#include "enroll/enrollment.hpp"
#include "enroll/platform.hpp"
#include "firstsetup/firstsetup.hpp"
#include "commands/commands.hpp"
#include "messenger/messenger.hpp"
#include "state/config.hpp"
#include "messaging/stage.hpp"
#include "shell/windows.hpp"
#include "session/connection.hpp"
#include "kor_tunnel_link.hpp"
#include "update/check.hpp"
#include "update/checker.hpp"
#include "update/guard.hpp"
#include "update/install.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace kor::lib {

// The first setup between its check and the owner step: the verified hello
// and the code as typed (zeroed when released).
struct PendingSetup {
  firstsetup::PendingSetup value;
};

namespace {

// The enrolled device's record; nullopt when the device is not enrolled or
// its record cannot be read.
std::optional<enroll::DeviceState> read_device_record(App& app) {
  try {
    // An empty result of load, a failing profile folder and an unreadable record all come out as
    // nullopt, so callers cannot tell these cases apart.
    return enroll::DeviceState::load(profile_dir(app));
  } catch (const Fail&) {
    return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The White_Space set written out. Zero width space, U+200B, lies just past the 0x2000 to 0x200A
// range and so counts as visible.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether a valid UTF-8 text has a character outside Unicode White_Space.
bool has_visible(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the character and its first bits; each following byte adds
    // six more. For the bytes C2 A0, n is 2 and c starts as 0x02, then becomes (0x02 << 6) | 0x20
    // = 0xA0, a no-break space.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    // The bound on i + k keeps the read inside the text if its last character is cut short.
    for (size_t k = 1; k < n && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (!is_white_space(c)) return true;
    i += n;
  }
  // Reached for an empty text as well as for one of white space alone.
  return false;
}

// The machine's node name, invalid UTF-8 replaced.
std::string host_name() {
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return utf8::lossy(u.nodename);
}

}  // namespace

// Progress is a courtesy to the page: a failed emit is swallowed here, because otherwise it would
// break off the enrolment that reports it.
void enroll_progress(App& app, const std::string& step) {
  try {
    app.shell.emit_all("enroll-progress", Json(step));
  } catch (const std::exception&) {
  }
}

// Not a pure read: each call also writes the update marker. The record is read from disk each
// time, so a change made by enroll or connect shows in the status they answer.
Json device_status(App& app) {
  update::write_marker();
  auto record = read_device_record(app);
  auto conn = app.core.connection.get();
  Json s = Json::object();
  s["version"] = app_version();
  s["platform"] = "macos";
  s["enrolled"] = record.has_value();
  // Takes a pointer to a string member and answers null when there is no record, so the page finds
  // the same keys whether or not the device is enrolled.
  auto text = [&](std::string enroll::DeviceState::*f) -> Json {
    if (!record) return nullptr;
    return (*record).*f;
  };
  s["status"] = text(&enroll::DeviceState::status);
  s["server_name"] = text(&enroll::DeviceState::server_name);
  s["server_host"] = text(&enroll::DeviceState::rp_id);
  s["user"] = text(&enroll::DeviceState::user);
  s["device_name"] = text(&enroll::DeviceState::device_name);
  // This member is itself optional, so it does not fit `text` and is checked twice: for the record
  // and for the code.
  s["verification_code"] = record && record->verification_code ? Json(*record->verification_code) : Json(nullptr);
  s["key_protection"] = text(&enroll::DeviceState::key_protection);
  // Where this build keeps the device key ("file": a software key): the page
  // says so instead of promising a security chip.
  s["key_storage"] = enroll::key_storage_name();
  // These two come from the live connection, not from the record, so an enrolled device can still
  // be neither connected nor signed in.
  s["connected"] = conn != nullptr;
  s["signed_in"] = conn != nullptr && conn->token().has_value();
  return s;
}

}  // namespace kor::lib

namespace kor::lib::cmd {

namespace {

// Reads a nested object, so it checks the fields itself. Each error is reported against the
// argument "owner", with the reason telling what is wrong.
firstsetup::Owner read_owner(const Args& args) {
  Json owner = args.value("owner");
  if (!owner.is_object()) throw args.invalid("owner", type_mismatch(owner, "struct Owner"));
  firstsetup::Owner out;
  std::pair<const char*, std::string*> fields[] = {{"display_name", &out.display_name}, {"username", &out.username},
                                                   {"email", &out.email},               {"password", &out.password},
                                                   {"language", &out.language},         {"auth_level", &out.auth_level}};
  for (auto& [key, dest] : fields) {
    auto it = owner.find(key);
    if (it == owner.end()) {
      // Only "auth_level" may be absent, and then keeps the value Owner starts with. A null is not
      // absent and is refused below as not a string.
      if (std::string_view(key) == "auth_level") continue;
      throw args.invalid("owner", std::string("missing field `") + key + "`");
    }
    if (!it->is_string()) throw args.invalid("owner", type_mismatch(*it, "a string"));
    *dest = it->get<std::string>();
  }
  return out;
}

// What forgetting the device removes: the device key (for the kinds kept in
// "device.key") and the state files. An unreadable record removes nothing.
void forget_device_files(const std::filesystem::path& dir) {
  // Loaded before anything is removed, since the record tells which kind of key to remove and load
  // throws if it cannot be read. Without a record only the state files go.
  std::optional<enroll::DeviceState> record = enroll::DeviceState::load(dir);
  if (record) enroll::remove_device_key(record->key_storage.kind(), dir / enroll::kDeviceKeyFile);
  // Comes last: if removing the key throws, the record is still there for another try.
  enroll::remove_state_files(dir);
}

}  // namespace

Answer enroll(Call& c) {
  std::string link = c.args.str("link");
  std::optional<std::string> name = c.args.opt_str("deviceName");
  auto dir = profile_dir(c.app);
  // A missing or blank name falls back to the machine's name. A name with something visible in it
  // is used as typed, outer spaces included.
  std::string device_name = name && has_visible(*name) ? *name : host_name();
  App& app = c.app;
  run_blocking([&] {
    enroll::enroll(dir, link, device_name, [&app](const std::string& step) { enroll_progress(app, step); },
                   session::kor_tunnel_starter());
  });
  return device_status(c.app);
}

Answer connect(Call& c) {
  auto dir = profile_dir(c.app);
  // Calling connect again keeps the connection that is already there instead of opening a second
  // one.
  if (!c.app.core.connection.get()) {
    std::shared_ptr<session::Connection> conn =
        run_blocking([&] { return session::Connection::open(dir, session::kor_tunnel_starter()); });
    // A successful open is taken as the sign that the device is active, so a record saying
    // otherwise is updated on disk and its verification code dropped.
    if (conn->device().status != "active") {
      enroll::DeviceState record = conn->device();
      record.status = "active";
      record.verification_code.reset();
      std::filesystem::path again;
      try {
        again = profile_dir(c.app);
      } catch (const Fail&) {
        // Without a profile folder the command fails, and the new connection is released here
        // without ever reaching Core.
        conn.reset();
        throw;
      }
      try {
        record.save(again);
      } catch (const std::exception&) {
        // The connection is kept and used all the same.
      }
    }
    c.app.core.connection.set(std::move(conn));
  }
  // Reached on repeated connects too, not only when a connection was just opened.
  if (c.app.core.update_checker_enabled.load())
    update::start_checker_once(c.app);
  else
    c.app.core.background_started.exchange(true);
  return device_status(c.app);
}

// Everything that uses the device's files is shut down before the files are deleted: windows and
// call first, then messenger, user files and connection.
Answer forget_device(Call& c) {
  if (c.app.shell.has_window("admin")) c.app.shell.close_window("admin");
  hang_up_call(c.app);
  auto messenger = c.app.core.messenger.take();
  // Work still running on it must not write the secret files again.
  if (messenger) messenger->close();
  drop_user_files(c.app.core);
  c.app.core.connection.set(nullptr);
  std::filesystem::path dir;
  try {
    dir = profile_dir(c.app);
  } catch (const Fail&) {
    messenger.reset();
    throw;
  }
  // Other commands may still hold the messenger through their own shared pointers, so this drops
  // only the reference held here; the close above is what stops it.
  messenger.reset();
  run_blocking([&] { forget_device_files(dir); });
  return Json(nullptr);
}

Answer setup_check(Call& c) {
  std::string address = c.args.str("address");
  std::string typed = c.args.str("code");
  SecretString code = firstsetup::secret_string(typed);
  // The plain copy is wiped before the check runs, because the check can throw and would skip a
  // later wipe.
  wipe(typed);
  firstsetup::SetupHello hello =
      run_blocking([&] { return firstsetup::check(address, std::string_view(code.data(), code.size())); });
  // Built before `hello` is moved into the pending setup; after the move its strings could no
  // longer be relied on.
  Json answer = Json::object();
  answer["server_name"] = hello.server_name;
  answer["rp_id"] = hello.rp_id;
  answer["version"] = hello.version;
  answer["resuming"] = hello.resuming;
  answer["password_min"] = hello.password_min;
  auto pending = std::make_shared<PendingSetup>();
  pending->value.hello = std::move(hello);
  pending->value.code = std::move(code);
  // Set only after a successful check, so a failed one leaves an earlier pending setup in place.
  c.app.core.setup.set(std::move(pending));
  return answer;
}

Answer setup_owner(Call& c) {
  firstsetup::Owner owner = read_owner(c.args);
  auto pending = c.app.core.setup.get();
  if (!pending) throw Fail{"setup_not_checked"};
  // Works on a copy and lets go of the shared one. Core keeps its pending setup, so the owner step
  // can be tried again after a failure without another check.
  firstsetup::PendingSetup copy = pending->value;
  pending.reset();
  std::string link = run_blocking([&] { return firstsetup::create_owner(copy, owner); });
  return Json(link);
}

Answer update_check(Call& c) {
  try {
    return update::check(c.app);
  } catch (const Fail&) {
    throw;
  } catch (const Error& e) {
    // Turned into Fail here so that the page gets the full text; run_body would pass an Error
    // through ui_error instead.
    throw Fail{e.full()};
  }
}

Answer update_install(Call& c) {
  update::install(c.app);
  return Json(nullptr);
}

}  // namespace kor::lib::cmd
