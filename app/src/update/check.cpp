/*
 * Asks the server for a newer release, decides when it may install itself, and publishes the
 * outcome. check drives the rest: the answer is verified, parsed, held against the last accepted
 * publication time by accept_release, and timed by judge_offer. Both of these change the Saved
 * record, which check loads beforehand and stores afterwards, also when the check failed. The
 * app's update state carries the status and the pending package, and emit_update sends the status
 * out after each change.
 */
#include "update/check.hpp"

#include "state/config.hpp"
#include "commands/dispatch.hpp"
#include "session/answer.hpp"
#include "session/connection.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace kor::update {

namespace fs = std::filesystem;

namespace {

// Seconds of -9999-01-01 and 9999-12-31T23:59:59, the range of representable times.
constexpr std::int64_t kMinSecs = -377705116800;
constexpr std::int64_t kMaxSecs = 253402300799;

std::string escaped(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

// An equal time passes, so the same release can be offered at each check: with 1700000000 saved,
// 1700000000 is accepted and 1699999999 is a rollback. A saved time outside the range is passed
// over, as a huge one would refuse every real release. On a rollback the record stays unchanged.
void accept_release(const Release& release, Saved& saved) {
  if (saved.last_accepted && *saved.last_accepted >= kMinSecs && *saved.last_accepted <= kMaxSecs &&
      release.published.secs < *saved.last_accepted)
    throw UpdateError(UpdateErrorKind::Rollback);
  saved.last_accepted = release.published.secs;
}

Offer judge_offer(const Release& release, const ReleasePackage& package, const std::string& policy, Saved& saved,
                  std::int64_t now_ms) {
  Offer o;
  o.version = package.version.text();
  // The first sighting is renewed only when the version changes, so repeated checks do not push
  // the install time back.
  if (!saved.first_seen || saved.first_seen->first != o.version) saved.first_seen = std::make_pair(o.version, now_ms);
  // Severity is tested before policy, so a release that is not "normal" gets a time even under
  // "it". A policy text not named here falls to the delayed case.
  if (release.severity != "normal" || policy == "auto")
    o.auto_at = now_ms;
  else if (policy == "it")
    o.auto_at = std::nullopt;
  else
    o.auto_at = saved.first_seen->second + kInstallDelayMs;
  if (saved.failed && saved.failed->version == o.version) {
    // Holds back urgent releases as well, and only ever moves the time later. An offer with no
    // time of its own gets none from a failure.
    if (o.auto_at) o.auto_at = std::max(*o.auto_at, saved.failed->at + kFailureBackoffMs);
    o.error = saved.failed->error;
  }
  return o;
}

// Absent values are written as null, so a reader finds the same eight keys in each status.
lib::Json status_json(bool supported, const std::string& installed, const std::string& policy,
                      const std::optional<lib::Json>& available, const std::string& status,
                      const std::optional<std::string>& error, std::optional<std::int64_t> last_check,
                      std::optional<std::int64_t> auto_at) {
  lib::Json s = lib::Json::object();
  s["supported"] = supported;
  s["installed"] = installed;
  s["policy"] = policy;
  s["available"] = available ? *available : lib::Json(nullptr);
  s["status"] = status;
  s["error"] = error ? lib::Json(*error) : lib::Json(nullptr);
  s["last_check"] = last_check ? lib::Json(*last_check) : lib::Json(nullptr);
  s["auto_at"] = auto_at ? lib::Json(*auto_at) : lib::Json(nullptr);
  return s;
}

// Turns lib::Fail into kor::Error, so callers here meet one error type for a missing profile
// folder and for one that cannot be created.
fs::path state_path(lib::App& app) {
  fs::path dir;
  try {
    dir = lib::profile_dir(app);
  } catch (const lib::Fail& f) {
    throw Error(f.text);
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message());
  return dir / kStateFile;
}

// A front end that cannot be reached must not undo the state change or end the check, so
// exceptions from the shell stop here.
void emit_update(lib::App& app, const lib::Json& status) {
  try {
    app.shell.emit_all("update", status);
  } catch (const std::exception&) {
  }
}

// Changes two keys and leaves the others, so the offer and its install time stay visible while the
// phase moves on.
void set_update_phase(lib::App& app, const std::string& status, const std::optional<std::string>& error) {
  app.core.update.with([&](lib::UpdateState& u) {
    u.status["status"] = status;
    u.status["error"] = error ? lib::Json(*error) : lib::Json(nullptr);
    emit_update(app, u.status);
  });
}

lib::Json check(lib::App& app) {
  // These steps run before "checking" is published: if one throws, the error goes to the caller
  // and the shown status stays as it was.
  auto conn = lib::connection(app.core);
  fs::path path = state_path(app);
  const std::string installed = lib::app_version();
  ReleaseVersion running = parse_version(installed);
  app.core.update.with([&](lib::UpdateState& u) {
    u.status["status"] = "checking";
    u.status["supported"] = true;
    u.status["installed"] = installed;
    emit_update(app, u.status);
  });

  // Stays "user" when the session cannot be read or names no policy; the check goes on, and a
  // normal release then waits out the install delay.
  std::string policy = "user";
  try {
    json::Json s = conn->get("/session");
    if (s.is_object() && s.contains("client_updates") && s["client_updates"].is_string())
      policy = s["client_updates"].get<std::string>();
  } catch (const std::exception&) {
  }
  std::int64_t last_check = static_cast<std::int64_t>(util::now_ms());
  std::optional<lib::Json> available;
  std::string status = "up_to_date";
  std::optional<std::string> error;
  std::optional<std::int64_t> auto_at;
  std::shared_ptr<const ReleasePackage> pending;
  Saved saved = load_saved(path);
  std::string line;
  try {
    session::HttpRequest req = conn->request("GET", "/client/update?platform=macos");
    session::HttpResponse r = conn->client().send(req);
    // 204 means the server has no release to give, so "up_to_date" stands.
    if (r.status != 204) {
      json::Json answer = session::read_answer<json::Json>(r);
      Release release = parse_release(verify_release(answer));
      accept_release(release, saved);
      // Only a strictly newer version is offered; with an equal or older one the status stays
      // "up_to_date", though its publication time has been recorded.
      if (release.client_mac && release.client_mac->version > running) {
        Offer o = judge_offer(release, *release.client_mac, policy, saved, static_cast<std::int64_t>(util::now_ms()));
        auto_at = o.auto_at;
        error = o.error;
        status = "idle";
        lib::Json a = lib::Json::object();
        a["version"] = o.version;
        a["severity"] = release.severity;
        a["notes"] = release.notes;
        available = a;
        pending = std::make_shared<const ReleasePackage>(*release.client_mac);
        line = "check: " + o.version + " offered (" + release.severity + "), policy " + policy + ", installs at " +
               (auto_at ? "Some(" + std::to_string(*auto_at) + ")" : std::string("None")) + ", last failure " +
               (error ? "Some(" + escaped(*error) + ")" : std::string("None"));
      }
    }
  } catch (const Error& e) {
    // Clears whatever the offer had set, so a failed check publishes neither a package nor an
    // install time.
    status = "failed";
    error = e.full();
    available.reset();
    pending.reset();
    auto_at.reset();
  } catch (const std::exception& e) {
    status = "failed";
    error = e.what();
    available.reset();
    pending.reset();
    auto_at.reset();
  }
  if (status == "failed")
    line = "check failed: " + *error;
  else if (!pending)
    line = "check: up to date, policy " + policy;
  log(path, line);
  store_saved(saved, path);
  lib::Json result = status_json(true, installed, policy, available, status, error, last_check, auto_at);
  // Status and package are replaced in the same callback so that they match; a null package drops
  // an earlier offer.
  app.core.update.with([&](lib::UpdateState& u) {
    u.status = result;
    u.package = pending;
    emit_update(app, u.status);
  });
  return result;
}

}  // namespace kor::update
