// Attachment endpoints: an object is announced with its length (checked for
// the shape of 4 MiB + 16-byte chunks and against the organisation's
// "max_upload_mb"), filled by chunk PUTs of exactly the expected length, and
// read back by byte range. An object with a lifetime is gone once it ends.
//
// Every endpoint needs a session of a member of the conversation; refusals:
// 401 "unauthenticated", 403 "not_member", 404 "not_found", 400
// "bad_request" / "bad_chunk", 413 "file_too_large", 416 "bad_range".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "orgserver.hpp"

namespace kor::orgserver {

Attachments::~Attachments() {
  if (dir.empty() || keep_files) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

namespace {

using Req = httplib::Request;
using Res = httplib::Response;

constexpr std::uint64_t kChunk = 4194304;
constexpr std::uint64_t kStored = kChunk + 16;

// The session's user, when the conversation exists and counts them as a
// member; otherwise the refusal is written. Locks the state itself.
std::optional<std::string> member(OrgServer& server, const Req& req, Res& res, const std::string& conversation) {
  auto user = server.session_user(req);
  if (!user) {
    OrgServer::refuse_unauthenticated(res);
    return std::nullopt;
  }
  State& st = server.state();
  std::lock_guard lock(st.mu);
  auto c = st.messaging.conversations.find(conversation);
  if (c == st.messaging.conversations.end()) {
    OrgServer::refuse(res, 404, "not_found");
    return std::nullopt;
  }
  if (std::find(c->second.members.begin(), c->second.members.end(), *user) == c->second.members.end()) {
    OrgServer::refuse(res, 403, "not_member");
    return std::nullopt;
  }
  return user;
}

// The live object of the path (state locked); expired ones are removed.
AttachmentObject* live_object(State& st, const std::string& conversation, const std::string& id) {
  auto it = st.attachments.objects.find(id);
  if (it == st.attachments.objects.end() || it->second.conversation != conversation) return nullptr;
  if (it->second.expires_ms != 0 && it->second.expires_ms <= st.now_ms()) {
    std::error_code ec;
    std::filesystem::remove(it->second.path, ec);
    st.attachments.objects.erase(it);
    return nullptr;
  }
  return &it->second;
}

std::uint64_t chunk_count(std::uint64_t length) { return (length + kStored - 1) / kStored; }

// Whether `length` is the length of an object: whole chunks and a last one
// of at least its 16-byte tag.
bool valid_length(std::uint64_t length) {
  if (length < 16) return false;
  std::uint64_t last = length - (chunk_count(length) - 1) * kStored;
  return last >= 16;
}

std::uint64_t max_upload_bytes(const Json& policies) {
  auto it = policies.find("max_upload_mb");
  std::uint64_t mb = 512;
  if (it != policies.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0) mb = it->get<std::uint64_t>();
  return mb * 1024 * 1024;
}

// "bytes=a-b" with a <= b.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(const std::string& header) {
  const std::string prefix = "bytes=";
  if (header.rfind(prefix, 0) != 0) return std::nullopt;
  auto dash = header.find('-', prefix.size());
  if (dash == std::string::npos) return std::nullopt;
  std::string a = header.substr(prefix.size(), dash - prefix.size()), b = header.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() <= 19 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(a) || !digits(b)) return std::nullopt;
  std::uint64_t from = std::stoull(a), to = std::stoull(b);
  if (from > to) return std::nullopt;
  return std::make_pair(from, to);
}

}  // namespace

