/*
 * Tests the bridge that loads the native AES-GCM library from the resource folder and installs it
 * in the cipher suite. A global environment first points the resource folder at the build's bin
 * folder and loads the process-wide backend. The BridgeLoading fixture then switches the folder to
 * an empty temporary directory for each test, and afterwards restores both the folder and the
 * installed provider. The tests check which folder is searched first, what is reported and thrown
 * when no usable library is found, byte-for-byte agreement with software AES-GCM, and NIST
 * known-answer vectors run through the cipher suite.
 */
#include "core/cipher_suite.h"
#include "core/environment.h"
#include "core/errors.h"
#include "engine/native_backend.h"
#include "tests/engine/vector_files.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <functional>

namespace {
namespace fs = std::filesystem;

// The program loads the bridge from the folder it runs in; here that is the
// build's bin/ folder, whose assets/ holds the freshly built library.
class BuiltProgramFolder : public ::testing::Environment
{
public:
    // Runs once before any test. Calling native_backend() here loads the library, so the
    // ProcessBridge and KnownAnswers tests find it already installed.
    void SetUp() override
    {
        core::set_resource_dir_for_testing(TARNWICK_BIN_DIR);
        (void)engine::native_backend();
    }
};
// gtest only runs an environment that has been registered, and registering it during static
// initialisation makes it run before every test. gtest takes ownership of the pointer; the
// variable exists only to force the call.
[[maybe_unused]] ::testing::Environment* const g_program_folder =
    ::testing::AddGlobalTestEnvironment(new BuiltProgramFolder);

// Produces deterministic bytes where byte i is (i*13 + seed) mod 256; for example, pattern(3) with
// the default seed 5 gives 5, 18, 31.
core::Bytes pattern(std::size_t n, std::uint8_t seed = 5)
{
    core::Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(i * 13 + seed);
    }
    return out;
}

// Copies the secure plaintext into ordinary Bytes so that EXPECT_EQ can compare it with pattern
// output.
core::Bytes plain(const core::SecureBytes& bytes)
{
    return core::Bytes(bytes.begin(), bytes.end());
}

// Turns the outcome of a call into text. The AuthenticationError handler comes first so it wins
// over the core::Error handler and adds the "authentication: " prefix. Any other exception type
// escapes to the test, and "no error" means nothing was thrown.
std::string message_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const core::AuthenticationError& e) {
        return std::string("authentication: ") + e.what();
    } catch (const core::Error& e) {
        return e.what();
    }
    return "no error";
}

// A 32-byte AES-256 key and a 12-byte nonce, built from different seeds so the two never share
// bytes by accident.
const core::Bytes KEY = pattern(32, 1);
const core::Bytes NONCE = pattern(12, 2);

class BridgeLoading : public ::testing::Test
{
protected:
    // Each test starts with an empty temporary resource folder, so the bridge under test sees only
    // the libraries the test itself placed there.
    void SetUp() override { core::set_resource_dir_for_testing(m_dir.path()); }
    // Tests install their own local bridge with set_native_aes_gcm, and that bridge is destroyed
    // when the test ends. This therefore puts back both the bin folder and the process-wide
    // backend.
    void TearDown() override
    {
        core::set_resource_dir_for_testing(TARNWICK_BIN_DIR);
        core::set_native_aes_gcm(&engine::native_backend());
    }

    // Copies the given library into the named subfolder of the temporary resource dir, under the
    // exact file name the loader looks for.
    void place(const char* source, const fs::path& folder)
    {
        fs::create_directories(m_dir.path() / folder);
        fs::copy_file(source, m_dir.path() / folder / engine::NATIVE_LIBRARY_FILE);
    }

    tests::TempDir m_dir{"bridge"};
};

