// Message framing: signing and verifying content, membership tags, and the
// encryption of PrivateMessages with sender-data protection.
#pragma once

#include "mls/crypto.hpp"
#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"

namespace kor::mls {

// FramedContentTBS; the group context is included for member and
// new-member-commit senders.
Bytes content_tbs(std::uint16_t wire_format, const FramedContent& content, const Bytes& group_context);
Bytes sign_content(const SecretBytes& priv, std::uint16_t wire_format, const FramedContent& content,
                   const Bytes& group_context);
Bytes sign_content(const Ed25519Signer& key, std::uint16_t wire_format, const FramedContent& content,
                   const Bytes& group_context);
bool verify_content(const Bytes& pub, std::uint16_t wire_format, const FramedContent& content,
                    const Bytes& group_context, const Bytes& signature);
Bytes membership_tag(const SecretBytes& membership_key, const FramedContent& content, const AuthData& auth,
                     const Bytes& group_context);

// Encrypts content from a member with the sender's next ratchet key.
PrivateMessage encrypt_private(const FramedContent& content, const AuthData& auth, SecretTree& tree,
                               const SecretBytes& sender_data_secret, size_t padding);

struct DecryptedContent {
  FramedContent content;
  AuthData auth;
  std::uint32_t generation = 0;
};

// Decrypts without changing the secret tree; the caller consumes the
// generation once the message has been accepted.
DecryptedContent decrypt_private(const PrivateMessage& msg, const SecretTree& tree,
                                 const SecretBytes& sender_data_secret);

}  // namespace kor::mls
