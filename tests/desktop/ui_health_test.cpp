/*
 * Checks the health and update text rules. health_check_lines turns a HealthState into twenty-one
 * labelled lines in a fixed order, and health_check_marks grades each line as pass, warn or fail.
 * The version, update-offer, log-row and path-stripping helpers produce the remaining texts.
 * full_state fills every field with a distinct value, so a line in the wrong place or showing the
 * wrong field is noticed at once. Later tests copy it, change only what they probe and read lines
 * by index.
 */
#include "desktop/rules/ui_health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Notes and password items are filled together with signed_in = true, because the lines report
// them only for a signed-in state.
desktop::HealthState full_state()
{
    desktop::HealthState state;
    state.mail_diagnostics = "Mail relay ready.";
    state.owner_email = "owner@example.com";
    state.vault_root = "/data/vault";
    state.watcher_running = true;
    state.update_source = "https://updates.example/version.json";
    state.secret_store = "secret-service";
    state.repack_needed_files = 3;
    state.session_timeout_minutes = 30;
    state.trusted_devices = 2;
    state.extension_policies = 4;
    state.signed_in = true;
    state.secure_notes = 5;
    state.password_items = 6;
    state.chunk_size_mb = 16;
    state.ram_open_mb = 64;
    state.native_backend = "Native backend ready";
    state.native_backend_version = "aead 2.1";
    state.runtime_risk = true;
    state.reverse_tools = {"bin/tarnwick changed", "manifest unreadable"};
    state.debugger_flags = {"TracerPid 77"};
    state.config_signature_valid = true;
    state.program_version = "1.1.0";
    return state;
}

TEST(UiHealth, ListsEveryLineInOrder)
{
    const std::vector<std::string> expected = {
        "Mail: Mail relay ready.",
        "Database: owner@example.com",
        "Vault root: /data/vault",
        "Watcher: running",
        "Update source: https://updates.example/version.json",
        "Secret store: secret-service",
        "Repack needed: 3",
        "Session timeout: 30 minute(s)",
        "Trusted devices: 2",
        "Extension policies: 4",
        "Secure notes: 5",
        "Password items: 6",
        "Chunk size: 16 MB",
        "Open/preview RAM limit: 64 MB",
        "Native backend: Native backend ready",
        "Native backend version: aead 2.1",
        "Runtime risk: yes",
        "Reverse tools: bin/tarnwick changed, manifest unreadable",
        "Debugger flags: TracerPid 77",
        "Config signature: ok",
        "Version: 1.1.0",
    };
    const std::vector<std::string> lines = desktop::health_check_lines(full_state());
    // The count is checked before indexing, so a short list fails cleanly instead of reading past
    // the end.
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lines[i], expected[i]);
    }
}

TEST(UiHealth, FallbackWordsForAnEmptyOrQuietState)
{
    desktop::HealthState state = full_state();
    state.owner_email.clear();
    state.watcher_running = false;
    state.runtime_risk = false;
    state.reverse_tools.clear();
    state.debugger_flags.clear();
    state.config_signature_valid = false;
    const std::vector<std::string> lines = desktop::health_check_lines(state);
    // Indices follow the order above: 1 is Database, 3 Watcher, 16 to 19 the risk and signature
    // lines. An empty owner email reads as initialized, and empty lists read as none.
    EXPECT_EQ(lines[1], "Database: initialized");
    EXPECT_EQ(lines[3], "Watcher: stopped");
    EXPECT_EQ(lines[16], "Runtime risk: no");
    EXPECT_EQ(lines[17], "Reverse tools: none");
    EXPECT_EQ(lines[18], "Debugger flags: none");
    EXPECT_EQ(lines[19], "Config signature: invalid");
}

TEST(UiHealth, SignedOutShowsNoNotesOrItems)
{
    desktop::HealthState state = full_state();
    state.signed_in = false;
    const std::vector<std::string> lines = desktop::health_check_lines(state);
    // Signed out, the lines report 0 even though the state still holds 5 notes and 6 items.
    EXPECT_EQ(lines[10], "Secure notes: 0");
    EXPECT_EQ(lines[11], "Password items: 0");
}

