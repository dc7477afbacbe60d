#pragma once

// Texts that mail operations return to the owner. The desktop recognises and
// translates several of them by their exact English wording, so every text here
// is part of the interface: change one only together with its translations.

#include <string_view>

namespace mail {

/// The Resend service's shared test sender; it may deliver only to the address
/// the account was registered with.
inline constexpr std::string_view SHARED_TEST_SENDER = "onboarding@resend.dev";

// Direct-mode diagnostics, in the order they are tested. {test_sender} and the
// other parts in braces are filled in by the mailer.
inline constexpr std::string_view MSG_SENDER_MISSING =
    "Resend API key is configured, but no verified sender address is set. Open Mail Settings and add your "
    "Resend sender identity.";
inline constexpr std::string_view MSG_TEST_SENDER_NO_RECIPIENT_PREFIX =
    "The onboarding Resend sender is selected, but no test recipient is configured. Add a verified sender "
    "address instead of using ";
inline constexpr std::string_view MSG_CURRENT_SENDER_PREFIX = "Current sender is ";
inline constexpr std::string_view MSG_TEST_SENDER_ONLY_INFIX =
    " and can only deliver to the configured test recipient (";
inline constexpr std::string_view MSG_TEST_SENDER_ONLY_SUFFIX =
    "). Add a verified sender address to send login codes to the owner mailbox.";
inline constexpr std::string_view MSG_RESEND_ACTIVE_PREFIX =
    "Resend API is active. SMTP is not used. Sender: ";
inline constexpr std::string_view MSG_LOCAL_FALLBACK_SUFFIX =
    " Local fallback is enabled for testing if delivery fails.";
inline constexpr std::string_view MSG_API_KEY_MISSING =
    "Resend API key is missing. Add it in Mail Settings or provide it through a .env file.";
inline constexpr std::string_view MSG_API_KEY_MISSING_FALLBACK_SUFFIX =
    " Local fallback is enabled for testing.";

// Readiness of sign-in verification.
inline constexpr std::string_view MSG_READY_AIR_GAPPED =
    "Air-gapped mode is enabled. Login verification uses the offline authenticator flow.";
inline constexpr std::string_view MSG_READY_OFFLINE =
    "Offline authenticator support is enabled. Mail delivery remains optional for verification.";

// Relay mode.
inline constexpr std::string_view MSG_RELAY_NO_DIAGNOSTIC = "Mail relay did not return a diagnostic message.";
inline constexpr std::string_view MSG_RELAY_UNREACHABLE_PREFIX = "Mail relay is configured but unreachable: ";
inline constexpr std::string_view MSG_RELAY_NO_DELIVERY = "Mail relay did not return a delivery message.";
inline constexpr std::string_view MSG_RELAY_FAILED_PREFIX = "Mail relay request failed: ";

// Direct sending.
inline constexpr std::string_view MSG_SENT = "Security email sent successfully through Resend.";
inline constexpr std::string_view MSG_REJECTED_PREFIX = "Resend API rejected the request: HTTP ";
inline constexpr std::string_view MSG_EFFECTIVE_RECIPIENT_INFIX = " and the effective recipient is ";
inline constexpr std::string_view MSG_RESPONSE_PREFIX = " Response: ";
inline constexpr std::string_view MSG_UNEXPECTED_STATUS_PREFIX = "Resend request returned HTTP ";
inline constexpr std::string_view MSG_CONNECTION_FAILED_PREFIX = "Resend API connection failed: ";
inline constexpr std::string_view MSG_DELIVERY_FAILED_PREFIX = "Resend delivery failed: ";
/// A direct send asked for a blank recipient address; no request is made.
inline constexpr std::string_view MSG_RECIPIENT_MISSING =
    "No recipient address was given, so the security email was not sent.";

} // namespace mail
