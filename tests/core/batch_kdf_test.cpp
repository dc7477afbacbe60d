/*
 * Checks batch key derivation against the known-answer table in the format document. It also
 * checks how batch profiles, their batch salt and the signed cost JSON must agree.
 * documented_answers reads that table when the test runs, and documented_costs and file_salt
 * supply the fixed inputs the rows were computed with. Each row is checked three ways: the master
 * key, the per-file key made from that master, and the one-call file key.
 */
#include "core/container_format.h"
#include "core/encoding.h"
#include "core/errors.h"
#include "core/kdf.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// One row of the table. Every field is the trimmed cell text, and both keys are the hex text
// exactly as the row holds it.
struct KnownAnswer
{
    std::string password;
    std::string profile;
    std::string master_hex;
    std::string file_key_hex;
};

std::string trim_cell(std::string cell)
{
    // Strips spaces and the backticks that mark code in the table. A cell holding only those gives
    // an empty string instead of calling substr with npos.
    const auto first = cell.find_first_not_of(" `");
    const auto last = cell.find_last_not_of(" `");
    return first == std::string::npos ? std::string() : cell.substr(first, last - first + 1);
}

// The rows of the known-answer table in the format document, so that the
// document and the program cannot drift apart.
std::vector<KnownAnswer> documented_answers()
{
    // If the file at TARNWICK_FORMAT_DOC cannot be opened, no rows are read, and the four-row
    // assertion in the test then reports the missing table.
    std::ifstream in(TARNWICK_FORMAT_DOC);
    std::vector<KnownAnswer> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("| `")) {
            continue;
        }
        std::vector<std::string> cells;
        // Dropping the leading pipe makes the password the first cell instead of an empty one.
        std::stringstream parts(line.substr(1));
        for (std::string cell; std::getline(parts, cell, '|');) {
            cells.push_back(trim_cell(cell));
        }
        // Only rows whose profile starts with BATCH_ are answers. Other lines beginning with "| `"
        // are skipped.
        if (cells.size() >= 4 && cells[1].starts_with("BATCH_")) {
            rows.push_back({cells[0], cells[1], cells[2], cells[3]});
        }
    }
    return rows;
}

core::KdfParams documented_costs()
{
    core::KdfParams params;
    // These costs must equal the ones the document's rows were computed with. Changing any of them
    // changes every expected key.
    params.argon2_memory_mb = 1;
    params.argon2_iterations = 2;
    params.argon2_lanes = 1;
    params.scrypt_n = 1024;
    params.scrypt_r = 8;
    params.scrypt_p = 1;
    params.pbkdf2_iterations = 1000;
    // This salt is sixteen bytes long; the tests below show that eight- and fifteen-byte batch
    // salts are refused.
    const std::string salt = "batch-salt-0001!";
    params.batch_salt = core::Bytes(salt.begin(), salt.end());
    return params;
}

core::Bytes file_salt()
{
    core::Bytes salt;
    // The salt bytes are 0 to 15 in order.
    for (std::uint8_t i = 0; i < 16; ++i) {
        salt.push_back(i);
    }
    return salt;
}

std::string hex_of(const core::Key32& key)
{
    return core::to_hex({key.data(), key.size()});
}

TEST(BatchKdfTest, DocumentedKnownAnswersHold)
{
    const std::vector<KnownAnswer> rows = documented_answers();
    ASSERT_EQ(rows.size(), 4U) << "the table in " << TARNWICK_FORMAT_DOC << " was not found";
    const core::KdfParams params = documented_costs();
    for (const KnownAnswer& row : rows) {
        SCOPED_TRACE(row.password + " " + row.profile);
        const core::Key32 master = core::derive_batch_master(row.password, row.profile, params);
        EXPECT_EQ(hex_of(master), row.master_hex);
        EXPECT_EQ(hex_of(core::batch_file_key(master, file_salt(), row.profile)), row.file_key_hex);
        // The one-call form a reader without a session uses gives the same key.
        EXPECT_EQ(hex_of(core::derive_file_key(row.password, file_salt(), row.profile, params)),
                  row.file_key_hex);
    }
}

TEST(BatchKdfTest, ProfilesAndTheirBatchSaltMustAgree)
{
    core::KdfParams without_salt = documented_costs();
    without_salt.batch_salt.reset();
    // A batch profile needs a batch salt, and a plain profile must not have one. Both mismatches
    // throw.
    EXPECT_THROW((void)core::derive_file_key("pw", file_salt(), "BATCH_MULTI_V1", without_salt), core::Error);
    EXPECT_THROW((void)core::derive_file_key("pw", file_salt(), "MULTI_V1", documented_costs()), core::Error);

    core::KdfParams short_salt = documented_costs();
    short_salt.batch_salt = core::Bytes(8, 1);
    EXPECT_THROW((void)core::derive_batch_master("pw", "BATCH_ARGON2ID", short_salt), core::Error);

    // Profile checks ignore surrounding spaces and case. batch_profile_for leaves a name that is
    // already a batch profile unchanged.
    EXPECT_TRUE(core::is_batch_profile(" batch_multi_v1 "));
    EXPECT_FALSE(core::is_batch_profile("MULTI_V1"));
    EXPECT_EQ(core::batch_profile_for("argon2id"), "BATCH_ARGON2ID");
    EXPECT_EQ(core::batch_profile_for("BATCH_ARGON2ID"), "BATCH_ARGON2ID");
    EXPECT_EQ(core::batch_base_profile("BATCH_ARGON2ID"), "ARGON2ID");
}

TEST(BatchKdfTest, BatchSaltTravelsInTheSignedCostsAndIsCheckedOnRead)
{
    // The batch salt is written as base64 into the cost JSON, and parsing that JSON gives back
    // equal params.
    const core::Json written = core::kdf_params_json(documented_costs());
    EXPECT_EQ(written.at("batch_salt"), core::b64e(*documented_costs().batch_salt));
    EXPECT_EQ(core::parse_kdf_params(written), documented_costs());

    core::Json short_salt = written;
    // A fifteen-byte salt, or a non-string batch_salt, is refused on read.
    short_salt["batch_salt"] = core::b64e(core::Bytes(15, 7));
    EXPECT_THROW((void)core::parse_kdf_params(short_salt), core::Error);
    core::Json not_text = written;
    not_text["batch_salt"] = 12;
    EXPECT_THROW((void)core::parse_kdf_params(not_text), core::Error);
}

} // namespace
