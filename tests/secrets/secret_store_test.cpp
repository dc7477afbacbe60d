/*
 * Tests the secrets API through a secret-tool program found on PATH: store, load, lookup, clear,
 * status and probe, plus the detail helpers that find the tool and run it as a child.
 * SecretStoreTest points the tool's call log at a file under the fixture root, so tests can
 * compare the exact argument lines each operation sends. Scoped overrides of
 * TARNWICK_FAKE_SECRET_TOOL_FAIL, TARNWICK_FAKE_SECRET_TOOL_MODE and PATH push single calls into
 * failing, locked, hanging or missing-tool behaviour. The RealSecretService tests skip unless
 * TARNWICK_REAL_SECRET_SERVICE names their phase, and the locked phase reads items that the
 * unlocked phase leaves behind.
 */
#include "core/encoding.h"
#include "secrets/secret_store.h"
#include "secrets/secret_store_backends.h"
#include "tests/support/temp_data_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace {
namespace fs = std::filesystem;
using tests::ScopedEnv;

// Copies the bytes of text into an owned core::Bytes, so test values can be written as string
// literals.
core::Bytes bytes_of(std::string_view text)
{
    const auto view = core::as_bytes(text);
    return {view.begin(), view.end()};
}

// Returns nullopt when load_secret yields nothing, so one EXPECT_EQ can check both a value and its
// absence.
std::optional<std::string> loaded_text(std::string_view slot)
{
    auto secret = secrets::load_secret(slot);
    if (!secret) {
        return std::nullopt;
    }
    return std::string(core::as_text(*secret));
}

// Prepends the shebang line and appends a newline; owner_all replaces every other permission bit
// so the script counts as executable for find_on_path and run_child.
void write_script(const fs::path& path, std::string_view body)
{
    tests::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms::owner_all);
}

// Every test talks to the fake secret-tool that the base fixture puts first on
// PATH (items are files under the test's own HOME), which logs its calls here.
class SecretStoreTest : public tests::DataDirTest
{
protected:
    void SetUp() override
    {
        DataDirTest::SetUp();
        // Set after the base SetUp so root() is usable; every secret-tool call in the test appends
        // to this file.
        m_log = std::make_unique<ScopedEnv>("TARNWICK_FAKE_SECRET_TOOL_LOG", (root() / "calls.log").string());
    }
    void TearDown() override
    {
        // Ends the log override before the base fixture tears down its directories.
        m_log.reset();
        DataDirTest::TearDown();
    }
    // The whole log, one line per tool invocation, in call order.
    std::string calls() const { return tests::read_file(root() / "calls.log"); }

private:
    std::unique_ptr<ScopedEnv> m_log;
};

// Storing to a used slot replaces its value without touching other slots, and clearing an empty
// slot is still success.
TEST_F(SecretStoreTest, StoresReplacesLoadsAndClearsSlots)
{
    EXPECT_EQ(secrets::secret_store_status(), "secret-service");
    EXPECT_EQ(loaded_text("never-stored"), std::nullopt);

    ASSERT_TRUE(secrets::store_secret("owner", bytes_of("first")));
    ASSERT_TRUE(secrets::store_secret("other", bytes_of("unrelated")));
    ASSERT_TRUE(secrets::store_secret("owner", bytes_of("second")));
    EXPECT_EQ(loaded_text("owner"), "second");
    EXPECT_EQ(loaded_text("other"), "unrelated");

    EXPECT_TRUE(secrets::clear_secret("owner"));
    EXPECT_EQ(loaded_text("owner"), std::nullopt);
    EXPECT_EQ(loaded_text("other"), "unrelated");
    EXPECT_TRUE(secrets::clear_secret("owner")) << "nothing left to remove still counts as success";
}

TEST_F(SecretStoreTest, EveryByteValueSurvivesTheRoundTrip)
{
    // All 256 values 0..255 in order, zero and bytes above 127 included, must come back unchanged.
    core::Bytes all(256);
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<std::uint8_t>(i);
    }
    ASSERT_TRUE(secrets::store_secret("binary", all));
    const auto loaded = secrets::load_secret("binary");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(core::Bytes(loaded->begin(), loaded->end()), all);
}

