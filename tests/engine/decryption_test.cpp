/*
 * Tests decryption end to end: each test encrypts a file with engine::encrypt_file, then alters
 * its bytes or header and checks the exact error that engine::decrypt_stream_to_path raises, that
 * no output file is left, and the state string from the integrity scanner. The wrong-password
 * fixture points the API base URL at a local HTTP test server, so each security alert appears
 * there as a recorded request. The integrity report test writes a folder of hand-made files and
 * checks how many land in each category. The legacy tests build the SEC4 and SEC5 byte layouts by
 * hand and check how the engine reads them.
 */
#include "core/cipher_suite.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "engine/cipher_policy.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/integrity.h"
#include "store/accounts.h"
#include "tests/engine/stream_fixture.h"
#include "tests/mail/mail_fixture.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tests {
namespace {
namespace fs = std::filesystem;

// Writes value big-endian into four bytes starting at offset at; the caller must make sure the
// string already has those four bytes.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value)
{
    core::put_u32_be(value, reinterpret_cast<std::uint8_t*>(bytes.data()) + at);
}

// Copies raw bytes into a std::string so that container pieces can be joined with + and passed to
// write_file.
std::string as_string(const core::Bytes& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

using DecryptionTest = StreamTest;

// Mail fixture whose alert relay is an HTTP test server that answers the security-mail endpoint
// with success. Tests can then count alerts through m_relay.requests().
class WrongPasswordTest : public MailTest
{
protected:
    void SetUp() override
    {
        MailTest::SetUp();
        use_small_kdf_policy();
        // The frame offsets below are computed with TEST_CHUNK, so the container must be written
        // in chunks of that size.
        store::set_config("performance_chunk_size_mb", "1");
        set_env("API_BASE_URL", m_relay.base_url());
        m_relay.set_response("/mail/send-security", {200, {}, R"({"ok": true, "message": "sent"})"});
        // An owner address and a session user are needed so the wrong-password alert has someone
        // to send to.
        store::set_owner_email("owner@example.org");
        m_session.username = "owner";
    }

    HttpTestServer m_relay;
    store::UserSession m_session;
};

TEST_F(WrongPasswordTest, PausesAlertsOnceAndLeavesNoOutput)
{
    const fs::path file = root() / "secret plans.txt";
    // 2 * TEST_CHUNK + 3 bytes gives three frames: two full ones and a last one of 3 bytes.
    write_file(file, content(2 * TEST_CHUNK + 3));
    ASSERT_TRUE(engine::encrypt_file(file, "right", m_session));
    const fs::path out = root() / "out" / "plans.txt";

    // The time is measured around the call because a wrong password must hold the caller for at
    // least fail_delay_seconds() before the error arrives.
    const auto started = std::chrono::steady_clock::now();
    const std::string message = message_of([&] { (void)engine::decrypt_stream_to_path(file, "wrong", out); });
    const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(message, "Invalid file password");
    EXPECT_GE(waited.count(), engine::fail_delay_seconds());
    EXPECT_FALSE(fs::exists(out));
    auto requests = m_relay.requests();
    // Exactly one alert request: the failed attempt was reported once, not once per chunk.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_NE(requests[0].body.find("Invalid file password attempt detected for secret plans.txt."),
              std::string::npos);
    EXPECT_NE(requests[0].body.find("\"subject\": \"Tarnwick alert\""), std::string::npos);

    // An altered second chunk: the first and the third decrypted, yet
    // nothing stays, not even the working file. The signed header verified
    // under the password, so the password is known right: an integrity
    // failure, without a pause or an alert.
    std::string bytes = read_file(file);
    const core::ParsedFile parsed = core::parse_new_format(file);
    // The first frame spans 4 length bytes, TEST_CHUNK ciphertext bytes and 32 bytes of overhead,
    // so this offset points 100 bytes into the second frame, 96 bytes past its length field.
    bytes[parsed.header_size + 4 + TEST_CHUNK + 32 + 100] ^= 0x01;
    write_file(file, bytes);
    EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "right", out); }),
              "Encrypted file integrity check failed");
    EXPECT_FALSE(fs::exists(out));
    // An empty parent folder shows that the working file was removed along with the output.
    EXPECT_TRUE(fs::is_empty(out.parent_path()));
    EXPECT_EQ(m_relay.requests().size(), 1U);

    // Without a signature nothing tells altered data from a wrong password.
    core::EncryptionMetadata unsigned_header = parsed.metadata;
    // The header is rebuilt with no signature and followed by the body that still holds the
    // flipped byte. A wrong password and altered data then look the same, so the result is an
    // AuthenticationError and a second alert.
    unsigned_header.header_signature.clear();
    write_file(file,
               as_string(core::build_container_prefix(unsigned_header)) + bytes.substr(parsed.header_size));
    EXPECT_THROW((void)engine::decrypt_stream_to_path(file, "right", out), core::AuthenticationError);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(m_relay.requests().size(), 2U);
}

