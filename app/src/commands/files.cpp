// File commands: sending a staged file, previewing and saving a received
// one, picking files and the organisation's file policy.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "attachments/chunks.hpp"
#include "attachments/transfer.hpp"
#include "commands/commands.hpp"
#include "messaging/safe_save.hpp"
#include "messaging/stage.hpp"
#include "messenger/messenger.hpp"
#include "session/connection.hpp"
#include "util/utf8.hpp"

namespace kor::lib {

namespace {

// One transfer in progress for as long as it lives (the update installer
// waits for none).
class TransferCount {
 public:
  // Held on the stack for a whole transfer, so the count drops on each way out, exceptions
  // included. A copy would decrement twice for one increment, hence the deleted copy operations.
  explicit TransferCount(Core& core) : core_(core) { ++core_.transfers; }
  ~TransferCount() { --core_.transfers; }
  TransferCount(const TransferCount&) = delete;
  TransferCount& operator=(const TransferCount&) = delete;

 private:
  Core& core_;
};

// Keeps a reference to the application, so the callback must not outlive it, but owns its copy of
// the id. That is the staged id for an upload and the message id for a download.
attachments::Progress transfer_progress(App& app, std::string id) {
  return [&app, id = std::move(id)](std::uint64_t done, std::uint64_t total) {
    app.shell.emit_all("transfer", Json{{"id", id}, {"done", done}, {"total", total}});
  };
}

// A staged file's bytes: a file opened once, or the pasted bytes.
class StagedSource {
 public:
  // Borrows the entry: pasted bytes are read through a pointer into it, so the entry must stay in
  // place while the source lives. Once construction succeeds, either fd_ or bytes_ is set, not
  // both.
  explicit StagedSource(const StagedEntry& entry) {
    if (const auto* path = std::get_if<std::filesystem::path>(&entry.source)) {
      do {
        fd_ = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
      } while (fd_ < 0 && errno == EINTR);
      if (fd_ < 0) throw Fail{"file_unreadable"};
    } else {
      bytes_ = &std::get<Bytes>(entry.source);
    }
  }
  ~StagedSource() {
    if (fd_ >= 0) ::close(fd_);
  }
  StagedSource(const StagedSource&) = delete;
  StagedSource& operator=(const StagedSource&) = delete;

  // Gives at most n bytes and 0 at the end, and the caller must accept short reads. Ten pasted
  // bytes read with n = 4 come as 4, 4, 2, then 0.
  std::size_t read(std::uint8_t* buf, std::size_t n) {
    if (bytes_) {
      std::size_t k = std::min(n, bytes_->size() - pos_);
      std::memcpy(buf, bytes_->data() + pos_, k);
      pos_ += k;
      return k;
    }
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno != EINTR) throw Error(std::string("reading the file: ") + std::strerror(errno));
    }
  }

 private:
  int fd_ = -1;
  const Bytes* bytes_ = nullptr;
  std::size_t pos_ = 0;
};

struct FilePolicy {
  std::uint64_t max_upload_mb = 512;
  bool allow_downloads = true;
  Json to_json() const { return Json{{"max_upload_mb", max_upload_mb}, {"allow_downloads", allow_downloads}}; }
};

// Starts from the defaults and overrides a field only with a value of the right type. A session
// that cannot be fetched throws instead of yielding the defaults.
FilePolicy load_file_policy(Core& core) {
  auto conn = connection(core);
  json::Json session = run_blocking([&] { return conn->get_session(); });
  FilePolicy p;
  if (!session.is_object()) return p;
  auto pol = session.find("policies");
  if (pol == session.end() || !pol->is_object()) return p;
  // -1 and 2.5 both leave the limit at 512, while 0 is taken as it is. Without the sign check, -1
  // would be read as a huge unsigned number.
  if (auto it = pol->find("max_upload_mb");
      it != pol->end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0))
    p.max_upload_mb = it->get<std::uint64_t>();
  if (auto it = pol->find("allow_downloads"); it != pol->end() && it->is_boolean())
    p.allow_downloads = it->get<bool>();
  return p;
}

}  // namespace