TEST_F(SecretStoreTest, SecretTravelsOnlyOnStandardInputWithTheItemAttributes)
{
    const std::string secret = "hunter2-very-secret";
    ASSERT_TRUE(secrets::store_secret("slot one", bytes_of(secret)));
    ASSERT_TRUE(secrets::load_secret("slot one"));
    ASSERT_TRUE(secrets::clear_secret("slot one"));

    // One line per operation, with the item attributes after a -- separator; the slot with a space
    // stays a single attribute value.
    const std::string log = calls();
    EXPECT_EQ(log,
              "store --label Tarnwyck -- service Tarnwyck account slot one\n"
              "lookup -- service Tarnwyck account slot one\n"
              "clear -- service Tarnwyck account slot one\n");
    // Neither the secret nor its base64 form may show up in the arguments, since the value must
    // reach the tool only on standard input.
    EXPECT_EQ(log.find(secret), std::string::npos);
    EXPECT_EQ(log.find(core::b64e(bytes_of(secret))), std::string::npos);
}

// The real tool reads "-x" as an unknown option (and fails), and "--help" or
// "-h" as a request for its usage, after which it exits 0 having done nothing.
TEST_F(SecretStoreTest, SlotNamesThatLookLikeOptionsAreStillSlots)
{
    // Each option-like name is stored, read back, cleared and then confirmed missing, so none of
    // them can be parsed by the tool as an option.
    for (const std::string slot : {"-x", "--help", "-h", "--", "--label"}) {
        SCOPED_TRACE(slot);
        ASSERT_TRUE(secrets::store_secret(slot, bytes_of("key of " + slot)));
        EXPECT_EQ(loaded_text(slot), "key of " + slot);
        EXPECT_TRUE(secrets::clear_secret(slot));
        EXPECT_EQ(secrets::lookup_secret(slot).status, secrets::SecretLookupStatus::missing);
    }
}