TEST_F(DecryptionTest, HeaderAndAccountChecksFailAsIntegrity)
{
    const fs::path file = vault() / "bound.txt";
    write_file(file, content(1000));
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));
    const fs::path out = root() / "bound.out";

    // Another owner's account key.
    const core::SecureBytes other = core::random_secret(32);
    EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "pw", out, core::view(other)); }),
              "Encrypted file integrity check failed");
    EXPECT_FALSE(fs::exists(out));
    (void)engine::decrypt_stream_to_path(file, "pw", out);
    EXPECT_EQ(read_file(out), content(1000)) << "without an account key the password alone opens it";
    fs::remove(out);

    // The same container with its chunk size altered in the header.
    const core::ParsedFile parsed = core::parse_new_format(file);
    core::EncryptionMetadata altered = parsed.metadata;
    // altered still carries the original header_signature, so the doubled chunk size no longer
    // matches what was signed.
    altered.chunk_size = 2 * parsed.metadata.chunk_size;
    const std::string body = read_file(file).substr(parsed.header_size);
    write_file(file, as_string(core::build_container_prefix(altered)) + body);
    EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "pw", out); }),
              "Encrypted file integrity check failed");
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(DecryptionTest, CutContainersAreCorruptedAndScanAccordingly)
{
    const fs::path file = vault() / "cut.bin";
    // 2 * TEST_CHUNK + 500 bytes gives two full frames and a last frame of 500 bytes, the one the
    // cases below cut into.
    write_file(file, content(2 * TEST_CHUNK + 500));
    ASSERT_TRUE(engine::encrypt_file(file, "pw", m_session));
    const std::string whole = read_file(file);
    const core::ParsedFile parsed = core::parse_new_format(file);
    // The offset where the third frame begins: the header plus two frames of 4 + TEST_CHUNK + 32
    // bytes each.
    const std::size_t last_frame = parsed.header_size + 2 * (4 + TEST_CHUNK + 32);
    const fs::path out = root() / "cut.out";

    struct Case
    {
        const char* name;
        std::size_t keep;
        const char* scan;
    };
    const Case cases[] = {
        {"inside the last frame", whole.size() - 10, "missing_chunk_data"},
        {"inside a length field", last_frame + 2, "truncated"},
        // Invisible to the scan; the sealed plaintext size catches it.
        {"at a frame boundary", last_frame, "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, whole.substr(0, c.keep));
        // The scanner reads only the framing: a cut inside the data, a cut inside a length field
        // and a clean cut at a frame boundary give three different states. All three still fail
        // decryption with the same message.
        EXPECT_EQ(engine::inspect_encrypted_file_integrity(file), c.scan);
        EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(file, "pw", out); }),
                  "Corrupted encrypted chunk");
        EXPECT_FALSE(fs::exists(out));
    }
}

