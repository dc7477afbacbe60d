/*
 * aead_engine: AES-GCM through the operating system's cryptography service,
 * loaded at run time by the program's native bridge.
 *
 * Standard AES-GCM only: 12-byte nonce, no associated data, 16-byte tag,
 * output laid out as ciphertext followed by tag. Keys of 16, 24 or 32 bytes.
 * The output may be the input's own buffer (exactly in place) but must not
 * otherwise overlap it.
 * Every buffer belongs to the caller and carries its length; the library keeps
 * no pointer to one after returning, holds no global state and never prints,
 * raises or stores an error: failure is a 0 result (or a null session).
 *
 * WARNING: a nonce must never be used twice under the same key. The library
 * cannot check this; the caller derives a fresh nonce per message.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(AEAD_ENGINE_BUILD)
#if defined(_WIN32)
#define TARN_API __declspec(dllexport)
#else
#define TARN_API __attribute__((visibility("default")))
#endif
#else
#define TARN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Opaque session: one AES key set up once for many messages. */
typedef struct tarn_aesgcm_session tarn_aesgcm_session;

/** The constant text "tarn-native-0.3". */
TARN_API const char* tarn_version(void);

/**
 * Chunk size in bytes for a file of `total_size` bytes and a preferred size
 * in MiB (clamped to 1..64): at most 4 MiB below 8 MiB of data, up to twice
 * the preference (at most 64 MiB) above 1 GiB, the preference otherwise.
 */
TARN_API size_t tarn_recommended_chunk_bytes(size_t total_size, size_t preferred_mb);

/**
 * One-shot encryption with a fresh key set-up. Needs a 12-byte nonce, non-null
 * buffers, an output capacity of at least plaintext_len + 16 and a non-empty
 * key, checked in that order before any work. On success writes the
 * ciphertext and tag, stores plaintext_len + 16 in *output_len and returns 1.
 */
TARN_API int32_t tarn_encrypt_aesgcm(const uint8_t* key,
                                     size_t key_len,
                                     const uint8_t* nonce,
                                     size_t nonce_len,
                                     const uint8_t* plaintext,
                                     size_t plaintext_len,
                                     uint8_t* output,
                                     size_t output_capacity,
                                     size_t* output_len);

/**
 * One-shot decryption of ciphertext-then-tag (input_len >= 16). On success
 * writes input_len - 16 bytes, stores that count and returns 1. A failed tag
 * check returns 0 with those output bytes set to zero, so no unauthenticated
 * plaintext is left behind; a failed precondition leaves the output untouched.
 */
TARN_API int32_t tarn_decrypt_aesgcm(const uint8_t* key,
                                     size_t key_len,
                                     const uint8_t* nonce,
                                     size_t nonce_len,
                                     const uint8_t* input,
                                     size_t input_len,
                                     uint8_t* output,
                                     size_t output_capacity,
                                     size_t* output_len);

/** A session keyed once, or null on failure. Release it exactly once. */
TARN_API tarn_aesgcm_session* tarn_create_aesgcm_session(const uint8_t* key, size_t key_len);

/** Frees the session and cleanses its key; null does nothing. */
TARN_API void tarn_release_aesgcm_session(tarn_aesgcm_session* session);

/** As tarn_encrypt_aesgcm with the session's key. One thread per session at a time. */
TARN_API int32_t tarn_session_encrypt_aesgcm(tarn_aesgcm_session* session,
                                             const uint8_t* nonce,
                                             size_t nonce_len,
                                             const uint8_t* plaintext,
                                             size_t plaintext_len,
                                             uint8_t* output,
                                             size_t output_capacity,
                                             size_t* output_len);

/** As tarn_decrypt_aesgcm with the session's key. One thread per session at a time. */
TARN_API int32_t tarn_session_decrypt_aesgcm(tarn_aesgcm_session* session,
                                             const uint8_t* nonce,
                                             size_t nonce_len,
                                             const uint8_t* input,
                                             size_t input_len,
                                             uint8_t* output,
                                             size_t output_capacity,
                                             size_t* output_len);

#ifdef __cplusplus
}
#endif