namespace cmd {

Answer send_file(Call& c) {
  auto conversation = c.args.str("conversation");
  auto id = c.args.str("id");
  auto caption = trim_unicode(utf8::lossy(c.args.str("caption")));
  auto expires_in = c.args.opt_u32("expiresIn");
  if (utf8::length(caption) > 20000) throw Fail{"invalid_message"};
  auto m = signed_in_messenger(c.app.core);
  // The entry is out of the table while the upload runs, so a second send of the same id then gets
  // "file_gone". The checks above come first so that an overlong caption or a missing sign-in
  // leaves the file staged.
  std::optional<StagedEntry> entry = c.app.core.staged.with([&](auto& table) -> std::optional<StagedEntry> {
    auto it = table.find(id);
    if (it == table.end()) return std::nullopt;
    StagedEntry e = std::move(it->second);
    table.erase(it);
    return e;
  });
  if (!entry) throw Fail{"file_gone"};
  TransferCount counting(c.app.core);
  try {
    // Declared inside the try block, so it is destroyed before the handler moves away the entry it
    // points into.
    StagedSource source(*entry);
    auto read = [&](std::uint8_t* buf, std::size_t n) { return source.read(buf, n); };
    return run_blocking([&] {
      return attachments::upload(*m, conversation, entry->name, entry->size, read, caption, expires_in,
                                 transfer_progress(c.app, id))
          .to_json();
    });
  } catch (...) {
    // Staged again under its id, so that the user can retry.
    c.app.core.staged.with([&](auto& table) { table[id] = std::move(*entry); });
    throw;
  }
}

Answer file_preview(Call& c) {
  auto conversation = c.args.str("conversation");
  auto message = c.args.str("message");
  auto m = signed_in_messenger(c.app.core);
  return Answer::bytes(run_blocking([&] { return attachments::preview(*m, conversation, message); }));
}

Answer save_file(Call& c) {
  auto conversation = c.args.str("conversation");
  auto message = c.args.str("message");
  // Fetched anew for each save and checked before the dialog, so the user is not asked for a path
  // that would then be refused.
  if (!load_file_policy(c.app.core).allow_downloads) throw Fail{"downloads_disabled"};
  auto m = signed_in_messenger(c.app.core);
  std::optional<messenger::FileRef> info = m->file_info(conversation, message);
  if (!info) throw Fail{"not_found"};
  std::optional<std::filesystem::path> chosen =
      run_blocking([&] { return c.app.shell.save_dialog(attachments::sanitize_file_name(info->name)); });
  // Closing the dialog is not an error and answers null. Counting starts below, so an open dialog
  // is not a transfer.
  if (!chosen || chosen->empty() || !chosen->is_absolute()) return Json(nullptr);
  TransferCount counting(c.app.core);
  return run_blocking([&] {
    SafeSave out(*chosen);
    attachments::download(
        *m, conversation, message, [&](const std::uint8_t* p, std::size_t n) { out.write(p, n); },
        transfer_progress(c.app, message));
    // Reached only when the download returned normally; an exception leaves the scope uncommitted.
    out.commit();
    return Json(chosen->string());
  });
}

Answer file_policy(Call& c) { return load_file_policy(c.app.core).to_json(); }

Answer pick_files(Call& c) {
  auto picked = run_blocking([&] { return c.app.shell.pick_files(true, {}); });
  if (!picked) return Json::array();
  std::vector<std::filesystem::path> local;
  // Entries without an absolute path are skipped silently: of "/a/x.txt" and "x.txt" only the
  // first is staged.
  for (auto& p : *picked)
    if (!p.empty() && p.is_absolute()) local.push_back(std::move(p));
  return to_json(staged_from_paths(c.app, local));
}

}  // namespace cmd
}  // namespace kor::lib
