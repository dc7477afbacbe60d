/*
 * Pins the exact texts and decisions of the vault window's helper functions by feeding them fixed
 * inputs. The inputs cover sizes and paths, filters, dashboard figures, job statuses and progress,
 * job choice entries, file facts, search queries and candidate import roots. Most cases run as a
 * table of inputs and expected outputs inside one loop, and SCOPED_TRACE or a streamed value names
 * the failing row. No window, file or store is involved, so each expectation is the helper's
 * contract alone.
 */
#include "desktop/rules/ui_vault.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(UiVaultTest, SizesUseOneDecimalAndUnitsOf1024UpToTerabytes)
{
    struct Case
    {
        double bytes;
        const char* text;
    };
    // Each step up divides by 1024 and stops at TB. So 1536 / 1024 = 1.5 gives "1.5 KB", while
    // 2^50 bytes stays "1024.0 TB". A negative size prints as zero.
    for (const Case& c : {Case{0, "0.0 B"},
                          Case{-5, "0.0 B"},
                          Case{1023, "1023.0 B"},
                          Case{1024, "1.0 KB"},
                          Case{1536, "1.5 KB"},
                          Case{1048576, "1.0 MB"},
                          Case{std::pow(2.0, 40), "1.0 TB"},
                          Case{std::pow(2.0, 50), "1024.0 TB"}}) {
        EXPECT_EQ(desktop::format_size(c.bytes), c.text) << c.bytes;
    }
}

TEST(UiVaultTest, DisplayNamesAreRelativeInsideTheVaultAndNameTheFolderOutside)
{
    // Inside the vault folder the name is the path relative to that folder.
    EXPECT_EQ(desktop::display_name_for_path("/v/payload/a/b.txt", "/v/payload"), "a/b.txt");
    // Outside the vault, the file name is followed by two spaces and its parent folder's name in
    // brackets.
    EXPECT_EQ(desktop::display_name_for_path("/home/o/Taxes/report.pdf", "/v/payload"),
              "report.pdf  [Taxes]");
    // A sibling whose name merely starts like the vault folder is outside it.
    EXPECT_EQ(desktop::display_name_for_path("/v/payload2/x.txt", "/v/payload"), "x.txt  [payload2]");
}

TEST(UiVaultTest, FilterMatchesDisplayOrPathIgnoringCaseAndBlanks)
{
    // An empty filter matches every file.
    EXPECT_TRUE(desktop::matches_file_filter("Report.PDF  [Taxes]", "/h/Taxes/Report.PDF", ""));
    // The filter is trimmed and compared without regard to case, so "  report " still finds
    // "Report.PDF".
    EXPECT_TRUE(desktop::matches_file_filter("Report.PDF  [Taxes]", "/h/Taxes/Report.PDF", "  report "));
    // "SECRET" appears only in the full path, so the path is searched as well as the display text.
    EXPECT_TRUE(desktop::matches_file_filter("a.txt", "/home/owner/Secret/a.txt", "SECRET"));
    EXPECT_FALSE(desktop::matches_file_filter("a.txt", "/h/a.txt", "b.txt"));
}

TEST(UiVaultTest, DashboardLinesAndMailCard)
{
    desktop::DashboardFigures figures;
    figures.paused_jobs = 2;
    figures.corrupted_items = 1;
    figures.mail_ready = true;
    figures.secret_store = "secret-service";
    figures.container_only = true;
    // Fields left at their defaults print as 0 or "off". Mail prints as True/False, while the two
    // modes print as on/off.
    const std::vector<std::string> expected{"Paused jobs: 2",
                                            "Plain files: 0",
                                            "Legacy files: 0",
                                            "Repack needed: 0",
                                            "Corrupted items: 1",
                                            "Mail configured: True",
                                            "Hardware secret store: secret-service",
                                            "Container-only mode: on",
                                            "Auto-unmount: off"};
    EXPECT_EQ(desktop::build_dashboard_lines(figures), expected);

    // Once mail is configured the card reads Ready, whatever the message says.
    EXPECT_EQ(desktop::mail_card_text(true, "anything", "t@x"), "Ready");
    // The message names the test address in a different case, and the match still holds, so the
    // comparison ignores case.
    EXPECT_EQ(desktop::mail_card_text(false, "Sender T@X.example only", "t@x.example"), "Test");
    // A message naming the test recipient also yields Test, even without the address in it.
    EXPECT_EQ(desktop::mail_card_text(false, "Mail to the Test Recipient only", "t@x"), "Test");
    EXPECT_EQ(desktop::mail_card_text(false, "No API key", "t@x"), "Missing");
}

