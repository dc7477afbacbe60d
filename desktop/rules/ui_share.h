#pragma once

// Texts and rules of share packages that need no widget: the three package files, the metadata
// record and how the viewer judges it, and the lines of the package and recipient lists.
#include "core/clock.h"
#include "core/json_text.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

inline constexpr std::string_view SHARE_PACKAGE_SUFFIX = ".svshare";
inline constexpr std::string_view SHARE_METADATA_SUFFIX = ".json";
inline constexpr std::string_view SHARE_README_SUFFIX = "-README.txt";
inline constexpr std::string_view SHARES_DIR_NAME = "shares";
inline constexpr int DEFAULT_SHARE_EXPIRY_DAYS = 7;
inline constexpr std::string_view SHARE_REVOKED_MESSAGE = "This share package has been revoked.";
inline constexpr std::string_view SHARE_EXPIRED_MESSAGE = "This share package has expired.";
inline constexpr std::string_view SHARE_RECIPIENT_MISMATCH_MESSAGE =
    "The entered recipient email does not match this share package.";
inline constexpr std::string_view NO_SHARE_PACKAGES_TEXT = "No share packages.";
inline constexpr std::string_view NO_TRUSTED_RECIPIENTS_TEXT = "No trusted recipients.";

/// The introduction at the top of the share dialog. English in every interface language.
std::string_view share_intro_copy();

/// The opening instructions that start a share package's read-me, ending in an empty line. A
/// recipient-bound package also needs the recipient's e-mail address to open. English in every
/// interface language.
std::string_view share_opening_instructions(bool recipient_bound);

/// The vault file's name without its last extension: what the three package files are named after.
std::string share_package_stem(std::string_view vault_file_name);

/// The first two characters of the (already trimmed, lower-cased) address, "***@" and everything
/// after its first "@"; empty when it has no "@" or fewer than 3 characters.
std::string mask_recipient_email(std::string_view email);

/// UTC time in the package form "YYYY-MM-DDTHH:MM:SS".
std::string share_time_text(core::Clock::time_point when);

/// Reads the package time form strictly (every field in range, nothing before or after).
std::optional<core::Clock::time_point> parse_share_time(std::string_view text);

/// The expiry field: trimmed, empty means 7. Throws core::Error naming the value when it is not a
/// whole number, and with `expiry_range` outside 1 to 365.
int parse_share_expiry_days(std::string_view text);

/// Whether `email` (already trimmed and lower-cased) is a plausible address: one "@" with a
/// non-empty local part, a domain of dot-separated labels (at least two, none empty, letters,
/// digits and hyphens, no hyphen at a label's ends), no blank or control character, at most 254
/// characters.
bool is_valid_recipient_email(std::string_view email);

/// The first fault of a share form, as the owner should read it, or empty when the form may be
/// built: the share password (trimmed) is required, the expiry must be a whole number from 1 to
/// 365 (empty means 7), an e-mail that was entered must be valid, and a folder to save in must
/// be given.
std::string share_form_error(std::string_view share_password,
                             std::string_view expiry_days,
                             std::string_view recipient_email,
                             std::string_view save_folder);

/// What a new package records about itself.
struct ShareMetadataFields
{
    std::string source_name;
    std::string created_at;
    int expires_in_days = DEFAULT_SHARE_EXPIRY_DAYS;
    std::string recipient_name;
    std::string recipient_email_masked;
    std::string recipient_email_hash;
    bool recipient_binding = false;
    std::string delivery_note;
};

/// The metadata file of a new package: members in their fixed order, `revoked` and
/// `account_bound` false, indented by 2 blanks, non-ASCII escaped.
std::string share_metadata_json(const ShareMetadataFields& fields);

/// Writes a metadata record back in the package layout (2-blank indent, ASCII).
std::string share_metadata_text(const core::Json& metadata);

/// The recipient's read-me. `recipient_name` and `masked_email` may be empty ("Not specified"),
/// `note` too ("No note provided.").
std::string share_readme_text(std::string_view package_name,
                              std::string_view vault_file_name,
                              std::string_view recipient_name,
                              std::string_view masked_email,
                              int expiry_days,
                              bool recipient_bound,
                              std::string_view note);

/// The metadata as a record; an empty object when the text is not a JSON object.
core::Json parse_share_metadata_or_empty(std::string_view text);

/// One line of the package list: "name | revoked=True | expires=7d | recipient=jo***@x.org". Only
/// a JSON true counts as revoked; a missing expiry or recipient shows "-".
std::string share_package_list_line(std::string_view package_name, const core::Json& metadata);

/// The package list's text: the lines of the names, sorted, or "No share packages.".
std::string share_package_list_text(const std::vector<std::pair<std::string, core::Json>>& packages);

/// The record with `revoked` inverted and `revoked_at` set to `now` (now revoked) or emptied (now
/// restored). A record that is not an object starts empty.
core::Json toggle_share_revocation(core::Json metadata, core::Clock::time_point now);

/// What the viewer learned from a package's metadata.
struct ShareViewerCheck
{
    /// False when the package has no metadata file: nothing is checked and it counts as unbound.
    bool has_metadata = false;
    bool recipient_bound = false;
    /// The stored recipient fingerprint; empty when none is stored.
    std::string recipient_hash;
};

/**
 * Judges a package's metadata file text (nullopt: there is none) at `now`. The text comes with
 * the package from outside, so anything doubtful fails closed: throws core::Error with the
 * revoked message when `revoked` is JSON true, and with the expired message when the expiry has
 * passed or when `created_at` or `expires_in_days` is missing, malformed, negative or too large
 * to add to the creation time. A text that is not a JSON object fails with the expired message
 * too. An `expires_in_days` of 0 means no expiry.
 */
ShareViewerCheck check_share_metadata(const std::optional<std::string>& text, core::Clock::time_point now);

/**
 * The name of the viewer's plain copy: the package's recorded original name, reduced to its last
 * component with control characters replaced, as "<stem>.preview<ext>", so the default program
 * recognises the type. Without a usable recorded name, the package file name with every
 * ".svshare" replaced by ".preview".
 */
std::string share_view_copy_name(std::string_view stored_name, std::string_view package_file_name);

/// A line of the trusted-recipient lists: name, " | ", e-mail.
std::string trusted_recipient_line(std::string_view name, std::string_view email);

} // namespace desktop