TEST_F(BridgeLoading, WithoutALibraryEverythingFallsBack)
{
    // A library under another name, or in the folder itself, is not looked for.
    tests::write_file(m_dir / "libaead_engine.so", "not here");
    fs::create_directories(m_dir / "assets");
    fs::copy_file(TARNWICK_NATIVE_LIBRARY, m_dir / "assets" / "aead_engine.so");

    const engine::NativeBackend bridge(core::resource_dir());
    const engine::BackendStatus status = bridge.status();
    EXPECT_FALSE(status.available);
    EXPECT_EQ(status.path, "");
    EXPECT_EQ(status.version, engine::SOFTWARE_FALLBACK_VERSION);
    // Without a library the chunk size is preferred_mb in MiB: 8 gives 8 * 1048576 = 8388608, and
    // 0 comes back as 1 MiB (1048576).
    EXPECT_EQ(bridge.recommended_chunk_bytes(0, 8), 8388608u);
    EXPECT_EQ(bridge.recommended_chunk_bytes(0, 0), 1048576u);
    // A preferred 100 MiB comes back as 64 MiB (67108864).
    EXPECT_EQ(bridge.recommended_chunk_bytes(5u << 30, 100), 67108864u);

    EXPECT_EQ(message_of([&] { (void)bridge.encrypt_aesgcm(KEY, NONCE, pattern(3)); }),
              "native backend unavailable");
    EXPECT_EQ(message_of([&] { (void)bridge.decrypt_aesgcm(KEY, NONCE, pattern(30)); }),
              "native backend unavailable");
    EXPECT_EQ(message_of([&] { (void)bridge.create_aesgcm_session(KEY); }), "native session unavailable");
    EXPECT_EQ(message_of([&] { (void)bridge.session_encrypt_aesgcm(7, NONCE, pattern(3)); }),
              "native session unavailable");
    bridge.release_aesgcm_session(7); // nothing to call: must not crash

    // The cipher suite ignores a provider that is not available.
    core::set_native_aes_gcm(&bridge);
    EXPECT_EQ(core::native_aes_gcm(), nullptr);
    EXPECT_EQ(core::native_chunk_session("AESGCM", KEY), nullptr);
}

TEST_F(BridgeLoading, LibraryInAssetsIsLoadedByFullPath)
{
    place(TARNWICK_NATIVE_LIBRARY, "assets");
    const engine::NativeBackend bridge(core::resource_dir());
    const engine::BackendStatus status = bridge.status();
    ASSERT_TRUE(status.available);
    // Both sides go through fs::absolute, so the check holds whether the temporary folder path is
    // relative or absolute.
    EXPECT_EQ(fs::path(status.path), fs::absolute(m_dir / "assets" / "libaead_engine.so"));
    EXPECT_EQ(status.version, "tarn-native-0.3");
    // With the library loaded, the library decides the size: a preferred 8 MiB gives 4 MiB, and a
    // 2 GiB total raises it to 16 MiB.
    EXPECT_EQ(bridge.recommended_chunk_bytes(0, 8), 4194304u);
    EXPECT_EQ(bridge.recommended_chunk_bytes(2147483648u, 8), 16777216u);
}

