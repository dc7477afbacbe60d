/*
 * Keeps one authenticator secret in the config store, turns it into enrolment URIs and checks
 * typed six-digit codes against it. Secrets travel as base32 text: normalize_totp_secret strips
 * blanks and upper-cases, base32_decode turns the text into the HMAC key, and totp_code derives
 * the code of one 30-second step. A check runs from the entered text through six_digits to
 * matching_step, which tries every step of the window; accept_offline_totp then refuses any step
 * not above the last one stored for its purpose. Secret copies are wiped with core::wipe or
 * cleanse once they have been used.
 */
#include "mail/offline_totp.h"

#include "core/clock.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/random.h"
#include "store/config.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace mail {
namespace {

// Index i maps to the i-th character, so value 0 is 'A', 25 is 'Z', 26 is '2' and 31 is '7';
// base32_value is its inverse.
constexpr std::string_view BASE32_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
// Config key holding the normalised secret; ensure_offline_totp_secret and
// store_offline_totp_secret both write it.
constexpr std::string_view SECRET_KEY = "offline_totp_secret";

// The same six characters isspace accepts in the C locale, tested without depending on the locale.
bool is_blank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Both cases decode to the same value ('a' and 'A' are 0); -1 marks a character outside the
// alphabet, which base32_decode rejects.
int base32_value(char c) noexcept
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a';
    }
    if (c >= '2' && c <= '7') {
        return c - '2' + 26;
    }
    return -1;
}

// Whole seconds since the epoch from core::now, floored so a moment just before a second boundary
// counts in the earlier second.
std::int64_t unix_seconds_now()
{
    return std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch()).count();
}

} // namespace

namespace detail {

// Takes 8 bits in and emits 5 bits per character from the top of what is pending. Example: the
// single byte 0xFF emits (0xFF >> 3) & 0x1F = 31, '7', leaving 3 bits, which are padded with two
// zero bits to 28, '4', giving "74". The buffer keeps shifting left and loses its high bits, which
// does no harm because only its lowest bits + 5 are ever read.
std::string base32_encode(core::ByteView bytes)
{
    std::string out;
    // Rounded-up character count: 20 bytes are 160 bits and give exactly 32 characters.
    out.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const std::uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(BASE32_ALPHABET[(buffer >> bits) & 0x1F]);
        }
    }
    // Leftover bits are padded on the right with zeros, and no "=" fill is added.
    if (bits > 0) {
        out.push_back(BASE32_ALPHABET[(buffer << (5 - bits)) & 0x1F]);
    }
    return out;
}

core::SecureBytes base32_decode(std::string_view text)
{
    // Trailing "=" is dropped before the length check, so padded and unpadded text decode alike.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // Groups of 8 characters carry 5 bytes; a final partial group can only hold
    // 2, 4, 5 or 7 characters (1 to 4 bytes). Other lengths are not base32.
    const std::size_t tail = text.size() % 8;
    if (tail == 1 || tail == 3 || tail == 6) {
        throw core::Error("Invalid base32 text");
    }
    core::SecureBytes out;
    out.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = base32_value(c);
        if (value < 0) {
            throw core::Error("Invalid base32 text");
        }
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        // One byte is taken as soon as 8 bits are pending; the bits left at the end (3 after 7
        // characters, which give 4 bytes) are padding and are dropped.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // The buffer still holds key bits, so it is cleansed before returning.
    core::detail::cleanse(&buffer, sizeof buffer);
    return out;
}

std::string normalize_totp_secret(std::string_view secret)
{
    std::string out;
    // Inner blanks are removed as well, so a secret copied in groups such as "abcd efgh" becomes
    // "ABCDEFGH".
    for (const char c : core::trim(secret)) {
        if (!is_blank(c)) {
            out.push_back(c);
        }
    }
    return core::to_upper_ascii(out);
}

