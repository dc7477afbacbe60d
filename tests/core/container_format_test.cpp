/*
 * Tests the container format: the exact JSON header text and its key order, the signed payload,
 * and parsing defaults, including clear fields from older headers. It covers structural checks and
 * messages for damaged headers, file-level magic and length checks, and detection of containers
 * that need a repack. It also covers the sealed private metadata, frame length bounds and the
 * legacy SEC4 splitter. sample builds a record as the writer does, sealing private metadata with
 * DATA_KEY before signing with FILE_KEY, and most tests alter one field of it. Files go through
 * tests::TempDir and write_bytes, and container_with_header assembles a container by hand.
 */
#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

namespace {
namespace fs = std::filesystem;

core::Bytes filled(std::size_t n, std::uint8_t value)
{
    return core::Bytes(n, value);
}

std::string text_of(const core::Bytes& bytes)
{
    return core::to_text(bytes);
}

// The two keys have distinct values, so swapping the data key and the file key shows up as a
// failure.
const core::Bytes DATA_KEY = filled(32, 0x42);
const core::Bytes FILE_KEY = filled(32, 0x24);

// A sealed, signed record as the writer makes it, with fixed bytes so that
// the header text is predictable.
core::EncryptionMetadata sample(bool bound = true)
{
    core::EncryptionMetadata m;
    m.algorithm = "HYBRID";
    m.kdf_profile = "MULTI_V1";
    m.salt = filled(16, 0x01);
    m.chunk_nonce = filled(12, 0x02);
    m.user_wrap_nonce = filled(12, 0x03);
    // HYBRID wrapping of the 32-byte data key gives 64 bytes, the size header_problem requires.
    m.wrapped_user_key = core::encrypt_with_algorithm(m.algorithm, FILE_KEY, m.user_wrap_nonce, DATA_KEY);
    // When unbound, both account fields stay empty, which the header rule for that pair allows.
    if (bound) {
        m.account_wrap_nonce = filled(12, 0x04);
        m.wrapped_account_key =
            core::encrypt_with_algorithm(m.algorithm, filled(32, 0x77), m.account_wrap_nonce, DATA_KEY);
    }
    m.watermark = "owner | 2025-03-01 14:05";
    m.owner = "owner";
    m.original_name = "r\xc3\xa9sum\xc3\xa9.pdf";
    m.created_at = "2025-03-01T14:05:09";
    m.chunk_size = 4194304;
    m.plaintext_size = 123456;
    // Sealing must come before signing, because the signature covers the private metadata nonce
    // and ciphertext. In the other order the signature would no longer verify.
    core::seal_private_metadata(m, DATA_KEY);
    m.header_signature = core::compute_header_signature(FILE_KEY, m);
    return m;
}

void write_bytes(const fs::path& path, const core::Bytes& bytes)
{
    tests::write_file(path, text_of(bytes));
}

core::Bytes container_with_header(std::string_view magic, std::string_view header)
{
    // Bytes 0–3 hold the magic and resize adds four zero bytes. Those receive the header length,
    // big-endian, before the header text is appended.
    core::Bytes out(magic.begin(), magic.end());
    out.resize(8);
    core::put_u32_be(static_cast<std::uint32_t>(header.size()), out.data() + 4);
    out.insert(out.end(), header.begin(), header.end());
    return out;
}

TEST(ContainerHeader, ExactLayoutOfTheHeaderText)
{
    core::EncryptionMetadata m;
    m.algorithm = "AESGCM";
    m.kdf_profile = "caf\xc3\xa9";
    m.salt = filled(16, 0xff);
    m.chunk_nonce = filled(12, 0);
    m.user_wrap_nonce = filled(12, 1);
    m.wrapped_user_key = filled(3, 0xfb);
    m.chunk_size = 8;
    m.header_signature = filled(2, 0x41);
    m.decoy_trailer_len = 400;
    m.watermark = "never in clear";
    m.owner = "nobody";
    EXPECT_EQ(
        text_of(core::build_header(m)),
        R"({"version":1,"algorithm":"AESGCM","kdf_profile":"caf\u00e9","salt":"/////////////////////w==",)"
        R"("chunk_nonce":"AAAAAAAAAAAAAAAA","user_wrap_nonce":"AQEBAQEBAQEBAQEB","account_wrap_nonce":"",)"
        R"("wrapped_user_key":"+/v7","wrapped_account_key":"","chunk_size":8,"private_meta_nonce":"",)"
        R"("private_metadata":"","header_signature":"QUE=","decoy_trailer_len":400})");
}

TEST(ContainerHeader, BoundAndUnboundHeadersOfAHybridContainer)
{
    for (const bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "unbound");
        // The base64 lengths follow from the byte sizes: 64 wrapped bytes give 88 characters, a
        // 16-byte salt gives 24, a 12-byte nonce gives 16 and a 32-byte signature gives 44.
        const core::Json j = core::parse_json(text_of(core::build_header(sample(bound))));
        EXPECT_EQ(j["decoy_trailer_len"], 0);
        EXPECT_EQ(j["wrapped_user_key"].get<std::string>().size(), 88u);
        EXPECT_EQ(j["salt"].get<std::string>().size(), 24u);
        EXPECT_EQ(j["private_meta_nonce"].get<std::string>().size(), 16u);
        EXPECT_EQ(j["header_signature"].get<std::string>().size(), 44u);
        EXPECT_EQ(j["account_wrap_nonce"].get<std::string>().size(), bound ? 16u : 0u);
        EXPECT_EQ(j["wrapped_account_key"].get<std::string>().size(), bound ? 88u : 0u);
        // These fields exist only inside the sealed private metadata.
        for (const char* secret :
             {"watermark", "owner", "original_name", "created_at", "source_path", "plaintext_size"}) {
            EXPECT_FALSE(j.contains(secret)) << secret << " written in clear";
        }
    }
}

