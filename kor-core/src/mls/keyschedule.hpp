// The epoch key schedule, the exporter and the transcript hashes.
#pragma once

#include <string_view>

#include "mls/messages.hpp"
#include "mls/crypto.hpp"
#include "util/secret.hpp"

namespace kor::mls {

struct EpochSecrets {
  SecretBytes joiner_secret, welcome_secret, epoch_secret;
  SecretBytes sender_data_secret, encryption_secret, exporter_secret, external_secret;
  SecretBytes confirmation_key, membership_key, resumption_psk, epoch_authenticator, init_secret;
};

// init_secret of the previous epoch (or the joiner's), the commit secret
// (zeros without a path), the new epoch's encoded GroupContext and the PSK
// secret (zeros without PSKs).
EpochSecrets key_schedule(const SecretBytes& init_secret, const SecretBytes& commit_secret,
                          const Bytes& group_context, const SecretBytes& psk_secret);

SecretBytes mls_exporter(const SecretBytes& exporter_secret, std::string_view label, const Bytes& context,
                         size_t len);

Bytes confirmed_transcript_hash(const Bytes& interim_before, std::uint16_t wire_format,
                                const FramedContent& content, const Bytes& signature);
Bytes interim_transcript_hash(const Bytes& confirmed, const Bytes& confirmation_tag);

// The HPKE key pair of the external_pub extension.
HpkeKeyPair external_key_pair(const SecretBytes& external_secret);

inline SecretBytes zero_secret() { return SecretBytes(kNh, 0); }

}  // namespace kor::mls
