/* The Secure Enclave bridge: five C entry points (and a digest-signing sixth) that pass only integers,
 * byte pointers and capacities. A key is known outside the module only by its
 * opaque blob and its 65-byte uncompressed public point; every call rebuilds
 * the key from the blob, and the module keeps no state between calls.
 *
 * Result codes of the four key functions: 0 success; 1 the platform refused
 * (the error text says why); 2 a size did not fit (a fixed error text).
 * The error text is written zero-terminated into the caller's buffer, cut to
 * capacity - 1 bytes; nothing is written when the capacity is below 1, and
 * nothing on success.
 *
 * This build has no Secure Enclave: the keys are P-256 keys made by OpenSSL
 * and the blob carries the private key itself (callers keep blobs in files of
 * mode 0600). */
#ifndef KOR_SECURE_ENCLAVE_H
#define KOR_SECURE_ENCLAVE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when keys can be made and used, else 0. */
int32_t kor_se_available(void);

/* 1 when the keys live in the Secure Enclave; 0 in this build, whose keys are
 * software keys (see above). */
int32_t kor_se_hardware_backed(void);

/* kind 0: signing key; any other kind: key-agreement key. */
int32_t kor_se_create(int32_t kind, uint8_t* blob_out, intptr_t blob_cap, intptr_t* blob_len_out,
                      uint8_t* public_out65, uint8_t* err_out, intptr_t err_cap);

int32_t kor_se_public(int32_t kind, const uint8_t* blob, intptr_t blob_len, uint8_t* public_out65,
                      uint8_t* err_out, intptr_t err_cap);

/* ECDSA P-256 over SHA-256 of the message, DER-encoded. */
int32_t kor_se_sign(const uint8_t* blob, intptr_t blob_len, const uint8_t* msg, intptr_t msg_len,
                    uint8_t* sig_out, intptr_t sig_cap, intptr_t* sig_len_out, uint8_t* err_out,
                    intptr_t err_cap);

/* ECDSA P-256 over a SHA-256 digest computed by the caller (32 bytes), DER-encoded.
 * Same codes and buffer rules as kor_se_sign. The TLS handshake hands over
 * the digest of its transcript rather than the message. */
int32_t kor_se_sign_digest(const uint8_t* blob, intptr_t blob_len, const uint8_t* digest32, uint8_t* sig_out,
                           intptr_t sig_cap, intptr_t* sig_len_out, uint8_t* err_out, intptr_t err_cap);

/* Raw ECDH shared secret (32 bytes, the X coordinate) with a 65-byte peer point. */
int32_t kor_se_agree(const uint8_t* blob, intptr_t blob_len, const uint8_t* peer_public65,
                     uint8_t* secret_out32, uint8_t* err_out, intptr_t err_cap);

#ifdef __cplusplus
}
#endif

#endif