TEST(ContainerHeader, RoundTripThroughAFile)
{
    tests::TempDir dir;
    const core::EncryptionMetadata m = sample();
    // The prefix is the magic, the length field and the header, with no chunks after it, so
    // header_size must equal its whole length.
    const core::Bytes prefix = core::build_container_prefix(m);
    write_bytes(dir / "file.bin", prefix);

    const core::ParsedFile parsed = core::parse_new_format(dir / "file.bin");
    EXPECT_EQ(parsed.header_size, prefix.size());
    const core::EncryptionMetadata& p = parsed.metadata;
    EXPECT_EQ(p.algorithm, m.algorithm);
    EXPECT_EQ(p.kdf_profile, m.kdf_profile);
    EXPECT_EQ(p.salt, m.salt);
    EXPECT_EQ(p.chunk_nonce, m.chunk_nonce);
    EXPECT_EQ(p.user_wrap_nonce, m.user_wrap_nonce);
    EXPECT_EQ(p.account_wrap_nonce, m.account_wrap_nonce);
    EXPECT_EQ(p.wrapped_user_key, m.wrapped_user_key);
    EXPECT_EQ(p.wrapped_account_key, m.wrapped_account_key);
    EXPECT_EQ(p.chunk_size, m.chunk_size);
    EXPECT_EQ(p.private_meta_nonce, m.private_meta_nonce);
    EXPECT_EQ(p.encrypted_private_metadata, m.encrypted_private_metadata);
    EXPECT_EQ(p.header_signature, m.header_signature);
    EXPECT_EQ(p.decoy_trailer_len, 0u);
    EXPECT_EQ(p.version, 1);
    // Private fields stay sealed until the data key opens them.
    EXPECT_TRUE(p.watermark.empty());
    EXPECT_TRUE(p.original_name.empty());
    EXPECT_FALSE(p.plaintext_size.has_value());
    // The parsed record still verifies, so parsing keeps every signed value byte-exact.
    EXPECT_TRUE(core::verify_header_signature(FILE_KEY, p));

    const core::EncryptionMetadata opened = core::open_private_metadata(p, DATA_KEY);
    EXPECT_EQ(opened.watermark, m.watermark);
    EXPECT_EQ(opened.owner, m.owner);
    EXPECT_EQ(opened.original_name, m.original_name);
    EXPECT_EQ(opened.created_at, m.created_at);
    EXPECT_EQ(opened.source_path, "");
    EXPECT_EQ(opened.plaintext_size, std::optional<std::uint64_t>(123456));
}

