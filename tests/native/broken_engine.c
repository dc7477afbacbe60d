/* A stand-in native library that exports seven of the eight functions: the
 * session release is missing, so a bridge that binds it would leak sessions. */
#include <stddef.h>
#include <stdint.h>

/* EXPORT gives each function default symbol visibility, so the symbol stays visible from the
   shared library even when the build hides symbols by default. */
#define EXPORT __attribute__((visibility("default")))

EXPORT const char* tarn_version(void)
{
    /* Returns a string literal with static storage, so the caller may keep the pointer for as long
       as the library stays loaded. */
    return "broken";
}

EXPORT size_t tarn_recommended_chunk_bytes(size_t total_size, size_t preferred_mb)
{
    (void)total_size;
    /* Returns preferred_mb unchanged, without converting it to bytes and without looking at
       total_size; for example, (0, 8) gives 8. */
    return preferred_mb;
}

EXPORT void* tarn_create_aesgcm_session(const uint8_t* key, size_t key_len)
{
    (void)key;
    (void)key_len;
    /* Never creates a session: every key, including a null one, yields NULL. */
    return NULL;
}

EXPORT int32_t tarn_encrypt_aesgcm(const uint8_t* key,
                                   size_t key_len,
                                   const uint8_t* nonce,
                                   size_t nonce_len,
                                   const uint8_t* in,
                                   size_t in_len,
                                   uint8_t* out,
                                   size_t cap,
                                   size_t* out_len)
{
    (void)key, (void)key_len, (void)nonce, (void)nonce_len, (void)in, (void)in_len, (void)out, (void)cap;
    (void)out_len;
    /* Writes nothing to out or *out_len and returns 0 for every input; the decrypt function and
       both session functions below behave the same way. */
    return 0;
}

EXPORT int32_t tarn_decrypt_aesgcm(const uint8_t* key,
                                   size_t key_len,
                                   const uint8_t* nonce,
                                   size_t nonce_len,
                                   const uint8_t* in,
                                   size_t in_len,
                                   uint8_t* out,
                                   size_t cap,
                                   size_t* out_len)
{
    (void)key, (void)key_len, (void)nonce, (void)nonce_len, (void)in, (void)in_len, (void)out, (void)cap;
    (void)out_len;
    return 0;
}

EXPORT int32_t tarn_session_encrypt_aesgcm(void* s,
                                           const uint8_t* nonce,
                                           size_t nonce_len,
                                           const uint8_t* in,
                                           size_t in_len,
                                           uint8_t* out,
                                           size_t cap,
                                           size_t* out_len)
{
    (void)s, (void)nonce, (void)nonce_len, (void)in, (void)in_len, (void)out, (void)cap, (void)out_len;
    return 0;
}

EXPORT int32_t tarn_session_decrypt_aesgcm(void* s,
                                           const uint8_t* nonce,
                                           size_t nonce_len,
                                           const uint8_t* in,
                                           size_t in_len,
                                           uint8_t* out,
                                           size_t cap,
                                           size_t* out_len)
{
    (void)s, (void)nonce, (void)nonce_len, (void)in, (void)in_len, (void)out, (void)cap, (void)out_len;
    return 0;
}