TEST(UiHealth, ParsesAndComparesVersions)
{
    // Each dot-separated part is trimmed and must be all digits, otherwise it counts as 0:
    // "2-beta" gives 0, so "1.2-beta" parses as 1.0. An empty string still yields one part.
    EXPECT_EQ(desktop::parse_version("1.2-beta"), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(desktop::parse_version(" 2 . 10 .x"), (std::vector<std::int64_t>{2, 10, 0}));
    EXPECT_EQ(desktop::parse_version(""), (std::vector<std::int64_t>{0}));
    struct Case
    {
        const char* candidate;
        const char* current;
        bool newer;
    };
    // Parts compare as numbers, so 1.10 beats 1.9. When one list is a prefix of the other, the
    // longer one is newer: 1.1.0 is newer than 1.1, but not the reverse, as in lexicographic
    // comparison of the parsed lists. "1.2-beta" parses to 1.0, so it is older than 1.1.0.
    const std::vector<Case> cases = {
        {"1.1.1", "1.1.0", true},
        {"1.1.0", "1.1.1", false},
        {"1.1", "1.1.0", false},
        {"1.1.0", "1.1", true},
        {"1.1.0", "1.1.0", false},
        {"1.1.0.1", "1.1.0", true},
        {"1.2-beta", "1.1.0", false},
        {"1.10", "1.9", true},
        {"2", "1.99.99", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.candidate) + " vs " + c.current);
        EXPECT_EQ(desktop::version_is_newer(c.candidate, c.current), c.newer);
    }
}

TEST(UiHealth, UpdateTextsNameVersionsNotesAndSignature)
{
    desktop::UpdateOffer offer;
    offer.current_version = "1.1.0";
    offer.latest_version = "1.2.0";
    offer.download_url = "Not configured";
    // Ten notes are added, but the offer shows only the first eight: note 8 runs straight into the
    // download URL and note 9 never appears.
    for (int i = 1; i <= 10; ++i) {
        offer.release_notes.push_back("note " + std::to_string(i));
    }
    const std::string question = desktop::update_offer_text(offer);
    EXPECT_NE(question.find("Current version: 1.1.0\nLatest version: 1.2.0"), std::string::npos);
    EXPECT_NE(question.find("Manifest signature verified: No"), std::string::npos);
    EXPECT_NE(question.find("- note 8\n\nDownload URL:\nNot configured"), std::string::npos);
    EXPECT_EQ(question.find("note 9"), std::string::npos);
    EXPECT_TRUE(question.ends_with("Do you want to download the update package now?"));

    // A refusal text replaces the closing download question.
    offer.download_refusal = "Not downloaded.";
    EXPECT_TRUE(desktop::update_offer_text(offer).ends_with("\n\nNot downloaded."));
    // An empty note list still yields one line.
    EXPECT_EQ(desktop::release_notes_block({}), "- No release notes");

    // up_to_date_text adds a full stop to the heading and reports the manifest version and
    // signature instead of asking anything.
    offer.signature_verified = true;
    offer.latest_version = "1.1.0";
    EXPECT_EQ(
        desktop::up_to_date_text(offer, "Up to date"),
        "Up to date.\n\nCurrent version: 1.1.0\nManifest version: 1.1.0\nManifest signature verified: Yes");
}

