/*
 * Checks the translation catalogue and the lookups built on it. The shape tests walk
 * catalogue_entries() and pin its counts, key order, placeholder sets and a set of English texts
 * that other code compares verbatim. The lookup tests switch the process-wide language with
 * set_current_language. They then check that tr_text, tr_tooltip and tr_format fall back to
 * English, to a given default, or to the key itself. fill_placeholders is tested directly for
 * single-pass substitution and for its debug-only abort on a missing value. The last test pins
 * fixed English copy from the auth and share rule headers.
 */
#include "desktop/rules/ui_auth.h"
#include "desktop/rules/ui_share.h"
#include "desktop/text/catalogue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {

using desktop::catalogue_entries;
using desktop::CatalogueEntry;
using desktop::current_language;
using desktop::set_current_language;
using desktop::tr_format;
using desktop::tr_text;
using desktop::tr_tooltip;

// Shared by the English-text test and the fallback tests, so the expected backup tooltip is
// written once.
constexpr std::string_view BACKUP_TIP = "Starts the encrypted backup flow for configuration and vault data.";

// Collects the distinct names written as {name} with lowercase letters and underscores. A set is
// used, so order and repeats do not count: "{a} {a} {B}" gives just {"a"}, because uppercase does
// not match.
std::set<std::string> placeholders_of(std::string_view text)
{
    // Built once per process on first call rather than on every entry of the catalogue loops.
    static const std::regex placeholder{R"(\{([a-z_]+)\})"};
    std::set<std::string> names;
    // sregex_iterator needs std::string iterators, so the view is copied first.
    const std::string s{text};
    for (auto it = std::sregex_iterator(s.begin(), s.end(), placeholder); it != std::sregex_iterator();
         ++it) {
        // Group 1 is the name without its braces.
        names.insert((*it)[1].str());
    }
    return names;
}

// Keys that carry only Turkish and English text: every tooltip plus this one extra key. That is
// why the shape test expects 39 two-language keys against 38 tooltips.
bool is_two_language_key(std::string_view key)
{
    return key.starts_with("tip_") || key == "decrypt_blocked_strict_zero";
}

// The language is process-wide; every test starts and ends in English so that order does not matter.
class CatalogueLookup : public ::testing::Test
{
protected:
    void SetUp() override { set_current_language("en"); }
    void TearDown() override { set_current_language("en"); }
};

TEST(CatalogueShape, HoldsEveryKeyOnceWithItsLanguages)
{
    const auto& entries = catalogue_entries();
    std::set<std::string_view> keys;
    int five_language = 0;
    int two_language = 0;
    int tooltips = 0;
    for (const CatalogueEntry& e : entries) {
        SCOPED_TRACE(e.key);
        // insert() reports false in .second when the key was already seen.
        EXPECT_TRUE(keys.insert(e.key).second) << "duplicate key";
        EXPECT_FALSE(e.tr.empty());
        EXPECT_FALSE(e.en.empty());
        // An entry must fill all three of fr, es and ru, or none of them; a partial fill fails
        // both branches.
        const bool has_others = !e.fr.empty() && !e.es.empty() && !e.ru.empty();
        const bool has_none = e.fr.empty() && e.es.empty() && e.ru.empty();
        if (is_two_language_key(e.key)) {
            EXPECT_TRUE(has_none);
            ++two_language;
        } else {
            EXPECT_TRUE(has_others);
            ++five_language;
        }
        tooltips += e.key.starts_with("tip_") ? 1 : 0;
    }
    // 297 entries split as 258 five-language plus 39 two-language.
    EXPECT_EQ(entries.size(), 297u);
    EXPECT_EQ(five_language, 258);
    EXPECT_EQ(two_language, 39);
    EXPECT_EQ(tooltips, 38);
}

TEST(CatalogueShape, KeepsCatalogueOrderAtBothEnds)
{
    const auto& entries = catalogue_entries();
    const std::string_view first[] = {"app_title", "auth_title", "auth_note", "auth_flow", "auth_shield"};
    const std::string_view last[] = {
        "tip_recovery_wizard", "tip_background_mode", "tip_panic_lock", "tip_refresh"};
    for (std::size_t i = 0; i < std::size(first); ++i) {
        EXPECT_EQ(entries[i].key, first[i]);
    }
    // With 297 entries and four expected tail keys, tail is 293, so indices 293 to 296 are
    // checked.
    const std::size_t tail = entries.size() - std::size(last);
    for (std::size_t i = 0; i < std::size(last); ++i) {
        EXPECT_EQ(entries[tail + i].key, last[i]);
    }
    // Index 258 is the position right after as many entries as there are five-language keys; the
    // first two-language key sits there, followed by the first tooltip.
    EXPECT_EQ(entries[258].key, "decrypt_blocked_strict_zero");
    EXPECT_EQ(entries[259].key, "tip_decrypt_file");
}