TEST_F(SecretStoreTest, LookupTellsAnEmptySlotFromAStoreThatDidNotAnswer)
{
    using Status = secrets::SecretLookupStatus;
    ASSERT_TRUE(secrets::store_secret("kept", bytes_of("value")));
    // Keeps the hanging case to about half a second; the limit is set back to 60 seconds after the
    // loop so later tests get the usual value.
    secrets::detail::set_secret_tool_time_limit(std::chrono::milliseconds(500));
    // For each tool behaviour, the expected lookup status of a slot holding a value and of one
    // never stored; an absent fail or mode leaves that behaviour off.
    struct Case
    {
        std::string name;
        std::optional<std::string> fail;
        std::optional<std::string> mode;
        Status kept;
        Status never_stored;
    };
    const std::vector<Case> cases = {
        {"answering store", std::nullopt, std::nullopt, Status::found, Status::missing},
        // A locked keyring answers "no such item" truthfully, but for an item it
        // holds, a dismissed unlock prompt looks like no item to "lookup".
        {"locked keyring", std::nullopt, "locked", Status::no_answer, Status::missing},
        // Concurrent first writers: the item appeared between "lookup" and
        // "search", and "search" shows it unlocked. That is an answer.
        {"stored by another process meanwhile",
         std::nullopt,
         "stored-meanwhile",
         Status::found,
         Status::missing},
        {"failing tool", "1", std::nullopt, Status::no_answer, Status::no_answer},
        {"hanging tool", std::nullopt, "hang", Status::no_answer, Status::no_answer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv fail("TARNWICK_FAKE_SECRET_TOOL_FAIL", c.fail);
        ScopedEnv mode("TARNWICK_FAKE_SECRET_TOOL_MODE", c.mode);
        const auto kept = secrets::lookup_secret("kept");
        EXPECT_EQ(kept.status, c.kept);
        // The secret must be empty for every status other than found, so no value leaks out of an
        // unanswered lookup.
        EXPECT_EQ(kept.secret.empty(), c.kept != Status::found);
        if (kept.status == Status::found) {
            EXPECT_EQ(core::Bytes(kept.secret.begin(), kept.secret.end()), bytes_of("value"));
        }
        EXPECT_EQ(secrets::lookup_secret("never-stored").status, c.never_stored);
    }
    secrets::detail::set_secret_tool_time_limit(std::chrono::seconds(60));

    // PATH names only an empty directory, so there is no tool at all, which lookup reports as
    // no_store rather than no_answer.
    tests::TempDir empty("no-tools");
    ScopedEnv path("PATH", empty.path().string());
    EXPECT_EQ(secrets::lookup_secret("kept").status, Status::no_store);
}

TEST_F(SecretStoreTest, ProbeStoresReadsBackAndClearsAThrowAwaySecret)
{
    // A working store reports available with an empty message, and the probe's throw-away item is
    // gone afterwards.
    const auto ready = secrets::probe_secret_store();
    EXPECT_TRUE(ready.available);
    EXPECT_EQ(ready.message, "");
    EXPECT_TRUE(fs::is_empty(home_dir() / ".fake-secret-tool")) << "the probe leaves nothing behind";

    tests::TempDir empty("no-tools");
    // A failing tool, a locked keyring and a missing tool must all give the same unavailable
    // result and the same message.
    for (const auto& [variable, value] :
         std::vector<std::pair<std::string, std::string>>{{"TARNWICK_FAKE_SECRET_TOOL_FAIL", "1"},
                                                          {"TARNWICK_FAKE_SECRET_TOOL_MODE", "locked"},
                                                          {"PATH", empty.path().string()}}) {
        SCOPED_TRACE(variable + "=" + value);
        ScopedEnv broken(variable, value);
        const auto probe = secrets::probe_secret_store();
        EXPECT_FALSE(probe.available);
        EXPECT_EQ(probe.message,
                  "Tarnwick needs the desktop's secret store (GNOME Keyring, KWallet or another Secret "
                  "Service) to keep its keys, and none answered. Install or unlock one, then try again.");
    }
}

TEST_F(SecretStoreTest, BlankSlotClearsWithoutCallingTheTool)
{
    // Empty and whitespace-only slots count as already cleared; the empty log checked below shows
    // no tool process was started.
    for (const std::string slot : {"", "   ", "\t"}) {
        SCOPED_TRACE("'" + slot + "'");
        EXPECT_TRUE(secrets::clear_secret(slot));
    }
    EXPECT_EQ(calls(), "");
}

TEST_F(SecretStoreTest, RefusingToolReportsFailureWithoutThrowing)
{
    ASSERT_TRUE(secrets::store_secret("kept", bytes_of("value")));
    ScopedEnv fail("TARNWICK_FAKE_SECRET_TOOL_FAIL", "1");
    // While FAIL is set every call fails, so the later load of a slot that still holds a value
    // yields nothing too.
    EXPECT_FALSE(secrets::store_secret("kept", bytes_of("other")));
    EXPECT_EQ(loaded_text("kept"), std::nullopt);
    EXPECT_FALSE(secrets::clear_secret("kept"));
}

TEST_F(SecretStoreTest, WithoutSecretToolNothingIsStoredOrLoaded)
{
    ASSERT_TRUE(secrets::store_secret("kept", bytes_of("value")));
    tests::TempDir empty("no-tools");
    ScopedEnv path("PATH", empty.path().string());
    // Without the tool, status reads unavailable and store and load fail, yet clear still reports
    // success.
    EXPECT_EQ(secrets::secret_store_status(), "unavailable");
    EXPECT_FALSE(secrets::store_secret("kept", bytes_of("other")));
    EXPECT_EQ(loaded_text("kept"), std::nullopt);
    EXPECT_TRUE(secrets::clear_secret("kept"));
}

TEST_F(SecretStoreTest, LookupOutputIsTrimmedAndMustBeBase64)
{
    struct Case
    {
        std::string output;
        std::optional<std::string> expected;
    };
    // The script's output becomes the lookup result: surrounding spaces and newlines are trimmed
    // before decoding, output not accepted as base64 gives no secret, and a nonzero exit discards
    // even valid output.
    const std::vector<Case> cases = {
        {"printf 'Zm9v'", "foo"},
        {"printf '  Zm9vYmE=\\n\\n'", "fooba"},
        {"printf 'Zm9vY=='", std::nullopt},
        {"printf 'Zm9v'; exit 1", std::nullopt},
    };
    tests::TempDir tools("tools");
    // PATH holds only this directory, so each rewritten script is the secret-tool that lookup
    // runs.
    ScopedEnv path("PATH", tools.path().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        write_script(tools / "secret-tool", c.output);
        EXPECT_EQ(loaded_text("slot"), c.expected);
    }
}

TEST_F(SecretStoreTest, ToolIsTheFirstExecutableEntryOnPath)
{
    tests::TempDir a("path-a");
    tests::TempDir b("path-b");
    tests::TempDir c("path-c");
    tests::write_file(a / "secret-tool", "not executable");
    fs::permissions(a / "secret-tool", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(b / "secret-tool"); // a folder of that name is no program either
    write_script(c / "secret-tool", "exit 0");

    // A file without execute bits and a directory named secret-tool are passed over, as are the
    // empty entries, so c's script is the first match.
    ScopedEnv path("PATH", ":" + a.path().string() + ":" + b.path().string() + "::" + c.path().string());
    EXPECT_EQ(secrets::detail::find_on_path("secret-tool"), c / "secret-tool");
    // An empty PATH finds nothing.
    ScopedEnv only_cwd("PATH", "");
    EXPECT_EQ(secrets::detail::find_on_path("secret-tool"), std::nullopt);
}

TEST_F(SecretStoreTest, ChildThatIgnoresItsInputOrHangsIsContained)
{
    tests::TempDir tools("tools");
    write_script(tools / "quits", "exit 3");
    write_script(tools / "hangs", "exec sleep 30");

    // A child that exits without reading must not kill this process with SIGPIPE.
    const core::Bytes big(1 << 20, 'x');
    const auto quit = secrets::detail::run_child(tools / "quits", {}, big, std::chrono::seconds(10));
    EXPECT_TRUE(quit.started);
    EXPECT_EQ(quit.exit_status, 3);

    const auto start = std::chrono::steady_clock::now();
    // A 300 ms limit must end a child that would sleep 30 seconds; the 10-second bound shows the
    // limit was applied rather than the sleep waited out.
    const auto hung = secrets::detail::run_child(tools / "hangs", {}, {}, std::chrono::milliseconds(300));
    EXPECT_TRUE(hung.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // A program path that does not exist reports started false instead of throwing.
    const auto missing = secrets::detail::run_child(tools / "absent", {}, {}, std::chrono::seconds(1));
    EXPECT_FALSE(missing.started);
}

bool in_real_keyring_phase(std::string_view phase)
{
    const char* value = std::getenv("TARNWICK_REAL_SECRET_SERVICE");
    // True only when the variable is set and equal to phase exactly.
    return value != nullptr && value == phase;
}

// Runs only inside tests/secrets/secret_service.test.sh, which starts a
// private D-Bus session with an unlocked keyring and the real secret-tool.
TEST(RealSecretService, StoresReplacesLoadsAndClears)
{
    if (!in_real_keyring_phase("unlocked")) {
        GTEST_SKIP() << "needs the unlocked keyring of secret_service.test.sh";
    }
    const auto tool = secrets::detail::find_on_path("secret-tool");
    ASSERT_TRUE(tool);
    // Guards against the test tool's directory coming first on PATH.
    ASSERT_NE(tool->parent_path(), tests::fake_secret_tool_dir()) << "the real tool must serve this test";

    EXPECT_EQ(secrets::secret_store_status(), "secret-service");
    EXPECT_EQ(loaded_text("tarnwick-test-slot"), std::nullopt);
    ASSERT_TRUE(secrets::store_secret("tarnwick-test-slot", bytes_of("first secret")));
    EXPECT_EQ(loaded_text("tarnwick-test-slot"), "first secret");
    ASSERT_TRUE(secrets::store_secret("tarnwick-test-slot", bytes_of("second secret")));
    EXPECT_EQ(loaded_text("tarnwick-test-slot"), "second secret");
    EXPECT_TRUE(secrets::clear_secret("tarnwick-test-slot"));
    EXPECT_EQ(loaded_text("tarnwick-test-slot"), std::nullopt);

    // Left behind for the script to read back with secret-tool itself, and for
    // the locked phase below.
    ASSERT_TRUE(secrets::store_secret("tarnwick-probe", bytes_of("probe")));
    ASSERT_TRUE(secrets::store_secret("-tarnwick-dash", bytes_of("dash")));
    EXPECT_EQ(loaded_text("-tarnwick-dash"), "dash");
    EXPECT_TRUE(secrets::probe_secret_store().available);
}

// The same keyring after the script has locked it; no unlock prompt can be
// shown in that session, so every unlock attempt ends as a dismissed prompt.
TEST(RealSecretService, LockedKeyringIsNoAnswerNotAnEmptySlot)
{
    if (!in_real_keyring_phase("locked")) {
        GTEST_SKIP() << "needs the locked keyring of secret_service.test.sh";
    }
    // Items stored in the unlocked phase read as no_answer, while an item never stored still reads
    // as missing; storing and probing both fail.
    EXPECT_EQ(secrets::lookup_secret("tarnwick-probe").status, secrets::SecretLookupStatus::no_answer);
    EXPECT_EQ(secrets::lookup_secret("-tarnwick-dash").status, secrets::SecretLookupStatus::no_answer);
    EXPECT_EQ(secrets::lookup_secret("tarnwick-never-stored").status, secrets::SecretLookupStatus::missing);
    EXPECT_FALSE(secrets::store_secret("tarnwick-probe", bytes_of("replacement")));
    const auto probe = secrets::probe_secret_store();
    EXPECT_FALSE(probe.available);
    EXPECT_NE(probe.message, "");
}

} // namespace
