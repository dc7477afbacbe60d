/*
 * Tests the update path: loading a release manifest from a file or an HTTP address, checking its
 * Ed25519 signature against a public key among the release resources, downloading a package into
 * the data directory's updates folder, and checking the package against a SHA-256 digest. The
 * fixture makes a fresh Ed25519 key for each test and points the resource directory at a temporary
 * resources folder, so install_public_key alone decides whether a key exists. The signature is
 * read as version.sig beside the manifest, whether on disk or at the same address. The tests
 * expect a mismatched signature to throw SignatureError, unreadable or unfetchable input to throw
 * another core::Error, and a missing or unusable key to give false.
 */
#include "core/crypto.h"
#include "core/environment.h"
#include "platform/update_utils.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace {
namespace fs = std::filesystem;

// Lets Pkey release keys with EVP_PKEY_free when it goes out of scope.
struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

// A failed keygen returns null, leaving an empty Pkey, which SetUp asserts against.
Pkey generate_ed25519()
{
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
}

// BIO_get_mem_data only points into the BIO's buffer, so the bytes are copied into the string
// before the BIO is freed.
std::string public_pem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Unencrypted PEM, with no cipher or passphrase; used to show that a private key in the key file
// is refused.
std::string private_pem(EVP_PKEY* key)
{
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    EXPECT_EQ(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Ed25519 is signed in one shot with no separate digest; the signature is 64 bytes, and the length
// is checked after signing.
std::string ed25519_sign(EVP_PKEY* key, std::string_view message)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(),
                             reinterpret_cast<unsigned char*>(signature.data()),
                             &length,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    EXPECT_EQ(length, 64U);
    return signature;
}

// A manifest as a release would publish it: odd spacing and a non-ASCII
// character, so any re-serialisation would change the signed bytes.
const std::string MANIFEST = "{\"desktop_version\":  \"1.2.0\",\n"
                             " \"release_notes\": [\"Faster \xc3\xa9xports\", \"Fixes\"],\n"
                             " \"download_url_windows\": \"https://example.invalid/tarnwick-1.2.0.exe\",\n"
                             " \"desktop_sha256\": \"\"}\n";

class UpdateTest : public tests::DataDirTest
{
protected:
    void SetUp() override
    {
        tests::DataDirTest::SetUp();
        // Points the code under test at this test's resources, so the public key is found only
        // after install_public_key.
        core::set_resource_dir_for_testing(resources());
        m_key = generate_ed25519();
        ASSERT_TRUE(m_key);
    }
    void TearDown() override
    {
        // Cleared so later code does not read resources from this test's temporary root.
        core::set_resource_dir_for_testing({});
        tests::DataDirTest::TearDown();
    }

    // Resources live under root(), while downloads go under data_dir()/updates.
    fs::path resources() const { return root() / "resources"; }
    fs::path release() const { return resources() / "release"; }
    fs::path updates() const { return data_dir() / "updates"; }
    EVP_PKEY* key() const { return m_key.get(); }
    void install_public_key() const
    {
        tests::write_file(release() / "update-public-key.pem", public_pem(key()));
    }
    std::string sign(std::string_view message) const { return ed25519_sign(key(), message); }

private:
    Pkey m_key;
};

TEST_F(UpdateTest, ManifestFileWithSignatureBesideItVerifies)
{
    install_public_key();
    tests::write_file(release() / "version.json", MANIFEST);
    tests::write_file(release() / "version.sig", sign(MANIFEST));
    const std::string source = (release() / "version.json").string();

    // raw must keep the exact bytes, spacing and UTF-8 included, because the signature covers
    // them; data is the parsed view.
    const auto manifest = platform::load_manifest(source);
    EXPECT_EQ(manifest.raw, MANIFEST);
    EXPECT_EQ(manifest.data.at("desktop_version"), "1.2.0");
    EXPECT_EQ(manifest.data.at("release_notes").size(), 2U);
    EXPECT_EQ(platform::load_signature_for_manifest(source).size(), 64U);
    EXPECT_TRUE(platform::verify_manifest_signature(source, core::as_bytes(manifest.raw)));

    // One changed byte anywhere in the manifest, or in the signature, fails.
    for (const std::size_t pos : {std::size_t{0}, MANIFEST.find("1.2.0"), MANIFEST.size() - 1}) {
        // Flips the lowest bit of the first byte, of the version string and of the final newline;
        // each must throw SignatureError rather than return false.
        SCOPED_TRACE(pos);
        std::string changed = MANIFEST;
        changed[pos] = static_cast<char>(changed[pos] ^ 0x01);
        EXPECT_THROW(static_cast<void>(platform::verify_manifest_signature(source, core::as_bytes(changed))),
                     platform::SignatureError);
    }
    std::string bad_signature = sign(MANIFEST);
    // One flipped signature bit, or a signature cut to 63 bytes, must also throw SignatureError.
    bad_signature[10] = static_cast<char>(bad_signature[10] ^ 0x80);
    tests::write_file(release() / "version.sig", bad_signature);
    EXPECT_THROW(static_cast<void>(platform::verify_manifest_signature(source, core::as_bytes(MANIFEST))),
                 platform::SignatureError);
    tests::write_file(release() / "version.sig", sign(MANIFEST).substr(0, 63));
    EXPECT_THROW(static_cast<void>(platform::verify_manifest_signature(source, core::as_bytes(MANIFEST))),
                 platform::SignatureError);
}

TEST_F(UpdateTest, UnusableKeyFileReturnsFalseWithoutReadingTheSignature)
{
    // No version.sig exists: reading it would throw, so a plain false also
    // shows that the signature was never asked for.
    tests::write_file(release() / "version.json", MANIFEST);
    const std::string source = (release() / "version.json").string();
    // Keys of the wrong type, plus a private key, non-PEM text, an empty file and no file at all,
    // must each give false without throwing.
    const Pkey ec_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    const Pkey x25519_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    ASSERT_TRUE(ec_key && x25519_key);

    struct Case
    {
        const char* label;
        std::optional<std::string> pem;
    };
    const std::vector<Case> cases = {
        {"no key file", std::nullopt},
        {"EC P-256 key", public_pem(ec_key.get())},
        {"X25519 key", public_pem(x25519_key.get())},
        {"Ed25519 private key instead of a public key", private_pem(key())},
        {"not PEM at all", "update key goes here\n"},
        {"empty file", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(release() / "update-public-key.pem");
        if (c.pem) {
            tests::write_file(release() / "update-public-key.pem", *c.pem);
        }
        // verified starts true, so EXPECT_FALSE shows that the call ran and returned false.
        bool verified = true;
        EXPECT_NO_THROW(verified = platform::verify_manifest_signature(source, core::as_bytes(MANIFEST)));
        EXPECT_FALSE(verified);
    }

    // With a usable key the missing signature is read, and its absence is an error.
    install_public_key();
    // Returning, a SignatureError and any other core::Error are told apart; only the last passes.
    try {
        static_cast<void>(platform::verify_manifest_signature(source, core::as_bytes(MANIFEST)));
        ADD_FAILURE() << "a missing signature verified";
    } catch (const platform::SignatureError&) {
        ADD_FAILURE() << "a missing signature was reported as an invalid one";
    } catch (const core::Error&) {
    }
}

TEST_F(UpdateTest, ManifestAndSignatureFromAnAddress)
{
    tests::HttpTestServer server;
    server.set_response("/channel/version.json", {200, {{"Content-Type", "application/json"}}, MANIFEST});
    server.set_response("/channel/version.sig", {200, {}, sign(MANIFEST)});
    const std::string source = server.base_url() + "/channel/version.json";

    // Without a key nothing beyond the manifest is fetched.
    const auto manifest = platform::load_manifest(source);
    EXPECT_EQ(manifest.raw, MANIFEST);
    EXPECT_FALSE(platform::verify_manifest_signature(source, core::as_bytes(manifest.raw)));
    // A single request shows that, without a key, verification returned false before fetching
    // version.sig.
    ASSERT_EQ(server.requests().size(), 1U);

    install_public_key();
    EXPECT_TRUE(platform::verify_manifest_signature(source, core::as_bytes(manifest.raw)));
    ASSERT_EQ(server.requests().size(), 2U);
    EXPECT_EQ(server.requests()[1].path, "/channel/version.sig");

    std::string changed = manifest.raw;
    // Index 3 is the e of desktop_version, so the bytes no longer match the signature.
    changed[3] = 'D';
    EXPECT_THROW(static_cast<void>(platform::verify_manifest_signature(source, core::as_bytes(changed))),
                 platform::SignatureError);

    // A 404 for the signature must surface as a fetch error, not as a bad signature.
    server.set_response("/channel/version.sig", {404, {}, "gone"});
    try {
        static_cast<void>(platform::verify_manifest_signature(source, core::as_bytes(manifest.raw)));
        ADD_FAILURE() << "a signature that cannot be fetched verified";
    } catch (const platform::SignatureError&) {
        ADD_FAILURE() << "a fetch failure was reported as an invalid signature";
    } catch (const core::Error&) {
    }
}

TEST_F(UpdateTest, ManifestLoadFailuresAreErrors)
{
    tests::HttpTestServer server;
    server.set_response("/bad.json", {200, {}, "{not json"});
    server.set_response("/list.json", {200, {}, "[1, 2]"});
    server.set_response("/error.json", {500, {}, "{}"});
    tests::write_file(root() / "list.json", "[]");
    tests::write_file(root() / "broken.json", "{\"desktop_version\": ");

    // Each source must throw core::Error: a missing file, JSON that is not an object, truncated
    // JSON, an unreadable body, an HTTP 500, a path with no scripted response, and a port nothing
    // listens on.
    const std::vector<std::string> sources = {
        (root() / "missing.json").string(),
        (root() / "list.json").string(),
        (root() / "broken.json").string(),
        server.base_url() + "/bad.json",
        server.base_url() + "/list.json",
        server.base_url() + "/error.json",
        server.base_url() + "/not-scripted.json",
        "http://127.0.0.1:" + std::to_string(tests::unused_local_port()) + "/version.json",
    };
    for (const auto& source : sources) {
        SCOPED_TRACE(source);
        EXPECT_THROW(platform::load_manifest(source), core::Error);
    }
}

TEST_F(UpdateTest, DownloadLandsInUpdatesAndIsCheckedAgainstItsDigest)
{
    // Several 1 MiB pieces and a tail, so piece boundaries are crossed.
    std::string package;
    // Builds 2 * UPDATE_PIECE_BYTES + 17 bytes of a byte pattern that repeats every 251 bytes, so
    // neighbouring pieces differ and the last piece is 17 bytes.
    for (std::size_t i = 0; package.size() < 2 * platform::UPDATE_PIECE_BYTES + 17; ++i) {
        package += static_cast<char>((i * 131 + 7) % 251);
    }
    const std::string digest = core::to_hex(core::sha256(core::as_bytes(package)));
    tests::HttpTestServer server;
    server.set_response("/downloads/tarnwick-2.0.0.bin", {200, {}, package});
    const std::string address = server.base_url() + "/downloads/tarnwick-2.0.0.bin";
    // A larger, stale file already has the target name; the download must replace it entirely,
    // leaving no trailing z bytes.
    tests::write_file(updates() / "tarnwick-2.0.0.bin", std::string(3 * platform::UPDATE_PIECE_BYTES, 'z'));

    const fs::path saved = platform::download_release(address);
    EXPECT_EQ(saved, updates() / "tarnwick-2.0.0.bin");
    EXPECT_EQ(tests::read_file(saved), package);
    EXPECT_EQ(platform::sha256_path(saved), digest);

    std::string upper = digest;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    struct Case
    {
        std::string expected;
        bool accepted;
    };
    // The digest check trims whitespace and ignores case; empty, blank, all-zero and 63-character
    // digests are refused.
    for (const auto& c : std::vector<Case>{{digest, true},
                                           {" \t" + upper + "\n", true},
                                           {"", false},
                                           {"   ", false},
                                           {std::string(64, '0'), false},
                                           {digest.substr(0, 63), false}}) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(platform::verify_download_hash(saved, c.expected), c.accepted);
    }

    // The third argument names the saved file instead of taking the name from the address.
    EXPECT_EQ(platform::download_verified_release(address, upper, std::string("named.bin")),
              updates() / "named.bin");
    EXPECT_EQ(tests::read_file(updates() / "named.bin"), package);

    try {
        // A digest that does not match must throw with this exact message.
        platform::download_verified_release(address, std::string(64, 'a'));
        ADD_FAILURE() << "a package with the wrong digest was kept";
    } catch (const core::Error& e) {
        EXPECT_STREQ(e.what(), "Downloaded update hash verification failed");
    }
    // The rejected download is gone, and the package stored before it was never touched.
    EXPECT_FALSE(fs::exists(updates() / "tarnwick-2.0.0.bin.part"));
    EXPECT_EQ(tests::read_file(updates() / "tarnwick-2.0.0.bin"), package);
}

TEST_F(UpdateTest, FileNamesNeverLeaveTheUpdatesFolder)
{
    struct Case
    {
        std::string address;
        std::optional<std::string> target;
        std::string name;
    };
    // A name is the last path segment with query and fragment removed. An empty segment, . or ..
    // falls back to the default name. Percent escapes stay undecoded, so they never form a
    // separator. A given target has slashes, backslashes and newlines replaced by underscores, and
    // an empty target falls back to the address.
    const std::vector<Case> cases = {
        {"https://h.example/releases/tarnwick-1.2.0.exe", std::nullopt, "tarnwick-1.2.0.exe"},
        {"https://h.example/releases/pkg.zip?token=1#part", std::nullopt, "pkg.zip"},
        {"https://h.example/releases/", std::nullopt, "tarnwick-update.bin"},
        {"https://h.example", std::nullopt, "tarnwick-update.bin"},
        {"https://h.example/releases/..", std::nullopt, "tarnwick-update.bin"},
        {"https://h.example/releases/.", std::nullopt, "tarnwick-update.bin"},
        {"https://h.example/a/..%2F..%2Fescape.bin", std::nullopt, "..%2F..%2Fescape.bin"},
        {"https://h.example/a/..%5C..%5Cescape.bin", std::nullopt, "..%5C..%5Cescape.bin"},
        {"https://h.example/a/b.bin", std::string("../../outside.bin"), ".._.._outside.bin"},
        {"https://h.example/a/b.bin", std::string("..\\outside.bin"), ".._outside.bin"},
        {"https://h.example/a/b.bin", std::string(".."), "tarnwick-update.bin"},
        {"https://h.example/a/b.bin", std::string("/etc/passwd"), "_etc_passwd"},
        {"https://h.example/a/b.bin", std::string("line\nbreak"), "line_break"},
        {"https://h.example/a/b.bin", std::string(""), "b.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address + " / " + c.target.value_or("(none)"));
        EXPECT_EQ(platform::update_file_name(c.address, c.target), c.name);
    }

    // The same through real downloads: every file lands directly in "updates".
    tests::HttpTestServer server;
    for (const char* path :
         {"/", "/releases/", "/releases/..", "/a/..%2F..%2Fescape.bin", "/a/..%2f..%2fescape2.bin"}) {
        server.set_response(path, {200, {}, std::string("payload ") + path});
    }
    // Upper- and lower-case escapes both must save directly into updates.
    for (const char* path :
         {"/releases/", "/releases/..", "/a/..%2F..%2Fescape.bin", "/a/..%2f..%2fescape2.bin"}) {
        SCOPED_TRACE(path);
        const fs::path saved = platform::download_release(server.base_url() + path);
        EXPECT_EQ(saved.parent_path(), updates());
        EXPECT_TRUE(fs::is_regular_file(saved));
    }
    EXPECT_TRUE(fs::is_regular_file(updates() / "tarnwick-update.bin"));
    EXPECT_EQ(tests::read_file(updates() / "..%2F..%2Fescape.bin"), "payload /a/..%2F..%2Fescape.bin");
    // Walks the whole test root, so a file with escape in its name anywhere outside updates would
    // be caught.
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (entry.path().filename().string().find("escape") != std::string::npos) {
            EXPECT_EQ(entry.path().parent_path(), updates()) << entry.path();
        }
    }
}

TEST_F(UpdateTest, RefusedDownloadLeavesNoFile)
{
    tests::HttpTestServer server;
    server.set_response("/missing.bin", {404, {}, "not here"});
    // An HTTP error throws and leaves no file under the target name; file: and ftp: addresses must
    // be refused as well.
    EXPECT_THROW(platform::download_release(server.base_url() + "/missing.bin"), core::Error);
    EXPECT_FALSE(fs::exists(updates() / "missing.bin"));
    EXPECT_THROW(platform::download_release("file:///etc/hostname"), core::Error);
    EXPECT_THROW(platform::download_release("ftp://127.0.0.1/pkg.bin"), core::Error);
}

} // namespace
