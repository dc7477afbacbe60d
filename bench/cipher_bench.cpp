// Chunk throughput of the cipher suite against OpenSSL's raw EVP interface on
// the same buffer size. bench/cipher_report.py turns the JSON output into the
// comparison with the targets.

#include "core/cipher_suite.h"
#include "core/random.h"
#include "engine/native_backend.h"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace {

// CHUNK is 4 << 20 = 4,194,304 bytes (4 MiB). Every benchmark reports iterations times this size
// as bytes processed, so all rows compare per byte.
constexpr std::size_t CHUNK = 4u << 20;

// A function-local static, so the key is drawn once on first use and every benchmark and iteration
// shares it; the drawing cost stays out of the timed loops.
const core::Bytes& data_key()
{
    static const core::Bytes key = core::random_bytes(32);
    return key;
}

// Drawn once and shared like the key. The open benchmarks rely on each side seeing the same bytes.
const core::Bytes& plaintext()
{
    static const core::Bytes data = core::random_bytes(CHUNK);
    return data;
}

// One fixed 12-byte nonce for every benchmark. The open paths decrypt what sealing the same
// plaintext under the same key and nonce produced.
const core::Bytes BASE_NONCE(12, 0x5a);

// Deleter that lets unique_ptr free the EVP context on every return, including the early set-up
// failure.
struct CtxFree
{
    void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};

// The ceiling: one pre-keyed EVP context per direction, only the nonce reset
// per buffer, no copies or allocations around the cipher call.
void raw_evp(benchmark::State& state, const char* cipher_name, bool seal)
{
    // The fetched cipher is owned here and freed by hand on both exits, the failure return and the
    // end of the function.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipher_name, nullptr);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher, data_key().data(), BASE_NONCE.data(), seal ? 1 : 0, nullptr) !=
            1) {
        state.SkipWithError("EVP set-up failed");
        EVP_CIPHER_free(cipher);
        return;
    }
    // CHUNK plus 16 bytes: the seal branch writes the 16-byte tag right after the ciphertext, at
    // out + CHUNK.
    core::Bytes out(CHUNK + 16);
    // For sealing this stays the plaintext copy; for opening it is replaced below by the
    // ciphertext without its tag.
    core::Bytes input = plaintext();
    std::uint8_t tag[16] = {};
    if (!seal) {
        // Decrypt a real ciphertext so the tag check succeeds.
        core::Bytes sealed =
            core::aead_seal(std::string_view(cipher_name) == "AES-256-GCM" ? core::Aead::Aes256Gcm
                                                                           : core::Aead::ChaCha20Poly1305,
                            data_key(),
                            BASE_NONCE,
                            plaintext());
        // The last 16 bytes of aead_seal's output are taken as the tag and the rest as the
        // ciphertext. The input thus stays CHUNK bytes, and Final can check the tag.
        std::copy(sealed.end() - 16, sealed.end(), tag);
        input.assign(sealed.begin(), sealed.end() - 16);
    }
    for (auto _ : state) {
        int len = 0;
        int tail = 0;
        // Re-initialising with null cipher and key keeps the keyed context and resets only the
        // nonce. Each iteration then times the cipher work alone.
        bool ok =
            EVP_CipherInit_ex2(ctx.get(), nullptr, nullptr, BASE_NONCE.data(), seal ? 1 : 0, nullptr) == 1;
        ok = ok &&
             EVP_CipherUpdate(ctx.get(), out.data(), &len, input.data(), static_cast<int>(input.size())) == 1;
        if (seal) {
            // Sealing finishes and then reads the tag. Opening must set the expected tag before
            // Final, because Final is where the tag is checked.
            ok = ok && EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) == 1 &&
                 EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + CHUNK) == 1;
        } else {
            ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 16, tag) == 1 &&
                 EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail) == 1;
        }
        if (!ok) {
            state.SkipWithError("EVP call failed");
            break;
        }
        // Keeps the compiler from discarding the writes into out, so the cipher call cannot be
        // optimised away.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(CHUNK));
    EVP_CIPHER_free(cipher);
}

