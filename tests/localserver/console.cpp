/*
 * Answers one typed line by splitting it into words, choosing a command by the first word and the
 * exact number of words, and turning what the administration object returns into indented text.
 * Nothing is kept between calls: users, devices and the pause after wrong codes all live behind
 * `admin`. The two listing commands build their text in helpers of their own, the others inline.
 */
#include "console.hpp"

#include <algorithm>
#include <sstream>
#include <vector>

namespace kor::localserver {

namespace {

// Kept by hand: a command added to console_answer needs its own line here.
constexpr const char* kHelp =
    "  help             this list\n"
    "  users            the users and how many devices each has\n"
    "  adduser NAME     adds a user and prints the initial password\n"
    "  link NAME        prints an enrollment link for that user\n"
    "  devices          the devices, with the code of each pending one\n"
    "  approve CODE     approves the pending device that shows CODE (or: approve all)\n"
    "  revoke DEVICE    revokes a device (its id, as \"devices\" lists it)\n";

// Splits at any run of whitespace, so "  approve   123456\r" gives two words and a blank line
// gives none. There is no quoting: an argument can't contain a space.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

std::string users_text(orgserver::Administration& admin) {
  auto rows = admin.users();
  std::ostringstream out;
  out << "  " << orgserver::counted(rows.size(), "user", "users") << "\n";
  for (const auto& u : rows)
    out << "  " << u.username << (u.can_admin ? " (administrator)" : "") << ", "
        << orgserver::counted(static_cast<size_t>(u.devices), "device", "devices") << "\n";
  return out.str();
}

std::string devices_text(orgserver::Administration& admin) {
  auto rows = admin.devices();
  // Revoked devices stay in `rows` and are listed below; only the headline leaves them out. Three
  // rows with one revoked give "2 devices (and 1 revoked)". The subtraction can't wrap, since the
  // revoked are counted from the same rows.
  const auto revoked = static_cast<size_t>(
      std::count_if(rows.begin(), rows.end(), [](const orgserver::DeviceRow& d) { return d.status == "revoked"; }));
  std::ostringstream out;
  out << "  " << orgserver::counted(rows.size() - revoked, "device", "devices");
  if (revoked > 0) out << " (and " << revoked << " revoked)";
  out << "\n";
  for (const auto& d : rows) {
    out << "  " << d.id << "  " << d.username << "  " << (d.hostname.empty() ? "-" : d.hostname) << "  " << d.status;
    if (d.verification_code) out << "  code " << *d.verification_code;
    if (d.status == "locked") out << " (no code approves it any more: revoke it and send a new link)";
    out << "\n";
  }
  return out.str();
}

}  // namespace

// Each command asks for its exact word count, so "users x" or a bare "approve" falls through to
// the unknown-command answer at the end.
std::string console_answer(orgserver::Administration& admin, const std::string& line) {
  std::vector<std::string> w = words(line);
  if (w.empty()) return "";
  const std::string& cmd = w[0];
  if (cmd == "help" && w.size() == 1) return kHelp;
  if (cmd == "users" && w.size() == 1) return users_text(admin);
  if (cmd == "devices" && w.size() == 1) return devices_text(admin);
  if (cmd == "adduser" && w.size() == 2) {
    auto r = admin.add_user(w[1]);
    // `r.text` has two meanings: the reason when adding failed, the initial password when it
    // worked.
    if (!r.ok) return "  " + r.text + "\n";
    return "  added " + w[1] + "; initial password (to change at the first sign-in): " + r.text +
           "\n  send an enrollment link with: link " + w[1] + "\n";
  }
  if (cmd == "link" && w.size() == 2) {
    auto r = admin.link(w[1]);
    return "  " + r.text + "\n";
  }
  if (cmd == "approve" && w.size() == 2) {
    // Tested before any code is tried, so the word "all" never reaches approve() as a wrong code.
    if (w[1] == "all") return "  approved " + orgserver::counted(static_cast<size_t>(admin.approve_all()), "device", "devices") + "\n";
    switch (admin.approve(w[1])) {
      case orgserver::Approval::approved:
        return "  approved\n";
      case orgserver::Approval::locked:
        return std::string("  ") + orgserver::kLockedSentence + "\n";
      case orgserver::Approval::paused:
        // The seconds left are asked for at each answer, so they count down: 60 when the pause
        // begins, 30 for a try half a minute later.
        return "  too many codes were tried here that belong to no pending device: the next try is taken in " +
               orgserver::counted(static_cast<size_t>(admin.console_pause_left()), "second", "seconds") + "\n";
      case orgserver::Approval::wrong_code:
        break;
    }
    return "  no pending device has that code\n";
  }
  if (cmd == "revoke" && w.size() == 2) return admin.revoke(w[1]) ? "  revoked\n" : "  no device has that id\n";
  return "  unknown command \"" + line + "\"; type help for the list\n";
}

}  // namespace kor::localserver
