/*
 * Sends files as sealed chunks and fetches them back, holding about one chunk in memory at a time.
 * An upload registers the object with the server, seals and sends the chunks in order while
 * hashing the plaintext, and last sends the chat message that carries the key and the hash. A
 * download starts from that message's reference, fetches each chunk by byte range, opens it and
 * hands it to the sink, and compares the hash at the end. A preview is a download gathered in
 * memory, limited by type and size. Chunk requests in both directions share one retry loop.
 */
#include "attachments/transfer.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <thread>

#include "attachments/chunks.hpp"
#include "messenger/requests.hpp"
#include "session/connection.hpp"
#include "util/ossl.hpp"
#include "util/secret.hpp"

namespace kor::attachments {

namespace {

constexpr int kAttempts = 6;
constexpr std::uint64_t kRefusalRoom = 64 * 1024;
constexpr std::chrono::milliseconds kFirstPause{1000};

std::string segment(const std::string& id) {
  // "." and ".." alone would move up the path.
  return id == "." ? "%2E" : id == ".." ? "%2E%2E" : messenger::percent_encode(id);
}

std::string attachment_path(const std::string& conversation, const std::string& attachment) {
  return messenger::conversation_path(conversation, "/attachments/" + segment(attachment));
}

// Thrown by an attempt that must not be repeated.
struct Final {
  // Not derived from std::exception, so the general handler in with_retry does not take it for a
  // failure to repeat; its own handler unwraps the error.
  Error error;
};

// Runs one chunk request; a refusal of the server is final, anything else is
// tried again after a growing pause. `on_retry` sees each failure that will
// be retried.
template <class F>
auto with_retry(F&& attempt, const std::function<void(const Error&)>& on_retry) {
  for (int n = 1;; ++n) {
    try {
      return attempt();
    } catch (const Final& f) {
      throw f.error;
    } catch (const std::exception& e) {
      Error err = messenger::as_error(e);
      // An error with an API error is the server's own answer, which ends the loop at once, as
      // does the sixth failure.
      if (err.api_error() || n == kAttempts) throw err;
      if (on_retry) on_retry(err);
      // Blocks the calling thread for 1, 2, 4, 8 and 16 seconds, so up to 31 seconds of pauses for
      // one chunk.
      std::this_thread::sleep_for(kFirstPause * (1 << (n - 1)));
    }
  }
}

struct Sha256 {
  ossl::MdCtx ctx{EVP_MD_CTX_new()};
  Sha256() {
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw Error("SHA-256 unavailable");
  }
  void add(const std::uint8_t* p, std::size_t n) {
    if (EVP_DigestUpdate(ctx.get(), p, n) != 1) throw Error("SHA-256 failed");
  }
  // Finishes the digest, so it is called once, after the last add().
  std::string hex() {
    std::uint8_t d[32];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), d, &len) != 1) throw Error("SHA-256 failed");
    return hex_encode(d, sizeof d);
  }
};

// Reads exactly `want` bytes unless the source ends first; the count read.
std::size_t read_full(const Source& source, std::uint8_t* buf, std::size_t want) {
  std::size_t got = 0;
  // A source may return fewer bytes than asked for; only 0 means its end. When nothing is wanted,
  // the source is not called.
  while (got < want) {
    std::size_t n = source(buf + got, want - got);
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

messenger::ChatMessage upload(messenger::Messenger& m, const std::string& conversation, const std::string& raw_name,
                              std::uint64_t size, const Source& source, const std::string& caption,
                              std::optional<std::uint32_t> lifetime, const Progress& progress) {
  const std::string name = sanitize_file_name(raw_name);
  FileKey key = new_file_key();
  // A size that cannot be laid out is refused here, before the server is asked for anything.
  const Layout layout = Layout::of(size);
  session::Connection& conn = m.connection();

  json::Json request = json::Json::object();
  request["expires_in"] = lifetime ? *lifetime : 0u;
  // The server is told the sealed length: a file of 5242880 bytes takes 2 chunks and is announced
  // as 5242912.
  request["size"] = layout.object_length();
  json::Json answer = conn.post(messenger::conversation_path(conversation, "/attachments"), request);
  auto id_it = answer.is_object() ? answer.find("id") : answer.end();
  if (!answer.is_object() || id_it == answer.end() || !id_it->is_string()) throw Error("no attachment id");
  const std::string attachment = id_it->get<std::string>();
  const std::string base = attachment_path(conversation, attachment) + "/chunks/";

  std::string fingerprint;
  try {
    SecretBytes buffer(static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunkSize)));
    std::string stored;
    Sha256 sha;
    std::uint64_t done = 0;
    for (std::uint64_t i = 0; i < layout.chunks; ++i) {
      const auto len = static_cast<std::size_t>(layout.plain_length(i));
      // The length was already announced to the server and decides which chunk is last, so a
      // source that ends early stops the upload.
      if (read_full(source, buffer.data(), len) != len) throw Error("the file changed while it was being sent");
      sha.add(buffer.data(), len);
      stored.resize(len + kTagSize);
      seal_chunk(key, layout, i, buffer.data(), len, reinterpret_cast<std::uint8_t*>(stored.data()));
      const std::string path = base + std::to_string(i);
      // The chunk is sealed once, outside the repeated call, so each attempt sends the same bytes
      // under the same nonce.
      with_retry([&] { return conn.put_bytes(path, stored); },
                 [&](const Error& e) {
                   m.diagnose("attachment " + attachment + ", chunk " + std::to_string(i) + ": " + e.full() +
                              "; retrying");
                 });
      done += len;
      if (progress) progress(done, size);
    }
    // Asks for one byte past the announced size. A file that grew would otherwise be sent cut off,
    // with a fingerprint matching only its beginning.
    std::uint8_t extra = 0;
    if (source(&extra, 1) != 0) throw Error("the file changed while it was being sent");
    fingerprint = sha.hex();
  } catch (const std::exception& e) {
    throw messenger::as_error(e).context("uploading the file");
  }

  messenger::FileRef ref;
  ref.id = attachment;
  ref.name = name;
  ref.size = size;
  ref.mime = mime_type(name);
  ref.key = encode_file_key(key);
  // The hash covers the plaintext, so the receiver can check the file as a whole after opening its
  // chunks.
  ref.sha256 = fingerprint;
  // Sent only after every chunk has gone through, so the message does not point at an unfinished
  // object.
  messenger::ChatMessage sent = m.send_message(conversation, caption, ref, lifetime);
  wipe(ref.key);
  return sent;
}