// One chunk stream through the engine: ChunkCipher as the streaming writer
// and reader use it, with caller-owned buffers reused from chunk to chunk.
void engine_chunks(benchmark::State& state, const char* algorithm, bool native, bool seal)
{
    // Native runs are skipped when the backend is unavailable, instead of silently measuring
    // software.
    const engine::NativeBackend& backend = engine::native_backend();
    if (native && !backend.available()) {
        state.SkipWithError("native library not loaded (bin/assets)");
        return;
    }
    // Process-wide setting, set before the ChunkCipher is built so the cipher picks its path from
    // it. It is cleared at the end so later benchmarks start in software.
    core::set_native_aes_gcm(native ? &backend : nullptr);
    core::ChunkCipher cipher(algorithm, data_key());
    // A row labelled native must not report software figures, nor the reverse, so a mismatch skips
    // it.
    if (native != cipher.uses_native_session()) {
        state.SkipWithError("unexpected native session state");
        return;
    }
    // The nonce for chunk index 0, derived from the base nonce; the same one is used on every
    // iteration.
    const core::Bytes nonce = core::encode_chunk_nonce(BASE_NONCE, 0);
    // Sealed once before the loop, so the open benchmark has a valid chunk to authenticate on
    // every iteration.
    core::Bytes sealed(CHUNK + cipher.overhead());
    cipher.seal_into(nonce, plaintext(), sealed.data());
    // Sized for the direction: sealing needs CHUNK plus the cipher's overhead, opening yields
    // CHUNK plaintext bytes.
    core::Bytes out(seal ? sealed.size() : CHUNK);
    for (auto _ : state) {
        if (seal) {
            cipher.seal_into(nonce, plaintext(), out.data());
        } else {
            cipher.open_into(nonce, sealed, out.data());
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // Checked after the loop, so a session that fell back to software mid-run marks the result as
    // an error.
    if (native && !cipher.uses_native_session()) {
        state.SkipWithError("native session dropped during the run");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(CHUNK));
    core::set_native_aes_gcm(nullptr);
}

// The one-shot form (fresh buffers and sub-keys per call), for comparison.
void engine_one_shot(benchmark::State& state, const char* algorithm, bool seal)
{
    // Clears any native backend an earlier benchmark left, so one-shot rows always run the default
    // path.
    core::set_native_aes_gcm(nullptr);
    // Computed before the loop so the open case times decryption only.
    const core::Bytes sealed = core::encrypt_with_algorithm(algorithm, data_key(), BASE_NONCE, plaintext());
    for (auto _ : state) {
        if (seal) {
            benchmark::DoNotOptimize(
                core::encrypt_with_algorithm(algorithm, data_key(), BASE_NONCE, plaintext()));
        } else {
            benchmark::DoNotOptimize(core::decrypt_with_algorithm(algorithm, data_key(), BASE_NONCE, sealed));
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(CHUNK));
}

} // namespace

// Each registration runs the function with the captured arguments and reports times in
// milliseconds.
BENCHMARK_CAPTURE(raw_evp, aes_seal, "AES-256-GCM", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_evp, aes_open, "AES-256-GCM", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_evp, chacha_seal, "ChaCha20-Poly1305", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(raw_evp, chacha_open, "ChaCha20-Poly1305", false)->Unit(benchmark::kMillisecond);

// Row names give algorithm, backend and direction. CHACHA20 appears only with software rows.
BENCHMARK_CAPTURE(engine_chunks, AESGCM_software_seal, "AESGCM", false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_chunks, AESGCM_software_open, "AESGCM", false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_chunks, AESGCM_native_seal, "AESGCM", true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_chunks, AESGCM_native_open, "AESGCM", true, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_chunks, CHACHA20_software_seal, "CHACHA20", false, true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_chunks, CHACHA20_software_open, "CHACHA20", false, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_chunks, HYBRID_software_seal, "HYBRID", false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_chunks, HYBRID_software_open, "HYBRID", false, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_chunks, HYBRID_native_seal, "HYBRID", true, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_chunks, HYBRID_native_open, "HYBRID", true, false)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(engine_one_shot, AESGCM_seal, "AESGCM", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_one_shot, AESGCM_open, "AESGCM", false)->Unit(benchmark::kMillisecond);
// CHACHA20 has only a seal row in the one-shot set.
BENCHMARK_CAPTURE(engine_one_shot, CHACHA20_seal, "CHACHA20", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_one_shot, HYBRID_seal, "HYBRID", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(engine_one_shot, HYBRID_open, "HYBRID", false)->Unit(benchmark::kMillisecond);