TEST(ContainerHeader, SignatureCoversEveryPublicValue)
{
    const core::EncryptionMetadata m = sample();
    ASSERT_TRUE(core::verify_header_signature(FILE_KEY, m));
    // A file key differing from FILE_KEY must fail verification.
    EXPECT_FALSE(core::verify_header_signature(filled(32, 0x25), m));

    // Each entry alters one public value, and the signature must then fail for each of them.
    const std::pair<const char*, std::function<void(core::EncryptionMetadata&)>> changes[] = {
        {"version", [](auto& x) { x.version = 2; }},
        {"algorithm", [](auto& x) { x.algorithm = "AESGCM"; }},
        {"kdf_profile", [](auto& x) { x.kdf_profile = "ARGON2ID"; }},
        {"salt", [](auto& x) { x.salt[0] ^= 1; }},
        {"chunk_nonce", [](auto& x) { x.chunk_nonce[11] ^= 1; }},
        {"user_wrap_nonce", [](auto& x) { x.user_wrap_nonce[5] ^= 1; }},
        {"account_wrap_nonce", [](auto& x) { x.account_wrap_nonce.clear(); }},
        {"wrapped_user_key", [](auto& x) { x.wrapped_user_key.back() ^= 1; }},
        {"wrapped_account_key", [](auto& x) { x.wrapped_account_key.clear(); }},
        {"chunk_size", [](auto& x) { x.chunk_size = 1048576; }},
        {"private_meta_nonce", [](auto& x) { x.private_meta_nonce[0] ^= 1; }},
        {"private_metadata", [](auto& x) { x.encrypted_private_metadata.pop_back(); }},
        {"decoy_trailer_len", [](auto& x) { x.decoy_trailer_len = 384; }},
    };
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        core::EncryptionMetadata altered = m;
        change(altered);
        EXPECT_FALSE(core::verify_header_signature(FILE_KEY, altered));
    }
    // Private fields are covered through their seal, not directly.
    core::EncryptionMetadata renamed = m;
    // The signature covers only the sealed bytes, which are unchanged, so changing the watermark
    // leaves it valid.
    renamed.watermark = "other";
    EXPECT_TRUE(core::verify_header_signature(FILE_KEY, renamed));
}

TEST(ContainerHeader, SignedPayloadIsSortedAndOmitsTheSignature)
{
    core::EncryptionMetadata m;
    m.salt = filled(1, 0);
    m.header_signature = filled(32, 9);
    // Keys are sorted and header_signature is left out, so the signature never covers itself. A
    // default record shows the defaults: HYBRID, ARGON2ID, chunk size 8388608 and version 1.
    EXPECT_EQ(
        text_of(core::header_authenticated_payload(m)),
        R"({"account_wrap_nonce":"","algorithm":"HYBRID","chunk_nonce":"","chunk_size":8388608,)"
        R"("decoy_trailer_len":0,"kdf_profile":"ARGON2ID","private_meta_nonce":"","private_metadata":"",)"
        R"("salt":"AA==","user_wrap_nonce":"","version":1,"wrapped_account_key":"","wrapped_user_key":""})");
}

