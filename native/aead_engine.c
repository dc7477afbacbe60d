/*
 * The system cryptography service here is OpenSSL's EVP interface. Each
 * export checks its preconditions in the documented order before any work,
 * so a caller can rely on an untouched output after a refused call.
 */
#include "aead_engine.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* GCM nonce and tag sizes in bytes. The contexts keep GCM's default 12-byte IV length, so the
   precondition checks refuse a nonce of any other length. */
#define TARN_NONCE_LEN 12u
#define TARN_TAG_LEN 16u
/* Thresholds for tarn_recommended_chunk_bytes: totals under 8 MiB and totals over 1024 MiB get
   different chunk sizes, capped at 4 MiB and 64 MiB. */
#define TARN_MIB ((size_t)1048576u)
#define TARN_SMALL_TOTAL ((size_t)8u * TARN_MIB)
#define TARN_LARGE_TOTAL ((size_t)1024u * TARN_MIB)
#define TARN_SMALL_CHUNK ((size_t)4u * TARN_MIB)
#define TARN_MAX_CHUNK ((size_t)64u * TARN_MIB)
/* The service takes 32-bit lengths; one call handles less than 4 GiB. */
#define TARN_MAX_MESSAGE ((size_t)UINT32_MAX)
/* EVP takes int lengths, so long messages are fed in pieces. */
#define TARN_PIECE ((size_t)1u << 30)

/* Returned as it is by tarn_version; the static array outlives every call, so callers must not
   free it. */
static const char TARN_VERSION_TEXT[] = "tarn-native-0.3";

/* An AES-GCM key held by the service: one context per direction, keyed once. */
typedef struct gcm_key
{
    /* Keyed for encryption only; each seal re-initialises it with just a nonce and reuses the key
       schedule. */
    EVP_CIPHER_CTX* seal;
    EVP_CIPHER_CTX* open;
} gcm_key;

/* Handed to callers as an opaque heap pointer. key_set is 1 only after both contexts were keyed,
   and the session functions refuse a session without it. */
struct tarn_aesgcm_session
{
    gcm_key key;
    int key_set;
};

/* The key length alone picks AES-128, AES-192 or AES-256; any other length yields NULL, and set-up
   fails. */
static const EVP_CIPHER* gcm_cipher_for(size_t key_len)
{
    switch (key_len) {
    case 16:
        return EVP_aes_128_gcm();
    case 24:
        return EVP_aes_192_gcm();
    case 32:
        return EVP_aes_256_gcm();
    default:
        return NULL;
    }
}

/* Frees whatever a (possibly half-done) set-up made; EVP cleanses the key schedule. */
static void gcm_key_destroy(gcm_key* key)
{
    EVP_CIPHER_CTX_free(key->seal);
    EVP_CIPHER_CTX_free(key->open);
    /* Cleared so that a second destroy frees nothing twice. EVP_CIPHER_CTX_free ignores NULL,
       which lets this run after a set-up that made only one context. */
    key->seal = NULL;
    key->open = NULL;
}

static int gcm_key_setup(gcm_key* out, const uint8_t* key, size_t key_len)
{
    const EVP_CIPHER* cipher;
    if (key == NULL || key_len == 0) {
        return 0;
    }
    cipher = gcm_cipher_for(key_len);
    if (cipher == NULL) {
        return 0;
    }
    /* Both contexts get the cipher and the key now, but no nonce; gcm_seal and gcm_open add one
       per message. */
    out->seal = EVP_CIPHER_CTX_new();
    out->open = EVP_CIPHER_CTX_new();
    if (out->seal == NULL || out->open == NULL ||
        EVP_EncryptInit_ex(out->seal, cipher, NULL, key, NULL) != 1 ||
        EVP_DecryptInit_ex(out->open, cipher, NULL, key, NULL) != 1) {
        gcm_key_destroy(out);
        return 0;
    }
    return 1;
}

/* Runs `len` bytes through the context in pieces EVP's int lengths accept. */
static int
gcm_update(EVP_CIPHER_CTX* ctx, int seal, const uint8_t* in, size_t len, uint8_t* out, size_t* written)
{
    size_t done = 0;
    *written = 0;
    while (done < len) {
        /* Pieces are at most 1 GiB, so the int cast holds; a 3 GiB input runs as three updates.
           GCM writes as many bytes as it reads, so out + done stays aligned with in + done. */
        const size_t piece = len - done < TARN_PIECE ? len - done : TARN_PIECE;
        int n = 0;
        const int ok = seal ? EVP_EncryptUpdate(ctx, out + done, &n, in + done, (int)piece)
                            : EVP_DecryptUpdate(ctx, out + done, &n, in + done, (int)piece);
        if (ok != 1 || n < 0) {
            return 0;
        }
        *written += (size_t)n;
        done += piece;
    }
    return 1;
}

