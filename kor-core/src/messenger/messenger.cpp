#include "messenger/messenger.hpp"

#include <cstdio>
#include <system_error>

#include "enroll/devicestate.hpp"
#include "session/connection.hpp"
#include "tpm/sealed.hpp"
#include "tpm/sealed_journal.hpp"
#include "util/atomic_file.hpp"
#include "util/error.hpp"

namespace kor::messenger {

namespace fs = std::filesystem;

json::OrderedJson NewMessageNotice::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["conversation"] = conversation;
  j["kind"] = kind;
  j["name"] = name;
  j["sender_name"] = sender_name;
  j["body"] = body;
  j["file_name"] = file_name ? json::OrderedJson(*file_name) : json::OrderedJson(nullptr);
  j["message_kind"] = message_kind;
  j["verified"] = verified;
  return j;
}

json::OrderedJson CallNotice::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["type"] = incoming ? "incoming" : answered_elsewhere ? "answered" : "ended";
  j["conversation"] = conversation;
  j["call_id"] = call_id;
  if (incoming) {
    j["from"] = from;
    j["kind"] = kind;
    j["title"] = title;
  }
  return j;
}

std::shared_ptr<Messenger> Messenger::open(std::shared_ptr<session::Connection> connection,
                                           const fs::path& profile_dir, DiagnosticSink diag) {
  std::optional<session::SessionUser> user = connection->user();
  if (!user) throw Error("not signed in");
  const std::string device_id = connection->device().device_id;
  const std::string identity = user->id + ":" + device_id;

  OpenedStore opened = open_store_file(profile_dir / "messages.secret");
  LocalStore store = std::move(opened.store);
  // The account this device belongs to: pinned in its record, or, on a
  // device that signed in before pins were kept, the user its store was
  // written for. The server naming another user deletes nothing here.
  std::optional<std::string> pinned = connection->pinned_user();
  const bool pinned_before = pinned.has_value();
  const std::string own_suffix = ":" + device_id;
  if (!pinned && store.owner.size() > own_suffix.size() && store.owner.ends_with(own_suffix))
    pinned = store.owner.substr(0, store.owner.size() - own_suffix.size());
  auto refuse = [&] {
    connection->set_token(std::nullopt);
    connection->set_user(std::nullopt);
    connection->set_prf(std::nullopt);
    throw Error("account_mismatch");
  };
  if (pinned && *pinned != user->id) refuse();
  std::error_code ec;
  if (!store.owner.empty() && store.owner != identity) {
    // Written under another device id: what an earlier enrollment of this
    // profile left behind.
    fs::remove(profile_dir / "mls.secret", ec);
    fs::remove(profile_dir / "history.secret", ec);
    store = LocalStore{};
    opened.journal.clear();
  } else if (store.owner.empty()) {
    size_t removed = std::erase_if(store.conversations, [&](const auto& entry) {
      const auto& info = entry.second.info;
      if (!info) return true;
      for (const auto& m : info->members)
        if (m.user_id == user->id) return false;
      return true;
    });
    if (removed > 0) store.version = 0;
  }
  store.owner = identity;
  // Posts settled since the store was written; their records go after the first save.
  std::vector<std::pair<std::string, std::string>> journaled;
  std::set<std::string> journaled_ids;
  for (const auto& post : opened.journal)
    if (auto id = settle_journaled(store, post, user->id)) {
      journaled.emplace_back(post.conversation, *id);
      journaled_ids.insert(*id);
    }

  std::unique_ptr<mls::MlsState> state;
  try {
    state = mls::open(profile_dir / "mls.secret", identity);
  } catch (const Error& e) {
    if (e.message().find("another identity") == std::string::npos) throw;
    // Only a state that is surely not this account's may go; without a
    // pin, the server's answer alone decides nothing.
    if (!pinned) refuse();
    fs::remove(profile_dir / "mls.secret", ec);
    state = mls::open(profile_dir / "mls.secret", identity);
  }

  std::shared_ptr<Messenger> m(new Messenger());
  m->sealer_ = state->sealer;
  m->mls_ = std::move(state);
  m->store_ = std::move(store);
  m->connection_ = std::move(connection);
  m->profile_dir_ = profile_dir;
  m->user_id_ = user->id;
  m->device_id_ = device_id;
  m->diag_ = std::move(diag);
  m->settled_records_ = std::move(journaled);
  // Own payloads that a crash caught before their answer or the next save.
  for (const auto& [conversation, record] : mls::outgoing(*m->mls_)) {
    try {
      // Settled in the store or its journal already: the record goes after the first save.
      if (auto settled = take_outgoing_record(m->store_.conversations[conversation], record, journaled_ids))
        m->settled_records_.emplace_back(conversation, *settled);
    } catch (const std::exception&) {
      // Not a record of this program: left as it is.
    }
  }
  // Nothing an older version queued for another direct conversation goes
  // out; the MLS records of dropped copies go after the first save.
  for (auto& dropped : keep_pairs_apart(m->store_, m->user_id_)) m->settled_records_.push_back(std::move(dropped));
  if (opened.kept_aside)
    m->diagnose("the message store could not be read; it was kept as " + opened.kept_aside->filename().string());
  for (const auto& line : m->mls_->skipped) m->diagnose("the MLS state: left out " + line);
  // An acceptance writes "mls.secret" first: a stop before the message
  // store's write leaves a conversation marked held whose devices are all
  // accepted, and the mark goes here.
  for (auto& [id, c] : m->store_.conversations) {
    if (!c.key_change) continue;
    try {
      const mls::Group& group = mls::load_group(*m->mls_, mls::group_id_of(id));
      if (trust::device_trust(*m->mls_).waiting(group.members()).empty()) c.key_change = false;
    } catch (const std::exception&) {
    }
  }
  m->save();
  if (!pinned_before) m->pin_account();
  return m;
}