TEST(ContainerHeader, ParsingDefaultsAndLegacyClearFields)
{
    const std::string minimal =
        R"({"salt":"AQID","chunk_nonce":"","user_wrap_nonce":"","account_wrap_nonce":"",)"
        R"("wrapped_user_key":"","wrapped_account_key":""})";
    // The second argument supplies chunk_size when the header has none, giving 1234 here.
    const core::EncryptionMetadata d = core::parse_header_bytes(core::as_bytes(minimal), 1234);
    EXPECT_EQ(d.algorithm, "HYBRID");
    EXPECT_EQ(d.kdf_profile, "ARGON2ID");
    EXPECT_EQ(d.salt, (core::Bytes{1, 2, 3}));
    EXPECT_EQ(d.chunk_size, 1234u);
    EXPECT_EQ(d.version, 1);
    EXPECT_EQ(d.decoy_trailer_len, 0u);
    EXPECT_TRUE(d.header_signature.empty());

    // A decoy_trailer_len of null, 0 or an empty string reads as 0.
    for (const char* trailer : {"null", "0", "\"\""}) {
        SCOPED_TRACE(trailer);
        const std::string text =
            minimal.substr(0, minimal.size() - 1) + ",\"decoy_trailer_len\":" + trailer + "}";
        EXPECT_EQ(core::parse_header_bytes(core::as_bytes(text)).decoy_trailer_len, 0u);
    }

    // An older header: watermark in clear and no sealed metadata.
    core::EncryptionMetadata m = sample();
    core::Json legacy = core::parse_json(text_of(core::build_header(m)));
    legacy["watermark"] = "clear mark";
    legacy["owner"] = "old owner";
    legacy["private_meta_nonce"] = "";
    legacy["private_metadata"] = "";
    const core::EncryptionMetadata old =
        core::parse_header_bytes(core::as_bytes(core::dump_json(legacy, core::JSON_COMPACT)));
    // With no sealed metadata the clear watermark is kept, both before and after opening.
    EXPECT_EQ(old.watermark, "clear mark");
    EXPECT_EQ(core::open_private_metadata(old, DATA_KEY).watermark, "clear mark");

    // The same header with sealed metadata: the sealed value wins after opening.
    legacy["private_meta_nonce"] = core::b64e(m.private_meta_nonce);
    legacy["private_metadata"] = core::b64e(m.encrypted_private_metadata);
    const core::EncryptionMetadata both =
        core::parse_header_bytes(core::as_bytes(core::dump_json(legacy, core::JSON_COMPACT)));
    // Before opening, the record holds the clear value; the sealed one replaces it only on open.
    EXPECT_EQ(both.watermark, "clear mark");
    const core::EncryptionMetadata opened = core::open_private_metadata(both, DATA_KEY);
    EXPECT_EQ(opened.watermark, m.watermark);
    EXPECT_EQ(opened.owner, "owner");
}

// A message about a damaged header is shown to the owner: one printable
// ASCII line, naming the member and the problem when a member is at fault,
// never the parser's raw text with the file's bytes in it.
TEST(ContainerHeader, DamagedHeaderTextIsAnErrorOfOneLineNamingTheMember)
{
    // Returns the error text, or "(parsed)" when no error is raised.
    const auto message_of = [](std::string_view text) -> std::string {
        try {
            (void)core::parse_header_bytes(core::as_bytes(text));
        } catch (const core::Error& e) {
            return e.what();
        }
        return "(parsed)";
    };
    const auto one_printable_line = [](const std::string& message) {
        return std::all_of(message.begin(), message.end(), [](char c) {
            // Only bytes 0x20 to 0x7e pass, so the check rejects a newline, any control byte and
            // the escape byte.
            return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
        });
    };
    const char* damaged[] = {
        "",
        "{",
        "[1,2]",
        "\"text\"",
        "\xff\xfe{}",                     // not UTF-8
        "{\"salt\":\"\xc3\x28\x1b[2J\"}", // not UTF-8 inside a string, with an escape sequence
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        const std::string message = message_of(text);
        EXPECT_NE(message, "(parsed)");
        EXPECT_TRUE(one_printable_line(message)) << message;
        EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
    }
    // Text that is not UTF-8 gets the not-valid-JSON prefix.
    EXPECT_EQ(message_of("\xff\xfe{}").rfind("Encrypted header is not valid JSON (Invalid JSON: ", 0), 0u);

    const std::string base = R"("salt":"","chunk_nonce":"","user_wrap_nonce":"","account_wrap_nonce":"",)"
                             R"("wrapped_user_key":"")";
    // Each case breaks one member and expects the exact message naming it. These cover a missing
    // member, bad base64, a non-text value, and a chunk_size or decoy_trailer_len that is not a
    // whole number or is negative.
    const std::pair<std::string, std::string> members[] = {
        {base, "Encrypted header lacks \"wrapped_account_key\""},
        {base + R"(,"wrapped_account_key":"Zm8")",
         "Container member \"wrapped_account_key\" is not valid base64"},
        {base + R"(,"wrapped_account_key":7)", "Container member \"wrapped_account_key\" is not text"},
        {base + R"(,"wrapped_account_key":"","chunk_size":"big")",
         "Container member \"chunk_size\" is not a whole number"},
        {base + R"(,"wrapped_account_key":"","chunk_size":-1)",
         "Container member \"chunk_size\" is negative"},
        {base + R"(,"wrapped_account_key":"","decoy_trailer_len":-5)",
         "Container member \"decoy_trailer_len\" is negative"},
        {base + R"(,"wrapped_account_key":"","algorithm":["HYBRID"])",
         "Container member \"algorithm\" is not text"},
    };
    for (const auto& [inner, expected] : members) {
        SCOPED_TRACE(inner);
        EXPECT_EQ(message_of("{" + inner + "}"), expected);
    }
}