TEST(UiVaultTest, JobRowsTextsChipsAndButtonsFollowTheStatus)
{
    // Only the file name follows the job number; the folders are dropped.
    EXPECT_EQ(desktop::job_title(12, "/v/Taxes/report.pdf"), "#12  report.pdf");
    // 1048576 of 4194304 bytes is 25%, and both sizes are formatted as in format_size.
    EXPECT_EQ(desktop::job_detail_line("encrypt", 1048576, 4194304), "encrypt | 25% | 1.0 MB / 4.0 MB");
    // A zero total yields 0 rather than a division by zero.
    EXPECT_EQ(desktop::job_percent(5, 0), 0);
    // 2 of 3 gives 66, so the percentage is truncated, not rounded to 67.
    EXPECT_EQ(desktop::job_percent(2, 3), 66);
    // 12.5 MiB per second is printed through the size format with "/s" appended.
    EXPECT_EQ(desktop::progress_line({"Encrypting", 42, 12.5 * 1024 * 1024, 7}),
              "Encrypting 42% | Speed 12.5 MB/s | ETA 7s");
    // An empty label becomes "Working".
    EXPECT_EQ(desktop::progress_line({"", 0, 0, 0}), "Working 0% | Speed 0.0 B/s | ETA 0s");

    struct Case
    {
        const char* status;
        const char* colour;
        bool pause;
        bool retry;
        bool cancel;
    };
    // "PAUSED" behaves as paused, so status is read without regard to case. Running and queued
    // jobs can be paused and cancelled. Paused and cancelled jobs can be retried. A completed job
    // offers no button.
    for (const Case& c : {Case{"running", "#1d5c63", true, false, true},
                          Case{"PAUSED", "#bd5f2e", false, true, true},
                          Case{"cancelled", "#9a3d2e", false, true, false},
                          Case{"completed", "#2f6f45", false, false, false},
                          Case{"queued", "#5d4630", true, false, true}}) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(desktop::job_status_colour(c.status), c.colour);
        const desktop::JobButtons buttons = desktop::job_buttons(c.status);
        EXPECT_EQ(buttons.pause, c.pause);
        EXPECT_EQ(buttons.retry, c.retry);
        EXPECT_EQ(buttons.cancel, c.cancel);
    }
    // "paused" and "Paused" both count as Paused. A cancelled job falls into none of the three
    // counts.
    EXPECT_EQ(desktop::jobs_counts_line({"running", "paused", "Paused", "cancelled"}),
              "Running: 1 | Paused: 2 | Completed: 0");
}

TEST(UiVaultTest, JobChoiceEntriesReadBackTheirNumber)
{
    // The entry is the job number, its status and the file name, separated by " | ", so the number
    // can be read back from the front.
    const std::string entry = desktop::job_choice_entry(7, "paused", "/v/a.txt");
    EXPECT_EQ(entry, "7 | paused | a.txt");
    EXPECT_EQ(desktop::parse_job_choice(entry), 7);
    // Blanks around the number are skipped, and the number ends at the first non-digit.
    EXPECT_EQ(desktop::parse_job_choice(" 42 |x"), 42);
    // Text that does not start with a number, or an empty entry, yields no job.
    EXPECT_EQ(desktop::parse_job_choice("abc | paused"), std::nullopt);
    EXPECT_EQ(desktop::parse_job_choice(""), std::nullopt);
}

