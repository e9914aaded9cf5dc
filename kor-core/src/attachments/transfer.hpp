// Sending and receiving encrypted attachments through the signed-in
// connection. Everything here blocks and runs on the caller's thread; no
// lock of the messenger is held while data moves.
//
// Server requests: POST /conversations/{c}/attachments {"expires_in", "size"}
// answers {"id"}; PUT .../attachments/{a}/chunks/{i} carries one stored
// chunk; GET .../attachments/{a} with "Range: bytes=x-y" answers one chunk.
// A chunk request refused by the server fails at once; any other failure is
// tried again after 1, 2, 4, 8 and 16 s (six attempts in all).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "messenger/messenger.hpp"
#include "util/bytes.hpp"

namespace kor::attachments {

// Called with (done, total) plaintext bytes after each chunk.
using Progress = std::function<void(std::uint64_t, std::uint64_t)>;
// Fills up to `n` bytes and returns how many; 0 at the end; throws on a
// read error.
using Source = std::function<std::size_t(std::uint8_t* buf, std::size_t n)>;
// Takes one chunk's plaintext whole, or throws.
using Sink = std::function<void(const std::uint8_t* data, std::size_t n)>;

// Encrypts and uploads `size` bytes of `source`, then sends the file message
// with `caption`. Errors: "no attachment id"; "the file changed while it was
// being sent", read, sealing and chunk errors within "uploading the file";
// the attachment request's and the message's errors as they are.
messenger::ChatMessage upload(messenger::Messenger& m, const std::string& conversation, const std::string& name,
                              std::uint64_t size, const Source& source, const std::string& caption,
                              std::optional<std::uint32_t> lifetime, const Progress& progress);

// Fetches, checks and decrypts the file of a message into `sink`, chunk by
// chunk, and compares the fingerprint at the end (the sink has then seen
// everything: a caller discards it on error). Every chunk's length is known
// from the reference before it is asked for, and no answer longer than that
// is read. Errors: "no such file", the key decoder's error, "invalid file
// key", "the file is too large", "the server sent a truncated chunk", "the
// file was altered or the key is wrong", the sink's error, "the file does not
// match its fingerprint", chunk request errors. Answers the reference
// without its key.
messenger::FileRef download(messenger::Messenger& m, const std::string& conversation, const std::string& message,
                            const Sink& sink, const Progress& progress);

// The decrypted bytes of an image attachment of at most 25 MiB. Errors: the
// local codes "not_found" and "no_preview", or a download error.
Bytes preview(messenger::Messenger& m, const std::string& conversation, const std::string& message);

}  // namespace kor::attachments
