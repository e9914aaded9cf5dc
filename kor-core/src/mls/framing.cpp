/*
 * Turns group content into the bytes that get signed, MACed or encrypted, and turns received
 * PrivateMessages back into content. Signing, verification and the membership tag share
 * content_tbs, so both ends cover identical bytes. encrypt_private seals the content first and
 * then derives the sender-data keys from the finished ciphertext; decrypt_private runs the other
 * way, opening the sender data to learn the leaf, generation and guard it needs for the content
 * key. Encryption advances the secret tree it is given, while decryption just looks at it.
 */
#include "mls/framing.hpp"

#include "mls/crypto.hpp"
#include "util/error.hpp"

namespace kor::mls {

Bytes content_tbs(std::uint16_t wire_format, const FramedContent& content, const Bytes& group_context) {
  Writer w;
  w.u16(kVersion10);
  w.u16(wire_format);
  write(w, content);
  // For other sender types the argument is ignored, so a caller may pass an empty context there,
  // as Group::process does for a joiner's proposal.
  if (content.sender.type == kSenderMember || content.sender.type == kSenderNewMemberCommit) w.raw(group_context);
  return w.take();
}

Bytes sign_content(const SecretBytes& priv, std::uint16_t wire_format, const FramedContent& content,
                   const Bytes& group_context) {
  return sign_with_label(priv, "FramedContentTBS", content_tbs(wire_format, content, group_context));
}

Bytes sign_content(const Ed25519Signer& key, std::uint16_t wire_format, const FramedContent& content,
                   const Bytes& group_context) {
  return sign_with_label(key, "FramedContentTBS", content_tbs(wire_format, content, group_context));
}

bool verify_content(const Bytes& pub, std::uint16_t wire_format, const FramedContent& content,
                    const Bytes& group_context, const Bytes& signature) {
  return verify_with_label(pub, "FramedContentTBS", content_tbs(wire_format, content, group_context), signature);
}

Bytes membership_tag(const SecretBytes& membership_key, const FramedContent& content, const AuthData& auth,
                     const Bytes& group_context) {
  Writer w;
  // The tag covers the authentication data as well as the signed bytes, so a changed signature
  // breaks it. The wire format is fixed because the tag belongs to public messages.
  w.raw(content_tbs(kWirePublic, content, group_context));
  write(w, auth, content.content_type);
  return mac(membership_key, w.bytes());
}

namespace {

Bytes content_aad(const Bytes& group_id, std::uint64_t epoch, std::uint8_t type, const Bytes& ad) {
  Writer w;
  w.vec(group_id);
  w.u64(epoch);
  w.u8(type);
  w.vec(ad);
  return w.take();
}

Bytes sender_aad(const Bytes& group_id, std::uint64_t epoch, std::uint8_t type) {
  Writer w;
  w.vec(group_id);
  w.u64(epoch);
  w.u8(type);
  return w.take();
}

std::pair<SecretBytes, SecretBytes> sender_data_keys(const SecretBytes& secret, const Bytes& ciphertext) {
  // Up to kNh leading ciphertext bytes feed the derivation. A shorter ciphertext is used whole;
  // the min keeps the range inside the buffer.
  Bytes sample(ciphertext.begin(), ciphertext.begin() + static_cast<long>(std::min(ciphertext.size(), kNh)));
  return {expand_with_label(secret, "key", sample, kNk), expand_with_label(secret, "nonce", sample, kNn)};
}

}  // namespace

PrivateMessage encrypt_private(const FramedContent& content, const AuthData& auth, SecretTree& tree,
                               const SecretBytes& sender_data_secret, size_t padding) {
  if (content.sender.type != kSenderMember) throw Error("only members send private messages");
  bool handshake = content.content_type != kContentApplication;
  KeyNonce kn = tree.next(content.sender.index, handshake);
  // The random guard alters the first four nonce bytes, so a generation used twice, say after an
  // old state was restored, is unlikely to repeat a nonce. It travels in the sender data for the
  // receiver to undo.
  SecretBytes guard = random_secret(4);
  for (int i = 0; i < 4; ++i) kn.nonce[i] ^= guard[i];

  Writer pt;
  switch (content.content_type) {
    case kContentApplication: pt.vec(content.application_data); break;
    case kContentProposal: write(pt, content.proposal); break;
    case kContentCommit: write(pt, content.commit); break;
  }
  write(pt, auth, content.content_type);
  // No padding length is stored; the receiver treats what follows the authentication data as
  // padding and insists on zeros.
  for (size_t i = 0; i < padding; ++i) pt.u8(0);
  SecretBytes plain(pt.bytes().begin(), pt.bytes().end());
  Bytes tmp = pt.take();
  wipe(tmp);

  PrivateMessage msg;
  msg.group_id = content.group_id;
  msg.epoch = content.epoch;
  msg.content_type = content.content_type;
  msg.authenticated_data = content.authenticated_data;
  msg.ciphertext = aead_seal(kn.key, kn.nonce, content_aad(msg.group_id, msg.epoch, msg.content_type,
                                                           msg.authenticated_data),
                             plain.data(), plain.size());
  // Twelve bytes: leaf, generation and guard, in the order in which decrypt_private reads them.
  Writer sd;
  sd.u32(content.sender.index);
  sd.u32(kn.generation);
  sd.raw(guard.data(), 4);
  // This has to follow the sealing of the content, since the keys depend on msg.ciphertext.
  auto [sk, sn] = sender_data_keys(sender_data_secret, msg.ciphertext);
  msg.encrypted_sender_data =
      aead_seal(sk, sn, sender_aad(msg.group_id, msg.epoch, msg.content_type), sd.bytes().data(), sd.bytes().size());
  return msg;
}

DecryptedContent decrypt_private(const PrivateMessage& msg, const SecretTree& tree,
                                 const SecretBytes& sender_data_secret) {
  auto [sk, sn] = sender_data_keys(sender_data_secret, msg.ciphertext);
  SecretBytes sd = aead_open(sk, sn, sender_aad(msg.group_id, msg.epoch, msg.content_type), msg.encrypted_sender_data);
  Bytes sdb(sd.begin(), sd.end());
  Reader sr(sdb);
  std::uint32_t leaf = sr.u32();
  std::uint32_t generation = sr.u32();
  Bytes guard = sr.raw(4);
  sr.finish();
  // The index comes from inside the message, so it is bounded before it selects a ratchet in the
  // tree.
  if (leaf >= tree.n_leaves()) throw Error("sender outside the tree");

  bool handshake = msg.content_type != kContentApplication;
  KeyNonce kn = tree.peek(leaf, handshake, generation);
  for (int i = 0; i < 4; ++i) kn.nonce[i] ^= guard[i];
  SecretBytes plain =
      aead_open(kn.key, kn.nonce, content_aad(msg.group_id, msg.epoch, msg.content_type, msg.authenticated_data),
                msg.ciphertext);

  DecryptedContent out;
  out.generation = generation;
  auto& c = out.content;
  c.group_id = msg.group_id;
  c.epoch = msg.epoch;
  // A PrivateMessage carries just a leaf index, so the sender type is fixed to member, matching
  // the check in encrypt_private.
  c.sender = {kSenderMember, leaf};
  c.authenticated_data = msg.authenticated_data;
  c.content_type = msg.content_type;
  Reader r(plain.data(), plain.size());
  switch (msg.content_type) {
    case kContentApplication: c.application_data = r.vec(); break;
    case kContentProposal: read(r, c.proposal); break;
    case kContentCommit: read(r, c.commit); break;
    default: decode_error("invalid content type");
  }
  read(r, out.auth, msg.content_type);
  while (!r.empty())
    if (r.u8() != 0) decode_error("non-zero padding");
  return out;
}

}  // namespace kor::mls