messenger::FileRef download(messenger::Messenger& m, const std::string& conversation, const std::string& message,
                            const Sink& sink, const Progress& progress) {
  std::optional<messenger::FileRef> ref = m.file_of(conversation, message);
  if (!ref) throw Error("no such file");
  FileKey key = decode_file_key(ref->key);
  // The key now lives in `key`; its text form is no longer needed.
  wipe(ref->key);
  // Chunk count and lengths come from the size in the message, not from the server's answers.
  const Layout layout = Layout::of(ref->size);
  session::Connection& conn = m.connection();
  const std::string path = attachment_path(conversation, ref->id);

  Sha256 sha;
  SecretBytes plain(static_cast<std::size_t>(std::min<std::uint64_t>(ref->size, kChunkSize)));
  std::uint64_t done = 0;
  for (std::uint64_t i = 0; i < layout.chunks; ++i) {
    const std::uint64_t want = layout.stored_length(i);
    const std::uint64_t from = layout.offset(i);
    session::HttpResponse res = with_retry(
        [&] {
          session::HttpRequest r = conn.authorize(conn.request("GET", path));
          // Both ends of a Range are inclusive, hence the -1. For a file of 5242880 bytes, chunk 1
          // is bytes=4194320-5242911.
          r.header("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(from + want - 1));
          r.timeout_secs = session::kUploadTimeoutSecs;
          // Room for the chunk, or for a refusal's error body.
          r.max_answer_bytes = static_cast<std::size_t>(std::max<std::uint64_t>(want, kRefusalRoom));
          try {
            session::HttpResponse a = conn.client().send(r);
            session::check_status(a);
            return a;
          } catch (const Error& e) {
            // Longer than the chunk: the server sent something else; final.
            if (!e.api_error() && e.full().find("the answer is larger than") != std::string::npos)
              throw Final{Error("the server sent a truncated chunk")};
            // Passed on to with_retry, which repeats connection failures and gives up on the
            // server's refusals.
            throw;
          }
        },
        {});
    // The limit above can exceed a short last chunk, so the exact length is checked here. This and
    // a failed opening lie outside the retry and end the download.
    if (res.body.size() != want) throw Error("the server sent a truncated chunk");
    const auto len = static_cast<std::size_t>(layout.plain_length(i));
    open_chunk(key, layout, i, reinterpret_cast<const std::uint8_t*>(res.body.data()), res.body.size(),
               plain.data());
    wipe(res.body);
    sha.add(plain.data(), len);
    // The sink sees only chunks that authenticated. It must copy what it keeps, since the buffer
    // is wiped and reused; an empty file calls it once with length 0.
    sink(plain.data(), len);
    done += len;
    if (progress) progress(done, ref->size);
    wipe(plain.data(), len);
  }
  // The sink already has all the bytes at this point, so its owner must discard them when this
  // throws.
  if (sha.hex() != ref->sha256) throw Error("the file does not match its fingerprint");
  return ref->without_key();
}

Bytes preview(messenger::Messenger& m, const std::string& conversation, const std::string& message) {
  std::optional<messenger::FileRef> info = m.file_info(conversation, message);
  if (!info) throw ApiError::make("not_found");
  // Checked before the download starts, which also bounds the reservation below to kPreviewLimit.
  if (!previewable(info->mime, info->size)) throw ApiError::make("no_preview");
  Bytes out;
  out.reserve(static_cast<std::size_t>(info->size));
  // If the download throws, the partly filled `out` is dropped and the caller gets no incomplete
  // image.
  download(
      m, conversation, message, [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); }, {});
  return out;
}

}  // namespace kor::attachments