// The structural rules that decryption and the integrity scan share: a
// header that breaks one cannot belong to a container this program opens,
// whatever the password.
TEST(ContainerHeader, HeaderProblemsNameTheMember)
{
    // The bound and unbound samples both pass every rule.
    EXPECT_EQ(core::header_problem(sample()), std::nullopt);
    EXPECT_EQ(core::header_problem(sample(/*bound=*/false)), std::nullopt);
    struct Case
    {
        void (*alter)(core::EncryptionMetadata&);
        const char* problem;
    };
    // For HYBRID, wrapped_user_key must be 64 bytes, and the signature must be 32 bytes. The
    // account nonce and key must be both set or both empty. chunk_size must lie between 1 and
    // MAX_CHUNK_BYTES.
    const Case cases[] = {
        {[](core::EncryptionMetadata& m) { m.version = 2; },
         "\"version\" is 2, which this program does not read"},
        {[](core::EncryptionMetadata& m) { m.salt.resize(4); }, "\"salt\" is 4 bytes, not 16"},
        {[](core::EncryptionMetadata& m) { m.chunk_nonce.clear(); }, "\"chunk_nonce\" is 0 bytes, not 12"},
        {[](core::EncryptionMetadata& m) { m.wrapped_user_key.resize(48); },
         "\"wrapped_user_key\" is 48 bytes, not 64"},
        {[](core::EncryptionMetadata& m) { m.account_wrap_nonce.clear(); },
         "\"account_wrap_nonce\" and \"wrapped_account_key\" must be both present or both empty"},
        {[](core::EncryptionMetadata& m) { m.header_signature.resize(31); },
         "\"header_signature\" is 31 bytes, not 32"},
        {[](core::EncryptionMetadata& m) { m.chunk_size = 0; },
         "\"chunk_size\" of 0 is outside 1 to 67108864"},
        {[](core::EncryptionMetadata& m) { m.chunk_size = core::MAX_CHUNK_BYTES + 1; },
         "\"chunk_size\" of 67108865 is outside 1 to 67108864"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        core::EncryptionMetadata m = sample();
        // Each case alters a fresh sample, so exactly one rule is broken at a time.
        c.alter(m);
        EXPECT_EQ(core::header_problem(m), std::optional<std::string>(c.problem));
    }
}

TEST(ContainerHeader, FileLevelFailures)
{
    tests::TempDir dir;
    const core::Bytes good = core::build_container_prefix(sample());
    const std::string header = text_of(core::build_header(sample()));

    const auto message_for = [&](const core::Bytes& content) -> std::string {
        write_bytes(dir / "c.bin", content);
        try {
            (void)core::parse_new_format(dir / "c.bin");
        } catch (const core::Error& e) {
            return e.what();
        }
        return "parsed";
    };
    // parse_new_format accepts only its own magic. A SEC5 file is not its format, and two bytes
    // are too few to hold a magic.
    EXPECT_EQ(message_for(container_with_header("SEC5", header)), "Encrypted file format is not supported");
    EXPECT_EQ(message_for(core::Bytes{'S', 'C'}), "Encrypted file format is not supported");
    // Both are truncation: a magic followed by only two of the four length bytes, and a prefix one
    // byte short of its header.
    EXPECT_EQ(message_for(core::Bytes{'S', 'C', 'V', '1', 0, 0}), core::HEADER_TRUNCATED_MESSAGE);
    EXPECT_EQ(message_for(core::Bytes(good.begin(), good.end() - 1)), core::HEADER_TRUNCATED_MESSAGE);

    // A length field of 4 GiB - 1 or just past the bound is refused before it is read.
    for (const std::uint32_t length : {0xffffffffu, core::MAX_HEADER_LEN + 1}) {
        SCOPED_TRACE(length);
        core::Bytes huge = good;
        core::put_u32_be(length, huge.data() + 4);
        EXPECT_EQ(message_for(huge), core::HEADER_TOO_LARGE_MESSAGE);
    }
    // The same rule holds when writing, so no unreadable container is made.
    core::EncryptionMetadata big = sample();
    big.wrapped_user_key = core::Bytes(core::MAX_HEADER_LEN, 0);
    // A header longer than MAX_HEADER_LEN is refused when built, not only when read.
    EXPECT_THROW(core::build_header(big), core::Error);

    // The legacy reader uses its own magic and the same header rules.
    write_bytes(dir / "v5.bin", container_with_header("SEC5", header));
    EXPECT_EQ(core::parse_legacy_v5(dir / "v5.bin").metadata.salt, sample().salt);
    // c.bin still holds the last oversized content written above, which the legacy reader refuses.
    EXPECT_THROW(core::parse_legacy_v5(dir / "c.bin"), core::Error);
}

TEST(ContainerDetection, MagicAndRepackRules)
{
    tests::TempDir dir;
    core::EncryptionMetadata unsigned_meta = sample();
    // A missing signature or missing sealed metadata marks a container that must be rewritten.
    unsigned_meta.header_signature.clear();
    core::EncryptionMetadata unsealed = sample();
    unsealed.private_meta_nonce.clear();
    const std::string header = text_of(core::build_header(sample()));

    struct Case
    {
        const char* name;
        core::Bytes content;
        bool encrypted;
        bool repack;
    };
    // Any known magic counts as encrypted, even with a broken header. Repack is needed only for a
    // parsable header lacking signature or seal, or for a legacy file. Magic matching is
    // case-sensitive, and content shorter than a magic is not encrypted.
    const Case cases[] = {
        {"current", core::build_container_prefix(sample()), true, false},
        {"unsigned", core::build_container_prefix(unsigned_meta), true, true},
        {"unsealed", core::build_container_prefix(unsealed), true, true},
        {"broken header", container_with_header("SCV1", "{oops"), true, false},
        {"bare SEC4", core::Bytes{'S', 'E', 'C', '4'}, true, true},
        {"SEC5", container_with_header("SEC5", header), true, true},
        {"short", core::Bytes{'S', 'C', 'V'}, false, false},
        {"plain", core::Bytes{'h', 'e', 'l', 'l', 'o'}, false, false},
        {"empty", core::Bytes{}, false, false},
        {"lower case", core::Bytes{'s', 'c', 'v', '1'}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / c.name, c.content);
        EXPECT_EQ(core::is_encrypted_file(dir / c.name), c.encrypted);
        EXPECT_EQ(core::needs_metadata_repack(dir / c.name), c.repack);
    }
    // The magic of a short file is the bytes that are there.
    EXPECT_EQ(core::get_encrypted_file_magic(dir / "short"), "SCV");
    fs::create_directory(dir / "folder");
    // A folder and a missing path are reported as neither encrypted nor in need of repack, rather
    // than raising an error.
    for (const fs::path& p : {dir / "folder", dir / "missing"}) {
        SCOPED_TRACE(p.string());
        EXPECT_FALSE(core::is_encrypted_file(p));
        EXPECT_FALSE(core::needs_metadata_repack(p));
    }
}

TEST(ContainerFormat, PrivateMetadataPayloadAndSeal)
{
    core::EncryptionMetadata m;
    m.watermark = "w\"1";
    m.owner = "\xe6\x97\xa5";
    EXPECT_EQ(text_of(core::private_metadata_payload(m)),
              R"({"watermark":"w\"1","owner":"\u65e5","original_name":"","created_at":"","source_path":""})");
    m.plaintext_size = 0;
    EXPECT_EQ(text_of(core::private_metadata_payload(m)),
              R"({"watermark":"w\"1","owner":"\u65e5","original_name":"","created_at":"","source_path":"",)"
              R"("plaintext_size":0})");
    m.file_mode = 0755;
    m.modified_ns = 1612325106123456789;
    // file_mode is written in decimal, so 0755 appears as 493.
    EXPECT_EQ(text_of(core::private_metadata_payload(m)),
              R"({"watermark":"w\"1","owner":"\u65e5","original_name":"","created_at":"","source_path":"",)"
              R"("plaintext_size":0,"file_mode":493,"modified_ns":1612325106123456789})");
    m.file_mode = 04755; // a set-user-ID bit read from a file is never given out

    for (const char* algorithm : {"HYBRID", "AESGCM", "CHACHA20"}) {
        SCOPED_TRACE(algorithm);
        m.algorithm = algorithm;
        core::seal_private_metadata(m, DATA_KEY);
        // Each seal draws a fresh 12-byte nonce, so sealing twice must not repeat it.
        EXPECT_EQ(m.private_meta_nonce.size(), 12u);
        // The sealed size is the payload length plus the algorithm's overhead, 16 or 32 bytes.
        EXPECT_EQ(m.encrypted_private_metadata.size(),
                  core::private_metadata_payload(m).size() + core::cipher_overhead(algorithm));
        const core::Bytes first_nonce = m.private_meta_nonce;
        core::seal_private_metadata(m, DATA_KEY);
        EXPECT_NE(m.private_meta_nonce, first_nonce) << "nonce reused";
        EXPECT_THROW((void)core::open_private_metadata(m, filled(32, 1)), core::AuthenticationError);
        // Clearing the clear-side fields proves that the opened values come from the seal.
        core::EncryptionMetadata blank = m;
        blank.watermark.clear();
        blank.owner.clear();
        blank.plaintext_size.reset();
        blank.file_mode.reset();
        blank.modified_ns.reset();
        const core::EncryptionMetadata opened = core::open_private_metadata(blank, DATA_KEY);
        EXPECT_EQ(opened.watermark, m.watermark);
        EXPECT_EQ(opened.owner, m.owner);
        EXPECT_EQ(opened.plaintext_size, std::optional<std::uint64_t>(0));
        // The mode sealed as 04755 comes back as 0755, without the set-user-ID bit.
        EXPECT_EQ(opened.file_mode, std::optional<std::uint32_t>(0755));
        EXPECT_EQ(opened.modified_ns, std::optional<std::int64_t>(1612325106123456789));
    }
}