// For every non-empty language text, the placeholder names must equal those of the English text.
// After valid placeholders are removed, no stray brace may remain, so text such as "{ x }" or a
// lone "{" fails.
TEST(CatalogueShape, TranslationsUseTheEnglishPlaceholdersAndNoOtherBraces)
{
    for (const CatalogueEntry& e : catalogue_entries()) {
        const std::set<std::string> english = placeholders_of(e.en);
        const std::pair<std::string_view, std::string_view> texts[] = {
            {"tr", e.tr}, {"en", e.en}, {"fr", e.fr}, {"es", e.es}, {"ru", e.ru}};
        for (const auto& [code, text] : texts) {
            if (text.empty()) {
                continue;
            }
            SCOPED_TRACE(std::string{e.key} + "/" + std::string{code});
            // Copied per language so that the delete_confirm exception does not carry over to the
            // next language.
            std::set<std::string> expected = english;
            // The only documented exception: these confirmations also name the owner address.
            if (e.key == "delete_confirm" && code != "tr" && code != "en") {
                expected.insert("email");
            }
            EXPECT_EQ(placeholders_of(text), expected);
            // Same pattern as placeholders_of, so only what that helper counts is stripped.
            const std::string stripped =
                std::regex_replace(std::string{text}, std::regex{R"(\{[a-z_]+\})"}, "");
            EXPECT_EQ(stripped.find_first_of("{}"), std::string::npos);
        }
    }
}

TEST(CatalogueShape, ProductNameIsTheSameInEveryLanguage)
{
    // Returns null for an unknown key; the ASSERT stops the test before the dereference below.
    const CatalogueEntry* title = desktop::find_catalogue_entry("app_title");
    ASSERT_NE(title, nullptr);
    for (const auto& option : desktop::LANGUAGE_OPTIONS) {
        // entry_text picks the column for a language code; the title must be identical in all of
        // them.
        EXPECT_EQ(desktop::entry_text(*title, option.code), "Tarnwick") << option.code;
    }
}

// Callers fill exactly these names, and the window compares some English texts verbatim.
TEST(CatalogueShape, EnglishTextsThatOtherCodeDependsOn)
{
    // Each key must exist, and its English text must match character for character, including the
    // newlines.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"owner_badge", "Owner: {email}"},
        {"delete_confirm", "Delete {name}? Owner email and password will be verified before continuing."},
        {"added_to_collection", "Added {name} to collection {collection}"},
        {"local_code_message",
         "Resend delivery failed. To keep testing unblocked, the {purpose} code is being shown inside the "
         "app:\n\n{code}"},
        {"audit_report_paths", "Report:\n{report}\n\nSignature:\n{signature}"},
        {"offline_secret_message", "Add this secret to your authenticator app:\n\n{secret}\n\nURI:\n{uri}"},
        {"file_open_locked",
         "This file is temporarily locked. Try again in {minutes} minutes and {seconds} seconds."},
        {"no_active_job", "No active job"},
        {"no_files_vault", "No files in vault"},
        {"no_files_filter", "No files match the current filter"},
        {"ready", "Ready"},
        {"central_management", "Central Management"},
        {"tip_backup", BACKUP_TIP},
    };
    for (const auto& [key, english] : cases) {
        SCOPED_TRACE(key);
        const CatalogueEntry* entry = desktop::find_catalogue_entry(key);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->en, english);
    }
}

TEST(LanguageOptions, ListsTheFiveLanguagesInOrder)
{
    // Order tr, en, fr, es, ru, the same order as the entry columns.
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"tr", "Türkçe"}, {"en", "English"}, {"fr", "Français"}, {"es", "Español"}, {"ru", "Russkiy"}};
    ASSERT_EQ(desktop::LANGUAGE_OPTIONS.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(desktop::LANGUAGE_OPTIONS[i].code, expected[i].first);
        EXPECT_EQ(desktop::LANGUAGE_OPTIONS[i].label, expected[i].second);
    }
}

