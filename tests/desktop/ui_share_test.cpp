/*
 * Tests the sharing rules: share times, metadata judged for revocation and expiry, the expiry-days
 * field, email masking and package names. It also covers the metadata and readme texts, the
 * package list and revocation toggle, the viewer's copy name, recipient address checks and the
 * share form's first error. Metadata is judged as untrusted: every ill-formed value shown reads as
 * expired rather than being accepted.
 */
#include "core/errors.h"
#include "core/json_text.h"
#include "desktop/rules/ui_share.h"
#include "desktop/text/catalogue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// Reports a failed parse at the call site, then returns the clock's epoch so the test can go on.
core::Clock::time_point at(const char* text)
{
    const auto when = desktop::parse_share_time(text);
    EXPECT_TRUE(when.has_value()) << text;
    return when.value_or(core::Clock::time_point{});
}

// The text check_share_metadata throws, or "ok".
std::string verdict(const std::optional<std::string>& text, core::Clock::time_point now)
{
    try {
        static_cast<void>(desktop::check_share_metadata(text, now));
        return "ok";
    } catch (const core::Error& error) {
        return error.what();
    }
}

TEST(UiShare, MetadataIsJudgedAsUntrustedInput)
{
    const std::string revoked(desktop::SHARE_REVOKED_MESSAGE);
    const std::string expired(desktop::SHARE_EXPIRED_MESSAGE);
    const auto now = at("2026-03-02T10:00:00");
    struct Case
    {
        const char* what;
        const char* json;
        std::string expected;
    };
    // Expiry is creation plus whole days. One day after creation is still fresh, and a second
    // earlier is expired, so the boundary is inclusive. Zero days means no expiry. Only a boolean
    // true revokes. Missing, malformed or offset-bearing times, and negative, fractional, textual
    // or oversized day counts, all read as expired, as does text that is not a JSON object.
    const Case cases[] = {
        {"fresh", R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": 1})", "ok"},
        {"one second late", R"({"created_at": "2026-03-01T09:59:59", "expires_in_days": 1})", expired},
        {"no expiry", R"({"created_at": "2020-01-01T00:00:00", "expires_in_days": 0})", "ok"},
        {"revoked",
         R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": 7, "revoked": true})",
         revoked},
        {"revoked as text",
         R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": 7, "revoked": "no"})",
         "ok"},
        {"revoked as number",
         R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": 7, "revoked": 1})",
         "ok"},
        {"created missing", R"({"expires_in_days": 7})", expired},
        {"expiry missing", R"({"created_at": "2026-03-01T10:00:00"})", expired},
        {"created malformed", R"({"created_at": "2026-02-30T10:00:00", "expires_in_days": 7})", expired},
        {"created with offset", R"({"created_at": "2026-03-01T10:00:00Z", "expires_in_days": 7})", expired},
        {"created a number", R"({"created_at": 5, "expires_in_days": 7})", expired},
        {"expiry negative", R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": -1})", expired},
        {"expiry fractional", R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": 1.5})", expired},
        {"expiry text", R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": "7"})", expired},
        {"expiry overflowing",
         R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": 9223372036854775807})",
         expired},
        {"expiry beyond signed range",
         R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": 18446744073709551615})",
         expired},
        {"not json", "{created_at", expired},
        {"not an object", "[1, 2]", expired},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verdict(std::string(c.json), now), c.expected);
    }
    // With no metadata file at all, the check passes.
    EXPECT_EQ(verdict(std::nullopt, now), "ok") << "no metadata file: nothing to check";
}

TEST(UiShare, ViewerLearnsTheBindingOnlyFromABooleanTrue)
{
    const auto now = at("2026-03-01T10:00:00");
    const std::string base = R"({"created_at": "2026-03-01T10:00:00", "expires_in_days": 7, )";
    // The binding is taken only from a boolean true. The hash is copied as given.
    const auto bound = desktop::check_share_metadata(
        base + R"("recipient_binding": true, "recipient_email_hash": "ab"})", now);
    EXPECT_TRUE(bound.has_metadata);
    EXPECT_TRUE(bound.recipient_bound);
    EXPECT_EQ(bound.recipient_hash, "ab");
    EXPECT_FALSE(desktop::check_share_metadata(base + R"("recipient_binding": "yes"})", now).recipient_bound);
    EXPECT_FALSE(desktop::check_share_metadata(std::nullopt, now).has_metadata);
}