TEST_F(BridgeLoading, SearchOrderAndIncompleteLibraries)
{
    // Each case puts a library into native/build, into assets, or into both, and names the folder
    // whose copy should be loaded.
    struct Case
    {
        const char* name;
        const char* native_build;
        const char* assets;
        const char* expected_folder; // nullptr: unavailable
    };
    // The three cases show that native/build is tried before assets, that an incomplete library
    // does not stop the search, and that an incomplete library on its own leaves the bridge
    // unavailable.
    const Case cases[] = {
        {"development build first", TARNWICK_NATIVE_LIBRARY, TARNWICK_NATIVE_LIBRARY, "native/build"},
        {"incomplete development build skipped",
         TARNWICK_BROKEN_NATIVE_LIBRARY,
         TARNWICK_NATIVE_LIBRARY,
         "assets"},
        {"incomplete library alone", nullptr, TARNWICK_BROKEN_NATIVE_LIBRARY, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case keeps one case's copies out of the next; the fixture's
        // TearDown restores the resource dir only once, after the last case.
        tests::TempDir dir("bridge-order");
        core::set_resource_dir_for_testing(dir.path());
        for (const auto& [source, folder] :
             {std::pair{c.native_build, "native/build"}, std::pair{c.assets, "assets"}}) {
            // A nullptr source leaves that folder without any library.
            if (source != nullptr) {
                fs::create_directories(dir / folder);
                fs::copy_file(source, dir.path() / folder / engine::NATIVE_LIBRARY_FILE);
            }
        }
        const engine::NativeBackend bridge(core::resource_dir());
        if (c.expected_folder == nullptr) {
            EXPECT_FALSE(bridge.available());
            EXPECT_EQ(bridge.version(), engine::SOFTWARE_FALLBACK_VERSION);
        } else {
            ASSERT_TRUE(bridge.available());
            EXPECT_EQ(fs::path(bridge.status().path),
                      fs::absolute(dir.path() / c.expected_folder / engine::NATIVE_LIBRARY_FILE));
            EXPECT_EQ(bridge.version(), "tarn-native-0.3");
        }
    }
}

TEST_F(BridgeLoading, CallsAndTheirFailureMessages)
{
    place(TARNWICK_NATIVE_LIBRARY, "assets");
    const engine::NativeBackend bridge(core::resource_dir());
    ASSERT_TRUE(bridge.available());

    // 500 bytes is not a multiple of the 16-byte AES block, so the final partial block is
    // exercised too.
    const core::Bytes pt = pattern(500);
    // The software AES-256-GCM output is the reference, and every native path below must reproduce
    // it exactly.
    const core::Bytes software = core::aead_seal(core::Aead::Aes256Gcm, KEY, NONCE, pt);
    EXPECT_EQ(bridge.encrypt_aesgcm(KEY, NONCE, pt), software);
    EXPECT_EQ(plain(bridge.decrypt_aesgcm(KEY, NONCE, software)), pt);
    // An empty plaintext's tag decrypts to nothing.
    EXPECT_TRUE(bridge.decrypt_aesgcm(KEY, NONCE, bridge.encrypt_aesgcm(KEY, NONCE, {})).empty());

    // A wrong key fails as a plain core::Error from the bridge: message_of adds no
    // "authentication: " prefix to it.
    EXPECT_EQ(message_of([&] { (void)bridge.decrypt_aesgcm(pattern(32, 9), NONCE, software); }),
              "native AES-GCM decryption failed");
    // 15 bytes cannot hold a full 16-byte GCM tag, so decryption must fail rather than return
    // empty plaintext.
    EXPECT_EQ(message_of([&] { (void)bridge.decrypt_aesgcm(KEY, NONCE, pattern(15)); }),
              "native AES-GCM decryption failed");
    // An 11-byte nonce is refused and reported as an encryption failure.
    EXPECT_EQ(message_of([&] { (void)bridge.encrypt_aesgcm(KEY, pattern(11), pt); }),
              "native AES-GCM encryption failed");
    EXPECT_EQ(message_of([&] { (void)bridge.create_aesgcm_session(pattern(7)); }),
              "native AES-GCM session creation failed");
    // Handle 0 counts as no session, so it is reported as unavailable and not as a failed call
    // into the library.
    EXPECT_EQ(message_of([&] { (void)bridge.session_encrypt_aesgcm(0, NONCE, pt); }),
              "native session unavailable");

    {
        // The session lives only for this block; a nonzero handle shows that creation succeeded.
        const core::NativeSessionScope scope(&bridge, KEY);
        ASSERT_NE(scope.handle(), 0u);
        EXPECT_EQ(bridge.session_encrypt_aesgcm(scope.handle(), NONCE, pt), software);
        EXPECT_EQ(plain(bridge.session_decrypt_aesgcm(scope.handle(), NONCE, software)), pt);
        EXPECT_EQ(message_of([&] { (void)bridge.session_encrypt_aesgcm(scope.handle(), pattern(13), pt); }),
                  "native AES-GCM session encryption failed");
        core::Bytes altered = software;
        // Flipping a single bit of the ciphertext is enough for session decryption to refuse it.
        altered[3] ^= 1;
        EXPECT_EQ(message_of([&] { (void)bridge.session_decrypt_aesgcm(scope.handle(), NONCE, altered); }),
                  "native AES-GCM session decryption failed");
    }
}

TEST_F(BridgeLoading, CipherSuiteOutputIsTheSameWithAndWithoutTheLibrary)
{
    place(TARNWICK_NATIVE_LIBRARY, "assets");
    const engine::NativeBackend bridge(core::resource_dir());
    ASSERT_TRUE(bridge.available());
    // 4099 = 256 * 16 + 3, so the input spans many blocks and ends with a 3-byte partial block.
    const core::Bytes pt = pattern(4099);
    for (const char* algorithm : {"AESGCM", "HYBRID", "CHACHA20"}) {
        SCOPED_TRACE(algorithm);
        // Clearing the provider forces the software path, which supplies the reference ciphertext
        // for this algorithm.
        core::set_native_aes_gcm(nullptr);
        const core::Bytes software = core::encrypt_with_algorithm(algorithm, KEY, NONCE, pt);
        core::set_native_aes_gcm(&bridge);
        ASSERT_NE(core::native_aes_gcm(), nullptr);
        const core::Bytes native = core::encrypt_with_algorithm(algorithm, KEY, NONCE, pt);
        EXPECT_EQ(native, software);
        EXPECT_EQ(plain(core::decrypt_with_algorithm(algorithm, KEY, NONCE, software)), pt);
        // A wrong key with the library present still ends as an authentication failure.
        EXPECT_THROW((void)core::decrypt_with_algorithm(algorithm, pattern(32, 8), NONCE, software),
                     core::AuthenticationError);
        // Decrypting the native output in software shows the two paths can be swapped in both
        // directions.
        core::set_native_aes_gcm(nullptr);
        EXPECT_EQ(plain(core::decrypt_with_algorithm(algorithm, KEY, NONCE, native)), pt);

        // Chunk streams through a native session give the same frames.
        core::set_native_aes_gcm(&bridge);
        core::ChunkCipher stream(algorithm, KEY);
        // Only the AES-based algorithms open a native session; CHACHA20 keeps the software stream.
        EXPECT_EQ(stream.uses_native_session(), std::string_view(algorithm) != "CHACHA20");
        // The buffer holds the plaintext plus the algorithm's per-frame overhead, because
        // seal_into writes directly into caller memory.
        core::Bytes sealed(pt.size() + stream.overhead());
        stream.seal_into(NONCE, pt, sealed.data());
        EXPECT_EQ(sealed, software);
        core::Bytes opened(pt.size());
        stream.open_into(NONCE, sealed, opened.data());
        EXPECT_EQ(opened, pt);
        // Checks again after a full seal and open that the stream still reports the same kind of
        // session use.
        EXPECT_TRUE(stream.uses_native_session() || std::string_view(algorithm) == "CHACHA20");
    }
}

// Relies on the global environment having loaded the library from bin/assets, not on the
// BridgeLoading fixture.
TEST(ProcessBridge, ABuiltProgramRunsWithTheLibraryLoaded)
{
    const engine::BackendStatus status = engine::backend_status();
    ASSERT_TRUE(status.available) << "bin/assets holds no loadable library";
    EXPECT_EQ(fs::path(status.path),
              fs::absolute(fs::path(TARNWICK_BIN_DIR) / "assets" / "libaead_engine.so"));
    EXPECT_EQ(engine::version(), "tarn-native-0.3");
    EXPECT_EQ(engine::recommended_chunk_bytes(0, 8), 4194304u);
    // Loading installs the bridge in the cipher suite.
    EXPECT_EQ(core::native_aes_gcm(), &engine::native_backend());
    {
        // A nonzero handle from the process-wide backend shows that its session functions were
        // bound.
        const core::NativeSessionScope session(&engine::native_backend(), KEY);
        EXPECT_NE(session.handle(), 0u);
    }
    // Seals through the process backend, then opens the result with software AES-GCM to confirm
    // the two agree.
    const core::Bytes sealed = engine::encrypt_aesgcm(KEY, NONCE, pattern(64));
    EXPECT_EQ(plain(core::aead_open(core::Aead::Aes256Gcm, KEY, NONCE, sealed)), pattern(64));
}

TEST(KnownAnswers, AesGcm256NistVectorsThroughTheCipherSuiteWithTheLibrary)
{
    ASSERT_NE(core::native_aes_gcm(), nullptr);
    int checked = 0;
    // Every case in the NIST file goes through the cipher suite: cases marked fail must throw
    // AuthenticationError, and the rest must encrypt and decrypt to the exact expected bytes.
    for (const auto& c : tests::read_gcm_cases("gcmDecrypt256.rsp")) {
        SCOPED_TRACE("PTlen " + c.section.at("PTLEN") + " count " + c.text("COUNT"));
        // Builds from the case the single sealed form that the cipher suite takes and returns.
        const core::Bytes sealed = tests::sealed_with_tag(c);
        if (c.fail) {
            EXPECT_THROW((void)core::decrypt_with_algorithm("AESGCM", c.hex("KEY"), c.hex("IV"), sealed),
                         core::AuthenticationError);
        } else {
            EXPECT_EQ(core::encrypt_with_algorithm("AESGCM", c.hex("KEY"), c.hex("IV"), c.hex("PT")), sealed);
            EXPECT_EQ(plain(core::decrypt_with_algorithm("AESGCM", c.hex("KEY"), c.hex("IV"), sealed)),
                      c.hex("PT"));
        }
        ++checked;
    }
    // Guards against a vector file that parses to few or no cases, which would let the loop pass
    // without checking anything.
    EXPECT_GT(checked, 50);
}

} // namespace