TEST(LanguageOptions, NormalisesByTrimmingAndLowerCasingOnly)
{
    // Leading and trailing spaces, tabs, CR and LF are trimmed and letters lowercased. Empty or
    // all-whitespace input becomes "en". Unknown codes such as "de" or "pt-br" are kept as they
    // are, not mapped to a supported language.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"DE ", "de"}, {"", "en"}, {" \t\n", "en"}, {"Tr", "tr"}, {"\tFR\r\n", "fr"}, {"pt-BR", "pt-br"}};
    for (const auto& [input, output] : cases) {
        SCOPED_TRACE(input);
        EXPECT_EQ(desktop::normalize_language_code(input), output);
    }
}

TEST_F(CatalogueLookup, EveryLanguageShowsItsOwnTextOrEnglish)
{
    for (const auto& option : desktop::LANGUAGE_OPTIONS) {
        // current_language must report back exactly the code that was set.
        set_current_language(option.code);
        ASSERT_EQ(current_language(), option.code);
        for (const CatalogueEntry& e : catalogue_entries()) {
            SCOPED_TRACE(std::string{option.code} + "/" + std::string{e.key});
            const std::string_view own = desktop::entry_text(e, option.code);
            // Expected result: the entry's own text in that language, or the English text when
            // that column is empty.
            EXPECT_EQ(tr_text(e.key), own.empty() ? e.en : own);
        }
    }
}

TEST_F(CatalogueLookup, TooltipsWithoutFrenchTextFallBackToEnglish)
{
    // French has no tooltip columns, so both lookups below return the English text.
    set_current_language("fr");
    EXPECT_EQ(tr_text("tip_backup"), BACKUP_TIP);
    // tr_tooltip("backup") yields the same text as tr_text("tip_backup"), so tooltips resolve
    // through the tip_ key of the action.
    EXPECT_EQ(tr_tooltip("backup"), BACKUP_TIP);
    EXPECT_EQ(tr_text("decrypt_blocked_strict_zero"),
              "Permanent decryption is blocked in strict zero-knowledge mode.");
    set_current_language("tr");
    // Turkish has its own tooltip text, so the English one must not appear.
    EXPECT_NE(tr_tooltip("backup"), BACKUP_TIP);
}

TEST_F(CatalogueLookup, UnknownKeyYieldsTheDefaultOrTheKey)
{
    set_current_language("tr");
    // With no default, an unknown key comes back as itself; with a default, the default is
    // returned unchanged.
    EXPECT_EQ(tr_text("no_such_key"), "no_such_key");
    EXPECT_EQ(tr_text("no_such_key", "Fallback"), "Fallback");
    // Central management's menu entry asks for a tooltip key that does not exist.
    EXPECT_EQ(tr_text("tip_central_management", tr_text("central_management")), "Merkezi Yönetim");
}

TEST_F(CatalogueLookup, UnknownStoredLanguageShowsEnglish)
{
    // The unknown code is stored in normalised form, and every lookup then falls back to English.
    set_current_language("DE ");
    EXPECT_EQ(current_language(), "de");
    for (const CatalogueEntry& e : catalogue_entries()) {
        EXPECT_EQ(tr_text(e.key), e.en) << e.key;
    }
    // All-whitespace input resets the language to "en".
    set_current_language("   ");
    EXPECT_EQ(current_language(), "en");
}

TEST_F(CatalogueLookup, TooltipFallsBackToFallbackThenCaption)
{
    // Resolution order: the tip_ text, then the given fallback, then the caption under the action
    // key itself, then the action name. central_management has no tip_ key and no fallback here,
    // so its caption is used.
    EXPECT_EQ(tr_tooltip("central_management"), "Central Management");
    EXPECT_EQ(tr_tooltip("central_management", "Given"), "Given");
    // An existing tooltip wins over the given fallback.
    EXPECT_EQ(tr_tooltip("refresh", "Given"), "Refreshes lists, panels, and management view.");
    EXPECT_EQ(tr_tooltip("no_such_action"), "no_such_action");
    set_current_language("tr");
    // The caption fallback follows the current language too.
    EXPECT_EQ(tr_tooltip("central_management"), "Merkezi Yönetim");
}

TEST_F(CatalogueLookup, FormatsOwnerBadgePerLanguage)
{
    EXPECT_EQ(tr_format("owner_badge", {{"email", "owner@example.com"}}), "Owner: owner@example.com");
    set_current_language("tr");
    // Values may be string literals or std::string.
    EXPECT_EQ(tr_format("owner_badge", {{"email", std::string{"owner@example.com"}}}),
              "Sahip: owner@example.com");
}

