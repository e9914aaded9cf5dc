/*
 * Derives the secrets of an MLS epoch from those of the epoch before, and computes the transcript
 * hashes that tie an epoch to its commits. The schedule is a one-way chain whose final init_secret
 * is the input to the next epoch's call. The two hashes alternate: an interim hash feeds the next
 * confirmed hash, which with its confirmation tag gives the next interim hash.
 */
#include "mls/keyschedule.hpp"

#include "mls/crypto.hpp"

namespace kor::mls {

EpochSecrets key_schedule(const SecretBytes& init_secret, const SecretBytes& commit_secret,
                          const Bytes& group_context, const SecretBytes& psk_secret) {
  EpochSecrets s;
  s.joiner_secret = expand_with_label(hkdf_extract(init_secret, commit_secret), "joiner", group_context, kNh);
  // The welcome secret branches off here, before the epoch secret, so it does not reveal the
  // epoch's other secrets.
  SecretBytes member = hkdf_extract(s.joiner_secret, psk_secret);
  s.welcome_secret = derive_secret(member, "welcome");
  s.epoch_secret = expand_with_label(member, "epoch", group_context, kNh);
  s.sender_data_secret = derive_secret(s.epoch_secret, "sender data");
  s.encryption_secret = derive_secret(s.epoch_secret, "encryption");
  s.exporter_secret = derive_secret(s.epoch_secret, "exporter");
  s.external_secret = derive_secret(s.epoch_secret, "external");
  s.confirmation_key = derive_secret(s.epoch_secret, "confirm");
  s.membership_key = derive_secret(s.epoch_secret, "membership");
  s.resumption_psk = derive_secret(s.epoch_secret, "resumption");
  s.epoch_authenticator = derive_secret(s.epoch_secret, "authentication");
  s.init_secret = derive_secret(s.epoch_secret, "init");
  return s;
}

SecretBytes mls_exporter(const SecretBytes& exporter_secret, std::string_view label, const Bytes& context,
                         size_t len) {
  SecretBytes secret = derive_secret(exporter_secret, label);
  // Hashing the context gives the expansion a fixed-size input whatever the caller's length.
  return expand_with_label(secret, "exported", hash(context), len);
}

Bytes confirmed_transcript_hash(const Bytes& interim_before, std::uint16_t wire_format,
                                const FramedContent& content, const Bytes& signature) {
  // The confirmation tag is left out because it depends on keys derived from a group context that
  // already holds this hash; it enters through the interim hash instead.
  Writer w;
  w.raw(interim_before);
  w.u16(wire_format);
  write(w, content);
  w.vec(signature);
  return hash(w.bytes());
}

Bytes interim_transcript_hash(const Bytes& confirmed, const Bytes& confirmation_tag) {
  Writer w;
  w.raw(confirmed);
  w.vec(confirmation_tag);
  return hash(w.bytes());
}

HpkeKeyPair external_key_pair(const SecretBytes& external_secret) { return hpke_derive_key_pair(external_secret); }

}  // namespace kor::mls