TEST(UiShare, ExpiryFieldAcceptsWholeDaysInRange)
{
    const std::string range = desktop::tr_text("expiry_range");
    // Empty text gives 7, and the input is trimmed. Whole numbers outside 1 through 365, including
    // ones beyond the 64-bit range, raise the range message. Non-integers raise a message quoting
    // the input.
    const std::pair<const char*, std::string> cases[] = {
        {"", "7"},
        {" 30 ", "30"},
        {"1", "1"},
        {"365", "365"},
        {"0", range},
        {"366", range},
        {"-3", range},
        {"99999999999999999999", range},
        {"7.5", "Expiry days must be a whole number, not \"7.5\"."},
        {"seven", "Expiry days must be a whole number, not \"seven\"."},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input);
        std::string got;
        try {
            got = std::to_string(desktop::parse_share_expiry_days(input));
        } catch (const core::Error& error) {
            got = error.what();
        }
        EXPECT_EQ(got, expected);
    }
}

TEST(UiShare, MaskedEmailAndStem)
{
    // The mask keeps the first two characters of the whole text, adds "***@", then everything
    // after the first '@'. For a@b the first two are "a@". Text without '@' gives an empty mask.
    EXPECT_EQ(desktop::mask_recipient_email("jo@example.org"), "jo***@example.org");
    EXPECT_EQ(desktop::mask_recipient_email("a@b"), "a@***@b");
    EXPECT_EQ(desktop::mask_recipient_email("ab"), "") << "two letters without @";
    EXPECT_EQ(desktop::mask_recipient_email("abc"), "");
    EXPECT_EQ(desktop::mask_recipient_email("x@y@z"), "x@***@y@z") << "everything after the first @";
    // Only the last suffix is dropped, and a name whose only dot leads is kept whole.
    EXPECT_EQ(desktop::share_package_stem("report.final.pdf"), "report.final");
    EXPECT_EQ(desktop::share_package_stem("README"), "README");
    EXPECT_EQ(desktop::share_package_stem(".profile"), ".profile");
}

TEST(UiShare, MetadataFileKeepsItsMemberOrderAndEscapesNonAscii)
{
    desktop::ShareMetadataFields fields;
    fields.source_name = "r\xc3\xa9sum\xc3\xa9.pdf";
    fields.created_at = "2026-03-01T10:00:00";
    fields.expires_in_days = 7;
    fields.recipient_name = "Jo";
    fields.recipient_email_masked = "jo***@example.org";
    fields.recipient_email_hash = "ff";
    fields.recipient_binding = true;
    fields.delivery_note = "hi";
    EXPECT_EQ(desktop::share_metadata_json(fields),
              "{\n"
              "  \"source_name\": \"r\\u00e9sum\\u00e9.pdf\",\n"
              "  \"created_at\": \"2026-03-01T10:00:00\",\n"
              "  \"expires_in_days\": 7,\n"
              "  \"recipient_name\": \"Jo\",\n"
              "  \"recipient_email_masked\": \"jo***@example.org\",\n"
              "  \"recipient_email_hash\": \"ff\",\n"
              "  \"recipient_binding\": true,\n"
              "  \"delivery_note\": \"hi\",\n"
              "  \"revoked\": false,\n"
              "  \"account_bound\": false\n"
              "}");
}

TEST(UiShare, ReadmeSaysNotSpecifiedForAMissingRecipient)
{
    // An empty name, email or note is replaced by the catalogue placeholders.
    EXPECT_EQ(desktop::share_readme_text("a.svshare", "a.txt", "", "", 7, false, ""),
              "Tarnwick recipient package\n\n"
              "Package: a.svshare\n"
              "Original file: a.txt\n"
              "Recipient: Not specified\n"
              "Recipient email: Not specified\n"
              "Expiry hint: 7 day(s)\n\n"
              "Open this package with Tarnwick and use the share password provided by the sender.\n\n"
              "Message from sender:\n"
              "No note provided.");
    const std::string bound =
        desktop::share_readme_text("a.svshare", "a.txt", "Jo", "jo***@x.org", 3, true, "Hi");
    EXPECT_NE(bound.find("Recipient: Jo\nRecipient email: jo***@x.org\nExpiry hint: 3 day(s)\n\n"),
              std::string::npos);
    // A recipient-bound package adds a sentence about the recipient email.
    EXPECT_NE(bound.find("both the recipient email"), std::string::npos);
    EXPECT_TRUE(bound.ends_with("Message from sender:\nHi"));
}

TEST(UiShare, PackageListAndRevocationToggle)
{
    const auto now = at("2026-03-01T10:00:00");
    EXPECT_EQ(desktop::share_package_list_text({}), "No share packages.");
    core::Json record =
        core::parse_json(R"({"expires_in_days": 7, "recipient_email_masked": "jo***@x.org"})");
    // On an unrevoked record, revoked becomes true and revoked_at is stamped with now. Toggling
    // again clears both. An array input is still toggled to revoked.
    const core::Json revoked = desktop::toggle_share_revocation(record, now);
    EXPECT_EQ(revoked["revoked_at"], "2026-03-01T10:00:00");
    const core::Json restored = desktop::toggle_share_revocation(revoked, now + 1h);
    EXPECT_EQ(restored["revoked"], false);
    EXPECT_EQ(restored["revoked_at"], "");
    EXPECT_EQ(desktop::toggle_share_revocation(core::Json::array(), now)["revoked"], true);
    // Rows are sorted by package name and revoked prints as True or False. Missing fields show
    // "-", and the expiry keeps its "d" suffix.
    EXPECT_EQ(desktop::share_package_list_text({{"b.svshare", core::Json::object()}, {"a.svshare", revoked}}),
              "a.svshare | revoked=True | expires=7d | recipient=jo***@x.org\n"
              "b.svshare | revoked=False | expires=-d | recipient=-");
    // Text that does not parse yields an empty object.
    EXPECT_EQ(desktop::parse_share_metadata_or_empty("not json"), core::Json::object());
}