TEST(ContainerFormat, PlaintextSizeDetectsTruncationOnlyWhenRecorded)
{
    core::EncryptionMetadata m;
    // With no size recorded, any length matches, so truncation cannot be detected.
    EXPECT_TRUE(core::plaintext_size_matches(m, 0));
    EXPECT_TRUE(core::plaintext_size_matches(m, 999));
    m.plaintext_size = 1000;
    EXPECT_TRUE(core::plaintext_size_matches(m, 1000));
    EXPECT_FALSE(core::plaintext_size_matches(m, 999));
    EXPECT_FALSE(core::plaintext_size_matches(m, 1001));
}

TEST(ContainerFormat, FrameLengthBound)
{
    struct Case
    {
        const char* algorithm;
        std::uint64_t chunk_size;
        std::uint64_t max_frame;
    };
    // The bound is the chunk size capped at MAX_CHUNK_BYTES, plus the overhead. For example,
    // 4194304 with AES-GCM gives 4194320, and a chunk size of 0 takes the cap.
    const Case cases[] = {
        {"AESGCM", 4194304, 4194304 + 16},
        {"HYBRID", 4194304, 4194304 + 32},
        {"CHACHA20", 1, 17},
        {"hybrid", core::MAX_CHUNK_BYTES * 4, core::MAX_CHUNK_BYTES + 32}, // a damaged chunk size is capped
        {"AESGCM", 0, core::MAX_CHUNK_BYTES + 16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.algorithm) + " " + std::to_string(c.chunk_size));
        core::EncryptionMetadata m;
        m.algorithm = c.algorithm;
        m.chunk_size = c.chunk_size;
        EXPECT_EQ(core::max_frame_length(m), c.max_frame);
        EXPECT_NO_THROW(core::check_frame_length(c.max_frame, m));
        EXPECT_THROW(core::check_frame_length(c.max_frame + 1, m), core::Error);
    }
    core::EncryptionMetadata m;
    // A default record has a chunk size of 8388608, so 0xffffffff exceeds its bound.
    EXPECT_THROW(core::check_frame_length(0xffffffffu, m), core::Error);
}

