// The local server's folder: its state as JSON in "state.json" (accounts,
// devices, the sign-in rules, the enrollment service, the messaging state and
// its counters, the authority, the WireGuard keys and peers, the first-setup
// code), written through a temporary file; attachments in "attachments/".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orgserver.hpp"

namespace kor::localserver {

struct Peer {
  std::string public_key;
  std::string psk;
  std::string address;
};

// What the local server keeps beside the organisation server's State.
struct Saved {
  std::string ca_cert_pem;
  std::string ca_key_pem;
  std::string wg_private;
  std::string wg_public;
  int subnet = 240;
  int next_client = 2;
  std::vector<Peer> peers;
  std::string setup_code;
  orgserver::Json state;      // users, devices, auth
  orgserver::Json enrollment; // EnrollService::save
  orgserver::Json messaging;  // messaging_to_json
};

std::optional<Saved> load(const std::filesystem::path& dir);
// Writes the folder's state unless it reads `last` already; `last` becomes
// what the file holds.
void save(const std::filesystem::path& dir, const Saved& saved, std::string& last);

// The organisation server's accounts, devices and rules as JSON, and back.
// The state must be locked by the caller.
orgserver::Json state_to_json(const orgserver::State& st);
void state_from_json(orgserver::State& st, const orgserver::Json& j);

// Conversations, history records, attachments' index, sessions and the
// counters (persist_messaging.cpp). The state must be locked by the caller;
// the attachments' files live in `attachment_dir`, kept when the server stops.
orgserver::Json messaging_to_json(const orgserver::State& st);
void messaging_from_json(orgserver::State& st, const orgserver::Json& j, const std::filesystem::path& attachment_dir);

}  // namespace kor::localserver