TEST(UiShare, ViewerCopyKeepsTheTypeAndCannotLeaveItsFolder)
{
    // The copy takes the last component of the stored source name, split on either slash.
    // ".preview" goes before its final extension, and a newline becomes an underscore. An empty or
    // ".." source falls back to the package name, with .svshare shown as .preview.
    const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
        {{"report.pdf", "report.svshare"}, "report.preview.pdf"},
        {{"archive.tar.gz", "archive.tar.svshare"}, "archive.tar.preview.gz"},
        {{"README", "README.svshare"}, "README.preview"},
        {{"../../etc/passwd", "x.svshare"}, "passwd.preview"},
        {{"..\\evil.exe", "x.svshare"}, "evil.preview.exe"},
        {{"a\nb.txt", "x.svshare"}, "a_b.preview.txt"},
        {{"..", "x.svshare.svshare"}, "x.preview.preview"},
        {{"", "x.svshare"}, "x.preview"},
    };
    for (const auto& [input, expected] : cases) {
        SCOPED_TRACE(input.first);
        EXPECT_EQ(desktop::share_view_copy_name(input.first, input.second), expected);
    }
}

TEST(UiShare, ShareTimeRoundTripsAndRejectsOutOfRangeFields)
{
    const auto when = at("2026-12-31T23:59:59");
    // Printing drops fractions, so 900 ms later prints the same second.
    EXPECT_EQ(desktop::share_time_text(when + 900ms), "2026-12-31T23:59:59");
    // Month 13, hour 24, a space for T, a signed year and two out-of-range years are all refused.
    for (const char* bad : {"2026-13-01T00:00:00",
                            "2026-01-01T24:00:00",
                            "2026-01-01 00:00:00",
                            "+026-01-01T00:00:00",
                            "4048-01-02T03:04:05",
                            "1012-01-02T03:04:05"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(desktop::parse_share_time(bad).has_value());
    }
}

TEST(UiShare, RecipientAddressesAreChecked)
{
    // Exactly one '@' is allowed, with no spaces or commas. The domain needs a dot, has no empty
    // or hyphen-led labels, and has no trailing dot.
    const std::pair<const char*, bool> cases[] = {
        {"jo@example.org", true},
        {"j.o+tag@mail.example-host.org", true},
        {"x@b.co", true},
        {"not-an-email", false},
        {"ab", false},
        {"@example.org", false},
        {"jo@", false},
        {"jo@localhost", false},
        {"jo@@example.org", false},
        {"jo@exa mple.org", false},
        {"jo smith@example.org", false},
        {"jo@example..org", false},
        {"jo@-example.org", false},
        {"jo@example.org.", false},
        {"a@b@example.org", false},
        {"jo,ann@example.org", false},
    };
    for (const auto& [email, valid] : cases) {
        EXPECT_EQ(desktop::is_valid_recipient_email(email), valid) << email;
    }
    // 250 letters plus "@x.org" make 256 characters, which is refused.
    EXPECT_FALSE(desktop::is_valid_recipient_email(std::string(250, 'a') + "@x.org")) << "too long";
}

TEST(UiShare, TheFormReportsItsFirstFault)
{
    // The checks run in order: password, expiry, email, then folder. The first fault's message is
    // returned, and empty text means none. The email is trimmed and lower-cased before it is
    // checked and quoted.
    EXPECT_EQ(desktop::share_form_error("  ", "7", "", "/tmp"), desktop::tr_text("share_password_required"));
    EXPECT_EQ(desktop::share_form_error("pw", "400", "", "/tmp"), desktop::tr_text("expiry_range"));
    EXPECT_NE(desktop::share_form_error("pw", "soon", "", "/tmp").find("soon"), std::string::npos);
    EXPECT_EQ(desktop::share_form_error("pw", "", " Not-An-Email ", "/tmp"),
              desktop::tr_format("recipient_email_invalid", {{"email", "not-an-email"}}));
    EXPECT_EQ(desktop::share_form_error("pw", "", "", "  "), desktop::tr_text("share_folder_required"));
    EXPECT_EQ(desktop::share_form_error("pw", "", " Jo@Example.org ", "/tmp"), "");
}

} // namespace