static int gcm_seal(gcm_key* key,
                    const uint8_t* nonce,
                    const uint8_t* plaintext,
                    size_t plaintext_len,
                    uint8_t* output,
                    size_t* output_len)
{
    uint8_t tag[TARN_TAG_LEN];
    size_t written = 0;
    int tail = 0;
    /* Refused before the context is touched, so output stays unchanged; the limit is UINT32_MAX
       bytes. */
    if (plaintext_len > TARN_MAX_MESSAGE) {
        return 0;
    }
    /* Order matters here. Re-initialising with the nonce starts a new message on the reused
       context, Final must run before the tag can be read, and the tag is appended right after the
       ciphertext, so output holds plaintext_len + 16 bytes. */
    if (EVP_EncryptInit_ex(key->seal, NULL, NULL, NULL, nonce) != 1 ||
        !gcm_update(key->seal, 1, plaintext, plaintext_len, output, &written) ||
        EVP_EncryptFinal_ex(key->seal, output + written, &tail) != 1 ||
        written + (size_t)tail != plaintext_len ||
        EVP_CIPHER_CTX_ctrl(key->seal, EVP_CTRL_GCM_GET_TAG, (int)TARN_TAG_LEN, tag) != 1) {
        return 0;
    }
    memcpy(output + plaintext_len, tag, TARN_TAG_LEN);
    *output_len = plaintext_len + TARN_TAG_LEN;
    return 1;
}

static int gcm_open(gcm_key* key,
                    const uint8_t* nonce,
                    const uint8_t* input,
                    size_t input_len,
                    uint8_t* output,
                    size_t* output_len)
{
    /* Cannot wrap, because both callers check open_preconditions first, and it requires input_len
       of at least 16. Example: 116 input bytes give a 100-byte body. */
    const size_t body = input_len - TARN_TAG_LEN;
    uint8_t tag[TARN_TAG_LEN];
    size_t written = 0;
    int tail = 0;
    /* Copied first: with in-place output the plaintext must not race the tag. */
    memcpy(tag, input + body, TARN_TAG_LEN);
    /* The tag is compared only inside EVP_DecryptFinal_ex, after the body has already been written
       to output. Success sets output_len; failure leaves it unchanged. */
    if (body <= TARN_MAX_MESSAGE && EVP_DecryptInit_ex(key->open, NULL, NULL, NULL, nonce) == 1 &&
        gcm_update(key->open, 0, input, body, output, &written) &&
        EVP_CIPHER_CTX_ctrl(key->open, EVP_CTRL_GCM_SET_TAG, (int)TARN_TAG_LEN, tag) == 1 &&
        EVP_DecryptFinal_ex(key->open, output + written, &tail) == 1 && written + (size_t)tail == body) {
        *output_len = body;
        return 1;
    }
    /* Whatever was decrypted before the tag check failed is unauthenticated. */
    if (body > 0) {
        OPENSSL_cleanse(output, body);
    }
    return 0;
}

static int seal_preconditions(const uint8_t* nonce,
                              size_t nonce_len,
                              const uint8_t* plaintext,
                              size_t plaintext_len,
                              const uint8_t* output,
                              size_t output_capacity,
                              const size_t* output_len)
{
    if (nonce == NULL || nonce_len != TARN_NONCE_LEN) {
        return 0;
    }
    if (plaintext == NULL || output == NULL || output_len == NULL) {
        return 0;
    }
    /* The first test keeps plaintext_len + 16 from wrapping around. An empty plaintext still needs
       a non-NULL pointer. */
    return plaintext_len <= SIZE_MAX - TARN_TAG_LEN && output_capacity >= plaintext_len + TARN_TAG_LEN;
}

static int open_preconditions(const uint8_t* nonce,
                              size_t nonce_len,
                              const uint8_t* input,
                              size_t input_len,
                              const uint8_t* output,
                              size_t output_capacity,
                              const size_t* output_len)
{
    if (nonce == NULL || nonce_len != TARN_NONCE_LEN) {
        return 0;
    }
    if (input == NULL || input_len < TARN_TAG_LEN) {
        return 0;
    }
    if (output == NULL || output_len == NULL) {
        return 0;
    }
    /* Output needs room for the body only, not the tag; output may be the input buffer itself,
       since gcm_open saves the tag before writing. */
    return output_capacity >= input_len - TARN_TAG_LEN;
}

TARN_API const char* tarn_version(void)
{
    return TARN_VERSION_TEXT;
}