TEST(UiHealth, MarksFailOnRiskWarnOnWhatWillNotWorkAndPassOtherwise)
{
    using desktop::HealthMark;
    // Every field a mark depends on is set to its healthy value, so all marks are pass, and the
    // marks must pair one to one with the lines.
    desktop::HealthState state = full_state();
    state.mail_ready = true;
    state.watcher_running = true;
    state.owner_email = "owner@example.com";
    state.secret_store = "secret-service";
    state.repack_needed_files = 0;
    state.runtime_risk = false;
    state.reverse_tools.clear();
    state.debugger_flags.clear();
    state.config_signature_valid = true;
    const auto healthy = desktop::health_check_marks(state);
    ASSERT_EQ(healthy.size(), desktop::health_check_lines(state).size());
    EXPECT_TRUE(
        std::all_of(healthy.begin(), healthy.end(), [](HealthMark m) { return m == HealthMark::pass; }));

    // Mail not ready, a stopped watcher, an unavailable secret store and pending repacks warn,
    // while runtime risk, debugger flags and an invalid signature fail.
    state.mail_ready = false;
    state.watcher_running = false;
    state.secret_store = "unavailable";
    state.repack_needed_files = 2;
    state.runtime_risk = true;
    state.debugger_flags = {"tracer"};
    state.config_signature_valid = false;
    const auto marks = desktop::health_check_marks(state);
    const auto lines = desktop::health_check_lines(state);
    struct Case
    {
        std::size_t line;
        const char* starts;
        HealthMark mark;
    };
    // Reverse tools stays pass here because its list was cleared above.
    for (const Case c : {Case{0, "Mail: ", HealthMark::warn},
                         Case{3, "Watcher: ", HealthMark::warn},
                         Case{5, "Secret store: ", HealthMark::warn},
                         Case{6, "Repack needed: ", HealthMark::warn},
                         Case{16, "Runtime risk: ", HealthMark::fail},
                         Case{17, "Reverse tools: ", HealthMark::pass},
                         Case{18, "Debugger flags: ", HealthMark::fail},
                         Case{19, "Config signature: ", HealthMark::fail}}) {
        SCOPED_TRACE(c.starts);
        EXPECT_TRUE(lines[c.line].starts_with(c.starts));
        EXPECT_EQ(marks[c.line], c.mark);
    }
}

TEST(UiHealth, LogRowsSplitTimeEventAndMessage)
{
    // ts, event and message fill the row; any other field is appended to the message as key=value
    // after two spaces.
    const auto row = desktop::parse_log_row(
        R"({"ts": "2026-01-02T03:04:05.000006+00:00", "event": "status", "message": "Ready", "count": 3})");
    EXPECT_EQ(row.time, "2026-01-02T03:04:05.000006+00:00");
    EXPECT_EQ(row.event, "status");
    EXPECT_EQ(row.message, "Ready  count=3");
    const auto fields_only = desktop::parse_log_row(R"({"ts": "t", "event": "crash", "error": "boom"})");
    EXPECT_EQ(fields_only.message, "error=boom");
    // Text that is not JSON becomes the trimmed message, with no time.
    const auto broken = desktop::parse_log_row("  not json at all ");
    EXPECT_TRUE(broken.time.empty());
    EXPECT_EQ(broken.message, "not json at all");

    // Matching ignores case and surrounding spaces, looks at the event and at the message
    // including appended fields, and an empty filter matches everything.
    EXPECT_TRUE(desktop::log_row_matches(row, ""));
    EXPECT_TRUE(desktop::log_row_matches(row, " STATUS "));
    EXPECT_TRUE(desktop::log_row_matches(row, "count=3"));
    EXPECT_FALSE(desktop::log_row_matches(row, "crash"));
}

TEST(UiHealth, ErrorsLoseTheirFolders)
{
    struct Case
    {
        const char* message;
        const char* shown;
    };
    // Paths lose their folders, whether Unix or Windows, quoted or bare, but a URL and a lone
    // slash between spaces are left intact.
    for (const Case c : {
             Case{"Cannot read /work/main/build/release/version.json", "Cannot read version.json"},
             Case{"Cannot read '/opt/tarnwick/release/version.sig': missing",
                  "Cannot read 'version.sig': missing"},
             Case{"open C:\\Tarnwick\\release\\version.json.", "open version.json."},
             Case{"GET https://updates.example/version.json: 404",
                  "GET https://updates.example/version.json: 404"},
             Case{"Manifest is not valid JSON", "Manifest is not valid JSON"},
             Case{"a / b", "a / b"},
         }) {
        EXPECT_EQ(desktop::without_internal_paths(c.message), c.shown);
    }
}

} // namespace