std::string totp_code(core::ByteView key, std::int64_t unix_seconds)
{
    // Floor division keeps times before the epoch on the right step as well.
    std::int64_t counter = unix_seconds / TOTP_STEP_SECONDS;
    // Example: -1 seconds gives -1 / 30 = 0 with remainder -1, so the counter becomes -1.
    if (unix_seconds % TOTP_STEP_SECONDS < 0) {
        --counter;
    }
    // The step counter as 8 big-endian bytes: step 1 (seconds 30 to 59) gives seven zero bytes,
    // then 0x01. Shifting through uint64_t keeps the shifts defined for negative counters.
    std::array<std::uint8_t, 8> message{};
    for (int i = 7; i >= 0; --i) {
        message[static_cast<std::size_t>(i)] =
            static_cast<std::uint8_t>(static_cast<std::uint64_t>(counter) & 0xFF);
        counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(counter) >> 8);
    }
    core::Bytes digest = core::hmac_sha1(key, message);
    // The low four bits of the last digest byte choose an offset from 0 to 15. offset + 3 is at
    // most 18, inside the 20-byte SHA-1 digest. The top bit is masked off so the four bytes read
    // as a 31-bit number.
    const std::size_t offset = digest.back() & 0x0F;
    const std::uint32_t value = ((static_cast<std::uint32_t>(digest[offset]) & 0x7F) << 24) |
                                (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                                (static_cast<std::uint32_t>(digest[offset + 2]) << 8) |
                                static_cast<std::uint32_t>(digest[offset + 3]);
    core::detail::cleanse(digest.data(), digest.size());
    // Reduced to six decimal digits and padded on the left: 1234 becomes "001234".
    std::string code = std::to_string(value % 1000000U);
    code.insert(0, static_cast<std::size_t>(TOTP_DIGITS) - code.size(), '0');
    return code;
}

std::string percent_encode(std::string_view text)
{
    constexpr std::string_view HEX = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // '/' is kept along with the unreserved characters. Example: the label "Tarnwick:owner"
        // becomes "Tarnwick%3Aowner", because ':' is byte 0x3A.
        const bool keep = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || c == '_' || c == '.' || c == '-' || c == '~' ||
                          c == '/';
        if (keep) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[byte >> 4]);
            out.push_back(HEX[byte & 0x0F]);
        }
    }
    return out;
}

} // namespace detail

std::string ensure_offline_totp_secret()
{
    // A stored value made only of blanks normalises to empty and is replaced below, just like a
    // missing one.
    std::string stored = store::get_config(SECRET_KEY);
    std::string secret = detail::normalize_totp_secret(stored);
    // The raw stored text is also a copy of the secret, so it is wiped once it has been
    // normalised.
    core::wipe(stored);
    if (!secret.empty()) {
        return secret;
    }
    const core::SecureBytes fresh = core::random_secret(TOTP_SECRET_BYTES);
    secret = detail::base32_encode(core::view(fresh));
    // Stored already normalised, so later reads return the same text unchanged.
    store::set_config(SECRET_KEY, secret);
    return secret;
}

std::string offline_totp_uri(std::string_view account_name)
{
    std::string secret = ensure_offline_totp_secret();
    std::string uri = offline_totp_uri_for(secret, account_name);
    core::wipe(secret);
    return uri;
}

// Drawn the same way as in ensure_offline_totp_secret, but nothing is stored.
std::string new_offline_totp_secret()
{
    const core::SecureBytes fresh = core::random_secret(TOTP_SECRET_BYTES);
    return detail::base32_encode(core::view(fresh));
}

std::string offline_totp_uri_for(std::string_view secret, std::string_view account_name)
{
    std::string_view account = core::trim(account_name);
    if (account.empty()) {
        account = "owner";
    }
    const std::string label = std::string(TOTP_ISSUER) + ":" + std::string(account);
    std::string normalized = detail::normalize_totp_secret(secret);
    // The secret goes in as it is, since normalised base32 needs no encoding; only the label and
    // the issuer are percent-encoded.
    std::string uri = "otpauth://totp/" + detail::percent_encode(label) + "?secret=" + normalized +
                      "&issuer=" + detail::percent_encode(TOTP_ISSUER) +
                      "&algorithm=SHA1&digits=" + std::to_string(TOTP_DIGITS) +
                      "&period=" + std::to_string(TOTP_STEP_SECONDS);
    // The returned URI still holds the secret; only the intermediate copy is wiped.
    core::wipe(normalized);
    return uri;
}

void store_offline_totp_secret(std::string_view secret)
{
    std::string normalized = detail::normalize_totp_secret(secret);
    // Stored without being decoded, so its base32 is first checked when a code is verified against
    // it.
    store::set_config(SECRET_KEY, normalized);
    core::wipe(normalized);
}