TEST_F(DecryptionTest, IntegrityScanStates)
{
    const fs::path good = vault() / "good.txt";
    write_file(good, content(3000));
    ASSERT_TRUE(engine::encrypt_file(good, "pw", m_session));
    const std::string container = read_file(good);
    const core::ParsedFile parsed = core::parse_new_format(good);

    std::string short_frame = container;
    // Overwrites the first frame's length field, which begins right after the header, with 16.
    put_u32(short_frame, parsed.header_size, 16);
    // Same metadata with its signature removed, written ahead of the unchanged frames, to get the
    // repack_needed state.
    core::EncryptionMetadata unsigned_meta = parsed.metadata;
    unsigned_meta.header_signature.clear();
    const std::string unsigned_container =
        as_string(core::build_container_prefix(unsigned_meta)) + container.substr(parsed.header_size);

    struct Case
    {
        const char* name;
        std::string bytes;
        const char* state;
    };
    // The header cases put a big-endian header length after "SCV1". "broken header" declares 5
    // bytes and supplies "{oops", so its length is right but its JSON is not. "header longer than
    // the file" declares 4096 bytes but only "{}" follows.
    const Case cases[] = {
        {"current", container, "ok"},
        {"empty", "", "plain"},
        {"three bytes", "SCV", "plain"},
        {"plain text", "hello world", "plain"},
        {"broken header", std::string("SCV1\0\0\0\x05{oops", 13), "corrupted_header"},
        {"header longer than the file", std::string("SCV1\0\0\x10\0{}", 10), "corrupted_header"},
        {"frame length 16", short_frame, "corrupted_chunk"},
        {"unsigned", unsigned_container, "repack_needed"},
        {"SEC4", "SEC4 anything", "legacy"},
        {"SEC5", "SEC5", "legacy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is written under root()/scan, the folder the integrity report scans further
        // down.
        const fs::path path = root() / "scan" / c.name;
        write_file(path, c.bytes);
        EXPECT_EQ(engine::inspect_encrypted_file_integrity(path), c.state);
    }
    // A path that does not exist is reported as a corrupted header, not as plain.
    EXPECT_EQ(engine::inspect_encrypted_file_integrity(root() / "missing"), "corrupted_header");

    const fs::path job_source = vault() / "paused.bin";
    write_file(job_source, content(2 * TEST_CHUNK));
    // New jobs start paused, so this encryption throws and leaves one paused job owned by the
    // session user. The job's source is in the vault, outside the scanned folder.
    set_new_jobs_to("paused");
    EXPECT_THROW(engine::encrypt_file(job_source, "pw", m_session), core::Error);
    stop_setting_new_jobs();
    store::set_owner_email("owner@example.org");
    // The counts follow the table: 3 plain (empty, three bytes, plain text), 2 legacy, 1
    // repack_needed and 3 corrupted (two header cases and the short frame). The "current"
    // container is ok, so it appears in none of these counts.
    const engine::IntegrityReport report = engine::collect_integrity_report(root() / "scan", "owner");
    EXPECT_EQ(report.paused_jobs, 1U);
    EXPECT_EQ(report.plain_files, 3U);
    EXPECT_EQ(report.legacy_files, 2U);
    EXPECT_EQ(report.repack_needed_files, 1U);
    EXPECT_EQ(report.corrupted_items, 3U);
    EXPECT_TRUE(report.mail_configured);
    EXPECT_FALSE(report.secret_store.empty());
    // Paused jobs are counted only for the named owner.
    EXPECT_EQ(engine::collect_integrity_report(root() / "scan", "somebody else").paused_jobs, 0U);
}

// The two earlier forms, written here from their byte layouts.
class LegacyReaderTest : public DecryptionTest
{
protected:
    // Key material shared by both legacy layouts: random salt, data key and nonces. The data key
    // is wrapped with AES-GCM under a file key derived from the password with the default KDF
    // profile.
    struct Keys
    {
        core::Bytes salt = core::random_bytes(16);
        core::SecureBytes data_key = core::random_secret(32);
        core::Bytes data_nonce = core::random_bytes(12);
        core::Bytes wrap_nonce = core::random_bytes(12);
        core::Bytes wrapped;

        explicit Keys(std::string_view password)
        {
            const core::Key32 file_key =
                engine::derive_file_key(password, salt, engine::default_kdf_profile());
            wrapped = core::aead_seal(
                core::Aead::Aes256Gcm, core::view(file_key), wrap_nonce, core::view(data_key));
        }
    };

    // SEC4 layout: "SEC4", 16-byte salt, 12-byte data nonce, 12-byte wrap nonce, 12 zero bytes, a
    // 2-byte big-endian length of the wrapped key, the wrapped key, 2 zero bytes, and then the
    // whole plaintext sealed as one AEAD message.
    static std::string sec4(const Keys& k, const std::string& plaintext)
    {
        const core::Bytes sealed = core::aead_seal(
            core::Aead::Aes256Gcm, core::view(k.data_key), k.data_nonce, core::as_bytes(plaintext));
        std::string out = "SEC4" + as_string(k.salt) + as_string(k.data_nonce) + as_string(k.wrap_nonce) +
                          std::string(12, '\0');
        out += static_cast<char>(k.wrapped.size() >> 8);
        out += static_cast<char>(k.wrapped.size() & 0xFF);
        out += as_string(k.wrapped);
        out += std::string(2, '\0');
        return out + as_string(sealed);
    }

    // SEC5 layout: "SEC5", a 4-byte big-endian length of the JSON header, the header (base64
    // fields, empty account fields, its own watermark), and then one sealed message. The
    // chunk_size of 4096 in the header does not split that message.
    static std::string sec5(const Keys& k, const std::string& plaintext)
    {
        core::Json header = core::Json::object();
        header["algorithm"] = "AESGCM";
        header["salt"] = core::b64e(k.salt);
        header["chunk_nonce"] = core::b64e(k.data_nonce);
        header["user_wrap_nonce"] = core::b64e(k.wrap_nonce);
        header["account_wrap_nonce"] = "";
        header["wrapped_user_key"] = core::b64e(k.wrapped);
        header["wrapped_account_key"] = "";
        header["watermark"] = "old mark";
        header["chunk_size"] = 4096;
        const std::string text = core::dump_json(header);
        std::string out = "SEC5" + std::string(4, '\0') + text;
        // The length is filled in only after the JSON text has been dumped, since its size is not
        // known before then.
        put_u32(out, 4, static_cast<std::uint32_t>(text.size()));
        return out +
               as_string(core::aead_seal(
                   core::Aead::Aes256Gcm, core::view(k.data_key), k.data_nonce, core::as_bytes(plaintext)));
    }
};

TEST_F(LegacyReaderTest, EarlierFormsDecrypt)
{
    const std::string plaintext = content(10000);
    const Keys keys("old password");
    const fs::path v4 = vault() / "old4.doc";
    const fs::path v5 = vault() / "old5.doc";
    write_file(v4, sec4(keys, plaintext));
    write_file(v5, sec5(keys, plaintext));
    // SEC4 has no watermark field, so the watermark comes from the store entry written here.
    store::upsert_watermark(v4.string(), "kept mark", "owner");

    const core::EncryptionMetadata r4 = engine::decrypt_stream_to_path(v4, "old password", root() / "o4");
    EXPECT_EQ(read_file(root() / "o4"), plaintext);
    // For a single-message form the reported chunk size is the whole plaintext, 10000 bytes here,
    // and the owner is "legacy".
    EXPECT_EQ(r4.owner, "legacy");
    EXPECT_EQ(r4.algorithm, "AESGCM");
    EXPECT_EQ(r4.watermark, "kept mark");
    EXPECT_EQ(r4.original_name, "old4.doc");
    EXPECT_EQ(r4.chunk_size, plaintext.size());

    const core::EncryptionMetadata r5 = engine::decrypt_stream_to_path(v5, "old password", root() / "o5");
    EXPECT_EQ(read_file(root() / "o5"), plaintext);
    // SEC5 takes its watermark from its own header.
    EXPECT_EQ(r5.watermark, "old mark");

    for (const fs::path& legacy : {v4, v5}) {
        SCOPED_TRACE(legacy.filename().string());
        // These forms never recorded their key-derivation costs.
        EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(legacy, "wrong", root() / "ox"); }),
                  "Invalid file password, or the key-derivation settings differ from those the file was "
                  "written with");
        EXPECT_FALSE(fs::exists(root() / "ox"));
    }
    // A flipped byte in the one stream is caught by the final tag.
    std::string altered = read_file(v5);
    // A flipped byte 100 from the end lies inside the one sealed message. Only the final tag
    // detects it, and a failed tag cannot be told apart from a wrong password.
    altered[altered.size() - 100] ^= 0x20;
    write_file(v5, altered);
    EXPECT_EQ(message_of([&] { (void)engine::decrypt_stream_to_path(v5, "old password", root() / "ox"); }),
              "Invalid file password");
    EXPECT_FALSE(fs::exists(root() / "ox"));

    // An unknown four-byte magic is refused before any password work.
    write_file(vault() / "unknown", "XXXX and more");
    EXPECT_EQ(
        message_of([&] { (void)engine::decrypt_stream_to_path(vault() / "unknown", "pw", root() / "ox"); }),
        "Encrypted file format is not supported");
}

} // namespace
} // namespace tests