TEST(UiVaultTest, FileInfoListsFactsVersionsAndTimeline)
{
    desktop::FileInfoFacts facts;
    facts.name = "a.txt";
    facts.relative_path = "docs/a.txt";
    facts.size_bytes = 1536;
    facts.sha256 = "abc";
    facts.integrity = "ok";
    facts.algorithm = "HYBRID";
    facts.watermark = "";
    facts.tags = {"tax", "work"};
    // Six versions of 2048 bytes are supplied. Only the first has a 20-character identifier, and
    // the expected text cuts it to its first 16 characters.
    for (int i = 0; i < 6; ++i) {
        facts.versions.push_back({"v" + std::to_string(i) + ".version",
                                  2048,
                                  "t" + std::to_string(i),
                                  i == 0 ? "0123456789abcdef0123" : "-"});
    }
    // Twelve timeline entries are supplied, more than the ten the text keeps.
    for (int i = 0; i < 12; ++i) {
        facts.timeline.push_back({"c" + std::to_string(i), "set_tags", "success", ""});
    }
    const std::string text = desktop::compose_file_info(facts);
    // An empty watermark and unset dates print as "-", tags are joined by ", ", and no collections
    // print as "None". Although six versions are given, "Versions stored: 5" is expected.
    EXPECT_NE(text.find("Name: a.txt\nRelative path: docs/a.txt\nSize: 1.5 KB\nSHA-256: abc\nIntegrity: ok\n"
                        "Algorithm: HYBRID\nWatermark: -\nCreated: -\nUpdated: -\nTags: tax, work\n"
                        "Collections: None\nVersions stored: 5\n\nRecent versions:\n"
                        "- v0.version | 2.0 KB | t0 | 0123456789abcdef\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("v5.version"), std::string::npos) << "at most five versions";
    EXPECT_NE(text.find("\n\nTimeline:\n- c0 | set_tags | success | "), std::string::npos);
    EXPECT_NE(text.find("- c9 |"), std::string::npos);
    EXPECT_EQ(text.find("- c10 |"), std::string::npos) << "at most ten timeline lines";
}

TEST(UiVaultTest, SearchMatchesNameBeforeTagAndKnowsTheContentSuffixes)
{
    using desktop::SearchHit;
    // When the query matches the name and the tag alike, the name wins.
    EXPECT_EQ(desktop::match_search_entry("Report.txt", "/v/Report.txt", {"report"}, "report"),
              SearchHit::name);
    // A tag matches by substring, so "tax" finds "taxes".
    EXPECT_EQ(desktop::match_search_entry("a.txt", "/v/a.txt", {"taxes"}, "tax"), SearchHit::tag);
    EXPECT_EQ(desktop::match_search_entry("a.txt", "/v/a.txt", {}, "tax"), SearchHit::none);
    // Only the final suffix counts, compared without regard to case. "a.txt.bak" and "a.jsonl" end
    // otherwise, and "txt" has no suffix at all.
    for (const char* name : {"a.md", "a.PY", "a.csv", "a.log", "a.txt", "a.Json"}) {
        EXPECT_TRUE(desktop::is_content_searchable(name)) << name;
    }
    for (const char* name : {"a.pdf", "a.txt.bak", "txt", "a.jsonl"}) {
        EXPECT_FALSE(desktop::is_content_searchable(name)) << name;
    }
}

TEST(UiVaultTest, ImportRootsNearTheProgramsOwnFoldersAreRefused)
{
    const std::vector<fs::path> guarded{"/home/o/.tarnwick", "/run/user/1/tarnwick_secure", ""};
    struct Case
    {
        const char* root;
        bool refused;
    };
    // A guarded folder, anything inside it and any folder containing one are refused, which covers
    // /home, / and /run/user/1. "/home/o/.tarnwick-notes" is allowed, so containment is judged by
    // whole path components, not by string prefix.
    for (const Case& c : {Case{"/home/o/.tarnwick", true},
                          Case{"/home/o/.tarnwick/", true},
                          Case{"/home/o/.tarnwick/secure_terminal.db", true},
                          Case{"/home/o", true},
                          Case{"/home", true},
                          Case{"/", true},
                          Case{"/run/user/1", true},
                          Case{"/home/o/.tarnwick-notes", false},
                          Case{"/home/o/Documents", false},
                          Case{"/home/o/Documents/a.txt", false}}) {
        // A non-empty refusal text means the root is refused.
        EXPECT_EQ(!desktop::import_root_refusal(c.root, guarded, "/home/o").empty(), c.refused) << c.root;
    }
}

} // namespace