TEST_F(CatalogueLookup, FormatsNumbersAndPaths)
{
    // Values come in any order and mixed types: here int and long.
    EXPECT_EQ(tr_format("file_open_locked", {{"seconds", 5}, {"minutes", 12L}}),
              "This file is temporarily locked. Try again in 12 minutes and 5 seconds.");
    // The largest uint64 value is printed in full, not as a negative signed number.
    EXPECT_EQ(tr_format("bulk_deleted_count", {{"count", std::uint64_t{18446744073709551615u}}}),
              "Bulk deleted 18446744073709551615 file(s)");
    EXPECT_EQ(tr_format("file_open_attempt_recorded", {{"count", -1}}),
              "Wrong password attempt recorded. Total: -1");

    // Built from UTF-8 so that the name survives on systems whose narrow encoding is not UTF-8.
    const std::filesystem::path path{u8"vault/Ödeme raporu.pdf"};
    // A path value is written as its UTF-8 text.
    EXPECT_EQ(tr_format("update_saved_to", {{"path", path}}),
              "Update package saved to:\nvault/Ödeme raporu.pdf");
    // Values the text does not use are ignored.
    EXPECT_EQ(tr_format("printable_report", {{"path", path}, {"count", 3}}),
              "Printable report:\nvault/Ödeme raporu.pdf");
}

// Substitution is one pass over the template: text inserted for {name} is not rescanned, so
// "{count}" stays literal while the real {count} becomes 2.
TEST(FillPlaceholders, SubstitutesOnceAndKeepsOtherBraces)
{
    // A file name that looks like a placeholder must stay literal, not pick up another value.
    EXPECT_EQ(desktop::fill_placeholders("Deleted {name} ({count})", {{"name", "{count}"}, {"count", 2}}),
              "Deleted {count} (2)");
    // With a repeated name, the first value is used for every occurrence.
    EXPECT_EQ(desktop::fill_placeholders("{a}{a}", {{"a", "x"}, {"a", "y"}}), "xx");
    // Braces that do not form a valid name are copied as they are, and need no values.
    EXPECT_EQ(desktop::fill_placeholders("{ x } {} {-} {open", {}), "{ x } {} {-} {open");
    // An empty template stays empty; unused values are ignored.
    EXPECT_EQ(desktop::fill_placeholders("", {{"a", 1}}), "");
}

TEST(FillPlaceholders, MissingValueIsAProgrammingError)
{
#ifdef NDEBUG
    // Release builds leave the unfilled placeholder in the output.
    EXPECT_EQ(desktop::fill_placeholders("Hello {name}!", {}), "Hello {name}!");
#else
    // The threadsafe style re-runs the test binary for the death statement rather than forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH((void)desktop::fill_placeholders("Hello {name}!", {}), "placeholder without a value");
#endif
}

// A writer thread flips between Turkish and English 2000 times while this thread reads. Every read
// must be the whole text of one language or the other.
TEST_F(CatalogueLookup, LanguageChangesAreSafeAcrossThreads)
{
    std::atomic<bool> stop{false};
    std::thread writer([&stop] {
        for (int i = 0; i < 2000; ++i) {
            set_current_language(i % 2 == 0 ? "tr" : "en");
        }
        stop = true;
    });
    while (!stop) {
        const std::string text = tr_text("ready");
        if (text != "Ready" && text != "Hazır") {
            // Stops at the first bad read so a tear reports one failure, not thousands.
            ADD_FAILURE() << "torn language read: " << text;
            break;
        }
    }
    // Joined before the fixture's TearDown resets the language, so the writer cannot overwrite
    // that reset.
    writer.join();
}

TEST(FixedCopy, SetupAndShareTextsAreEnglishConstants)
{
    EXPECT_EQ(desktop::auth_sidecard_text(),
              "Single owner\n\nMail verified access\nLocal encrypted vault\nAudit-ready workspace");
    const auto badges = desktop::setup_requirement_badges();
    const std::string_view expected_badges[] = {
        "1 owner email", "Admin account", "Recovery code", "Local-first setup"};
    ASSERT_EQ(badges.size(), std::size(expected_badges));
    for (std::size_t i = 0; i < badges.size(); ++i) {
        EXPECT_EQ(badges[i], expected_badges[i]);
    }
    EXPECT_EQ(
        desktop::create_account_hint(),
        "Create the first owner account for this device. Mail settings can be updated right after setup.");
    EXPECT_EQ(desktop::share_intro_copy(),
              "Create a password-protected recipient package with an expiry hint and delivery note.");
    EXPECT_EQ(
        desktop::share_opening_instructions(true),
        "Open this package with Tarnwick and use both the recipient email and the share password provided "
        "by the sender.\n\n");
    EXPECT_EQ(desktop::share_opening_instructions(false),
              "Open this package with Tarnwick and use the share password provided by the sender.\n\n");
}

} // namespace