TEST(ContainerFormat, LegacySec4Splitter)
{
    // The SEC4 layout is the magic, a 16-byte salt and three 12-byte nonces. Two blocks follow,
    // each a two-byte big-endian length and its bytes, and the rest is ciphertext.
    core::Bytes data = {'S', 'E', 'C', '4'};
    const auto append = [&](const core::Bytes& part) { data.insert(data.end(), part.begin(), part.end()); };
    append(filled(16, 1));
    append(filled(12, 2));
    append(filled(12, 3));
    append(filled(12, 4));
    append({0x00, 0x03});
    append({9, 9, 9});
    append({0x00, 0x02});
    append({8, 8});
    append({7, 7, 7, 7, 7});
    const core::LegacySec4 s = core::parse_legacy_sec4(data);
    EXPECT_EQ(s.salt, filled(16, 1));
    EXPECT_EQ(s.data_nonce, filled(12, 2));
    EXPECT_EQ(s.user_wrap_nonce, filled(12, 3));
    EXPECT_EQ(s.account_wrap_nonce, filled(12, 4));
    EXPECT_EQ(s.user_wrapped_key, filled(3, 9));
    EXPECT_EQ(s.account_wrapped_key, filled(2, 8));
    EXPECT_EQ(s.ciphertext, filled(5, 7));

    // A length that runs past the end takes what is there and leaves the rest empty.
    core::Bytes cut(data.begin(), data.begin() + 58 + 2);
    // Bytes 56 and 57 are the first length field (4 + 16 + 3 × 12 = 56). The value 0xffff reaches
    // past the two key bytes left in the 60-byte cut.
    cut[56] = 0xff;
    cut[57] = 0xff;
    const core::LegacySec4 short_one = core::parse_legacy_sec4(cut);
    EXPECT_EQ(short_one.user_wrapped_key, filled(2, 9));
    EXPECT_TRUE(short_one.account_wrapped_key.empty());
    EXPECT_TRUE(short_one.ciphertext.empty());

    // The two bytes after the magic fill only part of the salt.
    const core::LegacySec4 tiny = core::parse_legacy_sec4(core::Bytes{'S', 'E', 'C', '4', 1, 2});
    EXPECT_EQ(tiny.salt, (core::Bytes{1, 2}));
    EXPECT_TRUE(tiny.data_nonce.empty());
    EXPECT_TRUE(tiny.ciphertext.empty());
}

} // namespace