namespace {

constexpr std::string_view LAST_STEP_KEY = "offline_totp_last_step";

// `entered` without its blanks when that is six ASCII digits.
std::optional<std::string> six_digits(std::string_view entered)
{
    std::string digits;
    for (const char c : core::trim(entered)) {
        if (!is_blank(c)) {
            digits.push_back(c);
        }
    }
    // Exactly six digits once blanks are removed: "123 456" passes, while "12345" and "12345a" do
    // not.
    if (digits.size() != static_cast<std::size_t>(TOTP_DIGITS) ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        core::wipe(digits);
        return std::nullopt;
    }
    return digits;
}

// The latest step of the window whose code of `secret` equals `entered`, or nullopt.
std::optional<std::int64_t> matching_step(std::string_view secret_text, std::string_view entered, int window)
{
    std::optional<std::string> checked = six_digits(entered);
    if (!checked) {
        return std::nullopt;
    }
    std::string digits = std::move(*checked);

    std::string secret = detail::normalize_totp_secret(secret_text);
    // The decoder reads "=" fill itself, so the normalised text goes in as it is.
    const core::SecureBytes key = detail::base32_decode(secret);
    core::wipe(secret);

    const std::int64_t now = unix_seconds_now();
    std::optional<std::int64_t> matched;
    // Every step of the window is computed and compared, whatever matched
    // earlier, so the time taken does not tell which step was right.
    for (int offset = -window; offset <= window; ++offset) {
        // With window 1 and now = 100, the times tried are 70, 100 and 130, which are steps 2, 3
        // and 4.
        const std::int64_t at = now + static_cast<std::int64_t>(offset) * TOTP_STEP_SECONDS;
        std::string expected = detail::totp_code(core::view(key), at);
        if (core::constant_time_equal(core::as_bytes(expected), core::as_bytes(digits))) {
            // Later offsets overwrite earlier matches, so when two steps share a code the latest
            // step is returned, and that is the step accept_offline_totp records.
            matched = at / TOTP_STEP_SECONDS;
        }
        core::wipe(expected);
    }
    core::wipe(digits);
    return matched;
}

std::optional<std::int64_t> stored_secret_step(std::string_view entered, int window)
{
    // A malformed entry is refused without work, and without creating a secret.
    if (std::optional<std::string> digits = six_digits(entered); !digits) {
        return std::nullopt;
    } else {
        core::wipe(*digits);
    }
    // Only at this point may a secret be created; matching_step parses `entered` again on its own.
    std::string secret = ensure_offline_totp_secret();
    const auto step = matching_step(secret, entered, window);
    core::wipe(secret);
    return step;
}

} // namespace

// Only checks the code: no step is remembered, so the same code passes again.
bool verify_offline_totp(std::string_view entered, int window)
{
    return stored_secret_step(entered, window).has_value();
}

bool offline_totp_matches(std::string_view secret, std::string_view entered, int window)
{
    return matching_step(secret, entered, window).has_value();
}

bool accept_offline_totp(std::string_view entered, int window)
{
    return accept_offline_totp(entered, OFFLINE_TOTP_SIGN_IN, window);
}

bool accept_offline_totp(std::string_view entered, std::string_view purpose, int window)
{
    // stored_secret_step runs first, so a malformed or wrong code never reads or writes the
    // purpose's step setting.
    const auto step = stored_secret_step(entered, window);
    if (!step) {
        return false;
    }
    // Sign-in keeps the setting it always had; every other purpose has one of its own.
    const std::string key = purpose == OFFLINE_TOTP_SIGN_IN
                                ? std::string(LAST_STEP_KEY)
                                : std::string(LAST_STEP_KEY) + "_" + std::string(purpose);
    // For the purpose "file_access", the setting read and written is
    // offline_totp_last_step_file_access.
    std::int64_t last = -1;
    try {
        // A missing setting reads as "-1", and an unparsable one falls back to -1, so the first
        // code for a purpose is accepted at any non-negative step.
        last = std::stoll(store::get_config(key, "-1"));
    } catch (const std::exception&) {
        last = -1;
    }
    // A code seen once (over a shoulder, in a screen recording) stays valid for up to a minute
    // more; refusing its step and every earlier one makes each code good for one use per purpose.
    if (*step <= last) {
        return false;
    }
    // Written only after the comparison passes; a refused code leaves the stored step unchanged.
    store::set_config(key, std::to_string(*step));
    return true;
}

} // namespace mail