void add_attachment_routes(OrgServer& server) {
  auto& http = server.http();

  http.Post(R"(/v1/conversations/([^/]+)/attachments)", [&server](const Req& req, Res& res) {
    const std::string conversation = req.matches[1];
    if (!member(server, req, res, conversation)) return;
    Json body;
    try {
      body = Json::parse(req.body);
    } catch (const std::exception&) {
    }
    if (!body.is_object() || !body.contains("size") || !body["size"].is_number_unsigned() ||
        !body.contains("expires_in") || !body["expires_in"].is_number_unsigned())
      return OrgServer::refuse(res, 400, "bad_request");
    const std::uint64_t length = body["size"].get<std::uint64_t>();
    const std::uint64_t lifetime = body["expires_in"].get<std::uint64_t>();
    if (!valid_length(length) || lifetime > 10ULL * 365 * 86400) return OrgServer::refuse(res, 400, "bad_request");
    State& st = server.state();
    std::lock_guard lock(st.mu);
    if (length - 16 * chunk_count(length) > max_upload_bytes(st.policies))
      return OrgServer::refuse(res, 413, "file_too_large", "size");
    Attachments& a = st.attachments;
    if (a.dir.empty()) {
      std::random_device rd;
      auto dir = std::filesystem::temp_directory_path() /
                 ("kor-attachments-" + std::to_string(rd()) + std::to_string(rd()));
      std::filesystem::create_directories(dir);
      a.dir = dir.string();
    }
    AttachmentObject obj;
    std::string id = "a" + std::to_string(a.next_id++);
    obj.conversation = conversation;
    obj.length = length;
    obj.expires_ms = lifetime == 0 ? 0 : st.now_ms() + static_cast<std::int64_t>(lifetime) * 1000;
    obj.path = (std::filesystem::path(a.dir) / id).string();
    int fd = ::open(obj.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return OrgServer::refuse(res, 500, "storage");
    ::close(fd);
    a.objects[id] = obj;
    OrgServer::reply(res, 200, Json{{"id", id}});
  });

  http.Put(R"(/v1/conversations/([^/]+)/attachments/([^/]+)/chunks/([0-9]{1,12}))",
           [&server](const Req& req, Res& res) {
             const std::string conversation = req.matches[1], id = req.matches[2];
             const std::uint64_t index = std::stoull(req.matches[3]);
             if (!member(server, req, res, conversation)) return;
             std::string path;
             std::uint64_t want = 0;
             {
               State& st = server.state();
               std::lock_guard lock(st.mu);
               AttachmentObject* obj = live_object(st, conversation, id);
               if (!obj) return OrgServer::refuse(res, 404, "not_found");
               std::uint64_t n = chunk_count(obj->length);
               if (index >= n) return OrgServer::refuse(res, 400, "bad_chunk", "index");
               want = index + 1 < n ? kStored : obj->length - index * kStored;
               path = obj->path;
             }
             if (req.body.size() != want) return OrgServer::refuse(res, 400, "bad_chunk", "length");
             int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
             bool ok = fd >= 0 && ::pwrite(fd, req.body.data(), req.body.size(),
                                           static_cast<off_t>(index * kStored)) == static_cast<ssize_t>(want);
             if (fd >= 0) ::close(fd);
             if (!ok) return OrgServer::refuse(res, 500, "storage");
             res.status = 204;
           });

  http.Get(R"(/v1/conversations/([^/]+)/attachments/([^/]+))", [&server](const Req& req, Res& res) {
    // The handler cuts the range itself, and refusals are never cut: the
    // library must not apply the range again. (Its Request is a plain local
    // of the server loop.)
    const_cast<Req&>(req).ranges.clear();
    const std::string conversation = req.matches[1], id = req.matches[2];
    if (!member(server, req, res, conversation)) return;
    std::string path;
    std::uint64_t length = 0;
    {
      State& st = server.state();
      std::lock_guard lock(st.mu);
      AttachmentObject* obj = live_object(st, conversation, id);
      if (!obj) return OrgServer::refuse(res, 404, "not_found");
      if (st.attachments.refuse_reads > 0) {
        --st.attachments.refuse_reads;
        return OrgServer::refuse(res, 503, "unavailable");
      }
      path = obj->path;
      length = obj->length;
    }
    auto range = byte_range(req.get_header_value("Range"));
    if (!range || range->second >= length || range->second - range->first >= kStored)
      return OrgServer::refuse(res, 416, "bad_range");
    // Serves what the file holds of the range (less when it was cut short).
    std::string out(range->second - range->first + 1, '\0');
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t got = fd >= 0 ? ::pread(fd, out.data(), out.size(), static_cast<off_t>(range->first)) : -1;
    if (fd >= 0) ::close(fd);
    if (got < 0) return OrgServer::refuse(res, 500, "storage");
    out.resize(static_cast<std::size_t>(got));
    res.status = 206;
    res.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                        std::to_string(range->first + out.size() - 1) + "/" + std::to_string(length));
    res.set_content(std::move(out), "application/octet-stream");
  });
}

}  // namespace kor::orgserver