namespace {

// A header is parsed whole or not at all, and its shape is bounded before
// anything walks it recursively.
TEST(ContainerHeader, RefusesDeepNestingAndBytesAfterANul)
{
    const std::string valid = text_of(core::build_header(sample()));
    // The valid header must parse, so every later refusal is caused by the change each case adds.
    ASSERT_NO_THROW((void)core::parse_header_bytes(core::as_bytes(valid), 1));

    const std::size_t deep = 100000;
    // Puts 100000 nested brackets inside a member value; the parser must refuse it by its depth
    // limit instead of walking it.
    const std::string nested = "{\"x\":" + std::string(deep, '[') + std::string(deep, ']') + "}";
    struct Case
    {
        std::string name;
        std::string header;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"value nested 100000 deep",
         valid.substr(0, valid.size() - 1) + ",\"deep\":" + nested + "}",
         "nested deeper"},
        {"bytes after a NUL", valid + std::string(1, '\0') + "{\"salt\":", "NUL"},
        {"NUL inside the object", valid.substr(0, 10) + std::string(1, '\0') + valid.substr(10), "NUL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)core::parse_header_bytes(core::as_bytes(c.header), 1);
            ADD_FAILURE() << "accepted";
        } catch (const core::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
        }
    }
    // Strings may hold brackets and escaped quotes without counting as depth.
    const std::string brackets = "{\"a\":\"" + std::string(200, '[') + "\\\"\"}";
    // Brackets and an escaped quote inside a string must not count toward the depth limit.
    EXPECT_NO_THROW((void)core::parse_json(brackets));
}

} // namespace