void Messenger::pin_account() {
  try {
    if (std::optional<enroll::DeviceState> record = enroll::DeviceState::load(profile_dir_);
        record && record->user_id != user_id_) {
      record->user_id = user_id_;
      record->save(profile_dir_);
    }
  } catch (const std::exception& e) {
    // Pinned for this run; the store's owner pins it again at the next start.
    diagnose("the device record could not keep its account: " + Error::from(e).full());
  }
  connection_->pin_user(user_id_);
}

void Messenger::save() {
  if (closed_.load()) return;
  std::vector<std::pair<std::string, std::string>> written;
  {
    std::lock_guard lock(store_mu_);
    std::string text = store_.serialize();
    Bytes sealed = sealer_->seal(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    wipe(text);
    fsx::replace_file(profile_dir_ / "messages.secret",
                      std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()), 0600);
    store_tag_ = store_tag(sealed.data(), sealed.size());
    // Folded in: the journal starts again after this file. (Left behind, its
    // entries name the file before and are never applied.)
    std::error_code ec;
    fs::remove(profile_dir_ / kJournalFile, ec);
    journal_ok_ = !ec;
    written.swap(settled_records_);
  }
  // Settled on disk: later writes of "mls.secret" may go without their
  // records. (The MLS state's table has its own lock; a caller may hold the
  // MLS lock or not.)
  for (const auto& [conversation, id] : written) mls::drop_outgoing(*mls_, conversation, id);
}

bool Messenger::journal_settled(const std::string& conversation, const std::string& record, std::int64_t seq) {
  if (closed_.load() || !journal_ok_ || store_tag_.empty()) return false;
  std::string text = SettledPost{store_tag_, conversation, record, seq}.serialize();
  bool ok = true;
  try {
    devicekey::append_sealed_entry(*sealer_, profile_dir_ / kJournalFile,
                                   reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  } catch (const std::exception&) {
    journal_ok_ = false;  // it may end in a torn entry now: nothing goes after it
    ok = false;
  }
  wipe(text);
  return ok;
}

Messenger::SendUnderWay::SendUnderWay(Messenger& m) : m_(m) {
  std::lock_guard lock(m_.sends_mu_);
  if (m_.closing_) return;
  ++m_.sends_;
  admitted_ = true;
}

Messenger::SendUnderWay::~SendUnderWay() {
  if (!admitted_) return;
  std::lock_guard lock(m_.sends_mu_);
  if (--m_.sends_ == 0) m_.sends_done_.notify_all();
}

void Messenger::close() {
  // The sends under way end first, each through its answer and the save of
  // what it spent; none starts from here on.
  {
    std::unique_lock lock(sends_mu_);
    closing_ = true;
    sends_done_.wait(lock, [this] { return sends_ == 0; });
  }
  // Then the passes under way: a change-feed pass holds the sync lock while
  // it applies an answer, and whoever changes the MLS state holds the MLS
  // lock through both writes.
  std::lock_guard sync_lock(sync_mu_);
  std::lock_guard lock(mls_mu_);
  closed_.store(true);
  if (std::string failure = mls::close(*mls_); !failure.empty())
    diagnose("the MLS state's journal is left for the next start: " + failure);
}

void Messenger::diagnose(const std::string& line) const {
  std::fprintf(stderr, "%s\n", line.c_str());
  if (diag_) diag_(line);
}

std::vector<NewMessageNotice> Messenger::take_new_messages() {
  std::lock_guard lock(notices_mu_);
  return std::exchange(new_messages_, {});
}

std::vector<CallNotice> Messenger::take_call_notices() {
  std::lock_guard lock(calls_mu_);
  return std::exchange(call_notices_, {});
}

void Messenger::on_call_notices(std::function<void()> ready) {
  std::lock_guard lock(calls_mu_);
  call_notices_ready_ = std::move(ready);
}

size_t Messenger::drop_expired(std::int64_t now_ms) {
  std::lock_guard lock(store_mu_);
  size_t n = 0;
  for (auto& [id, c] : store_.conversations)
    n += std::erase_if(c.messages, [&](const ChatMessage& m) { return m.expires_at && *m.expires_at <= now_ms; });
  return n;
}

size_t Messenger::drop_older_than(std::int64_t cutoff_ms) {
  std::lock_guard lock(store_mu_);
  size_t n = 0;
  for (auto& [id, c] : store_.conversations)
    n += std::erase_if(c.messages, [&](const ChatMessage& m) { return m.sent_at < cutoff_ms; });
  return n;
}

LocalConversation& Messenger::entry(const std::string& conversation) { return store_.conversations[conversation]; }

}  // namespace kor::messenger