TARN_API size_t tarn_recommended_chunk_bytes(size_t total_size, size_t preferred_mb)
{
    /* preferred_mb is clamped to the range 1 to 64, so 0 means 1 MiB and 100 means 64 MiB. */
    const size_t mib = preferred_mb < 1 ? 1 : (preferred_mb > 64 ? 64 : preferred_mb);
    const size_t preferred = mib * TARN_MIB;
    /* Examples with preferred_mb 8: a 5 MiB total gets min(8, 4) = 4 MiB, a 2 GiB total gets 16
       MiB, and any total from 8 MiB up to exactly 1024 MiB gets 8 MiB. With preferred_mb 40, a 2
       GiB total is capped at 64 MiB. */
    if (total_size < TARN_SMALL_TOTAL) {
        return preferred < TARN_SMALL_CHUNK ? preferred : TARN_SMALL_CHUNK;
    }
    if (total_size > TARN_LARGE_TOTAL) {
        return 2 * preferred < TARN_MAX_CHUNK ? 2 * preferred : TARN_MAX_CHUNK;
    }
    return preferred;
}

TARN_API int32_t tarn_encrypt_aesgcm(const uint8_t* key,
                                     size_t key_len,
                                     const uint8_t* nonce,
                                     size_t nonce_len,
                                     const uint8_t* plaintext,
                                     size_t plaintext_len,
                                     uint8_t* output,
                                     size_t output_capacity,
                                     size_t* output_len)
{
    /* Zeroed so gcm_key_destroy has nothing to free when set-up fails early. */
    gcm_key k = {NULL, NULL};
    int ok;
    /* The key checks come after the buffer checks; gcm_key_setup repeats them and also rejects key
       lengths other than 16, 24 or 32. */
    if (!seal_preconditions(
            nonce, nonce_len, plaintext, plaintext_len, output, output_capacity, output_len) ||
        key == NULL || key_len == 0) {
        return 0;
    }
    if (!gcm_key_setup(&k, key, key_len)) {
        return 0;
    }
    /* A fresh key per call: the contexts are built, used for one message and freed, whatever
       gcm_seal returns. */
    ok = gcm_seal(&k, nonce, plaintext, plaintext_len, output, output_len);
    gcm_key_destroy(&k);
    return ok;
}

TARN_API int32_t tarn_decrypt_aesgcm(const uint8_t* key,
                                     size_t key_len,
                                     const uint8_t* nonce,
                                     size_t nonce_len,
                                     const uint8_t* input,
                                     size_t input_len,
                                     uint8_t* output,
                                     size_t output_capacity,
                                     size_t* output_len)
{
    gcm_key k = {NULL, NULL};
    int ok;
    if (!open_preconditions(nonce, nonce_len, input, input_len, output, output_capacity, output_len) ||
        key == NULL || key_len == 0) {
        return 0;
    }
    if (!gcm_key_setup(&k, key, key_len)) {
        return 0;
    }
    ok = gcm_open(&k, nonce, input, input_len, output, output_len);
    gcm_key_destroy(&k);
    return ok;
}

TARN_API tarn_aesgcm_session* tarn_create_aesgcm_session(const uint8_t* key, size_t key_len)
{
    /* calloc leaves key_set at 0 and both contexts NULL until set-up succeeds. */
    tarn_aesgcm_session* session = (tarn_aesgcm_session*)calloc(1, sizeof(*session));
    if (session == NULL) {
        return NULL;
    }
    /* gcm_key_setup has already freed any context it made, so only the session itself is freed
       here. */
    if (!gcm_key_setup(&session->key, key, key_len)) {
        free(session);
        return NULL;
    }
    session->key_set = 1;
    return session;
}

TARN_API void tarn_release_aesgcm_session(tarn_aesgcm_session* session)
{
    if (session == NULL) {
        return;
    }
    gcm_key_destroy(&session->key);
    session->key_set = 0;
    free(session);
}

TARN_API int32_t tarn_session_encrypt_aesgcm(tarn_aesgcm_session* session,
                                             const uint8_t* nonce,
                                             size_t nonce_len,
                                             const uint8_t* plaintext,
                                             size_t plaintext_len,
                                             uint8_t* output,
                                             size_t output_capacity,
                                             size_t* output_len)
{
    /* Every call on the session uses the same key contexts. Nothing here records nonces, so the
       caller must keep each nonce unique for this key. */
    if (session == NULL || !session->key_set ||
        !seal_preconditions(
            nonce, nonce_len, plaintext, plaintext_len, output, output_capacity, output_len)) {
        return 0;
    }
    return gcm_seal(&session->key, nonce, plaintext, plaintext_len, output, output_len);
}

TARN_API int32_t tarn_session_decrypt_aesgcm(tarn_aesgcm_session* session,
                                             const uint8_t* nonce,
                                             size_t nonce_len,
                                             const uint8_t* input,
                                             size_t input_len,
                                             uint8_t* output,
                                             size_t output_capacity,
                                             size_t* output_len)
{
    if (session == NULL || !session->key_set ||
        !open_preconditions(nonce, nonce_len, input, input_len, output, output_capacity, output_len)) {
        return 0;
    }
    /* Reuses the session's decryption context; a failed tag check clears output, just as in the
       one-shot path. */
    return gcm_open(&session->key, nonce, input, input_len, output, output_len);
}
