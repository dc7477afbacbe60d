/*
 * Sends security mail and reports whether mail can go out, along one of two paths. When a relay
 * base URL resolves and this process is not the relay itself, it posts JSON to the relay;
 * otherwise it calls the Resend API directly with a bearer key. Every entry point resolves its
 * settings afresh, so a changed environment, ".env" file or setting takes effect on the next call.
 * Both paths end in a MailResult holding a success flag and a message for the owner. Direct
 * sending first passes the same diagnose check that direct diagnostics report, while the relay's
 * own answer decides relay results.
 */
#include "mail/mailer.h"

#include "core/environment.h"
#include "core/errors.h"
#include "core/json_text.h"
#include "store/settings.h"

namespace mail {
namespace {

constexpr std::string_view RELAY_DIAGNOSTICS_PATH = "/mail/diagnostics";
constexpr std::string_view RELAY_SEND_PATH = "/mail/send-security";
constexpr std::string_view RESEND_SEND_PATH = "/emails";
constexpr std::string_view JSON_TYPE = "application/json";

/// Everything direct mode needs, resolved once per operation.
struct DirectSetup
{
    core::SecureBytes api_key;
    std::string sender;
    std::string test_recipient;
    bool local_fallback = false;
};

// Each resolve reads the environment and ".env" files again and may write the key or test
// recipient back into the settings; any of them can throw, and the exception reaches the caller.
DirectSetup resolve_direct_setup()
{
    DirectSetup setup;
    setup.api_key = resolve_resend_api_key();
    setup.sender = resolve_sender();
    setup.test_recipient = resolve_test_recipient();
    setup.local_fallback = local_fallback_enabled();
    return setup;
}

/// Whether the sender is the service's shared test address, also when it is
/// written with a display name ("Tarnwick <onboarding@...>") or in capitals.
bool is_shared_test_sender(std::string_view sender)
{
    std::string_view address = core::trim(sender);
    if (const auto open = address.rfind('<'); open != std::string_view::npos) {
        const auto close = address.find('>', open);
        address =
            core::trim(address.substr(open + 1, close == std::string_view::npos ? close : close - open - 1));
    }
    return core::to_lower_ascii(address) == SHARED_TEST_SENDER;
}

// Checks run in a fixed order. With a key, a missing sender fails, and the shared test sender
// fails whether or not a test recipient is set, the message naming the recipient it could reach;
// any other sender passes. Without a key the check fails, and the message notes whether the local
// fallback is on.
MailResult diagnose(const DirectSetup& setup)
{
    std::string message;
    if (!setup.api_key.empty()) {
        if (setup.sender.empty()) {
            return {false, std::string(MSG_SENDER_MISSING)};
        }
        if (is_shared_test_sender(setup.sender)) {
            if (setup.test_recipient.empty()) {
                message.append(MSG_TEST_SENDER_NO_RECIPIENT_PREFIX).append(SHARED_TEST_SENDER).append(".");
                return {false, message};
            }
            message.append(MSG_CURRENT_SENDER_PREFIX)
                .append(SHARED_TEST_SENDER)
                .append(MSG_TEST_SENDER_ONLY_INFIX)
                .append(setup.test_recipient)
                .append(MSG_TEST_SENDER_ONLY_SUFFIX);
            return {false, message};
        }
        message.append(MSG_RESEND_ACTIVE_PREFIX).append(setup.sender);
        if (setup.local_fallback) {
            message.append(MSG_LOCAL_FALLBACK_SUFFIX);
        }
        return {true, message};
    }
    message.append(MSG_API_KEY_MISSING);
    if (setup.local_fallback) {
        message.append(MSG_API_KEY_MISSING_FALLBACK_SUFFIX);
    }
    return {false, message};
}

/// JSON truth as the relay means it: false, null, 0, "" and empty containers are false.
bool json_truthy(const core::Json& value)
{
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    // Comparing with 0 covers integers and floating-point numbers alike, so 0.0 is false too.
    if (value.is_number()) {
        return value != 0;
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    // null, and arrays and objects by whether they hold anything.
    return !value.empty();
}

/// The relay's answer, or a description of why there is none.
struct RelayCall
{
    bool answered = false;
    std::string error;
    core::Json answer;
};

// A body makes the call a POST with a JSON content type; otherwise it is a GET. A transport
// failure, a status outside 200–299, non-UTF-8 text, unparsable JSON or a non-object answer leaves
// answered false with a reason; e.g. a 503 gives "HTTP Error 503".
RelayCall call_relay(const std::string& base_url, std::string_view path, std::optional<std::string> body)
{
    HttpRequest request;
    request.method = body ? "POST" : "GET";
    request.url = base_url + std::string(path);
    request.headers.push_back(header_line("Accept", JSON_TYPE));
    if (body) {
        request.headers.push_back(header_line("Content-Type", JSON_TYPE));
    }
    request.body = std::move(body);

    RelayCall call;
    const HttpOutcome outcome = perform_http(request);
    if (outcome.failure != HttpOutcome::Failure::None) {
        call.error = outcome.error;
        return call;
    }
    if (outcome.status < 200 || outcome.status > 299) {
        call.error = "HTTP Error " + std::to_string(outcome.status);
        return call;
    }
    if (!detail::is_valid_utf8(outcome.body)) {
        call.error = "the answer is not UTF-8 text";
        return call;
    }
    // An empty or blank answer counts as an empty object, so relay_result then reports failure
    // with the caller's missing-message text.
    if (core::trim(outcome.body).empty()) {
        call.answered = true;
        call.answer = core::Json::object();
        return call;
    }
    try {
        call.answer = core::parse_json(outcome.body);
    } catch (const core::Error& e) {
        call.error = e.what();
        return call;
    }
    if (!call.answer.is_object()) {
        call.error = "the answer is not a JSON object";
        return call;
    }
    call.answered = true;
    return call;
}

// ok is true only when the answer holds a truthy "ok". The message defaults to missing_message and
// is replaced only by a truthy "message"; a message that is not a string is serialised compactly,
// e.g. {"code":5} appears as that text.
MailResult relay_result(const RelayCall& call, std::string_view missing_message)
{
    const auto ok = call.answer.find("ok");
    const auto message = call.answer.find("message");
    MailResult result{ok != call.answer.end() && json_truthy(*ok), std::string(missing_message)};
    if (message != call.answer.end() && json_truthy(*message)) {
        result.message = message->is_string() ? message->get<std::string>()
                                              : core::dump_json(*message, core::JSON_COMPACT);
    }
    return result;
}

MailResult relay_diagnostics(const std::string& base_url)
{
    const RelayCall call = call_relay(base_url, RELAY_DIAGNOSTICS_PATH, std::nullopt);
    if (!call.answered) {
        return {false, std::string(MSG_RELAY_UNREACHABLE_PREFIX) + call.error};
    }
    return relay_result(call, MSG_RELAY_NO_DIAGNOSTIC);
}

MailResult relay_send(const std::string& base_url,
                      std::string_view recipient,
                      std::string_view subject,
                      std::string_view body)
{
    // The recipient is trimmed here, while the subject and body go to the relay unchanged.
    core::Json payload = core::Json::object();
    payload["to_email"] = std::string(core::trim(recipient));
    payload["subject"] = std::string(subject);
    payload["body"] = std::string(body);
    const RelayCall call = call_relay(base_url, RELAY_SEND_PATH, core::dump_json(payload));
    if (!call.answered) {
        return {false, std::string(MSG_RELAY_FAILED_PREFIX) + call.error};
    }
    return relay_result(call, MSG_RELAY_NO_DELIVERY);
}

MailResult direct_send(std::string_view requested_recipient, std::string_view subject, std::string_view body)
{
    const DirectSetup setup = resolve_direct_setup();
    // The configuration gate runs before the recipient is looked at, so a missing key or sender is
    // reported even when the recipient is also empty.
    MailResult gate = diagnose(setup);
    if (!gate.ok) {
        return gate;
    }
    const std::string recipient(core::trim(requested_recipient));
    if (recipient.empty()) {
        return {false, std::string(MSG_RECIPIENT_MISSING)};
    }

    core::Json payload = core::Json::object();
    payload["from"] = setup.sender;
    payload["to"] = core::Json::array({recipient});
    payload["subject"] = std::string(subject);
    payload["text"] = std::string(body);

    HttpRequest request;
    request.method = "POST";
    request.url = detail::resend_api_host() + std::string(RESEND_SEND_PATH);
    // The bearer line is assembled in wiped storage because it holds the API key.
    core::SecureBytes bearer = core::secure_from("Bearer ");
    bearer.insert(bearer.end(), setup.api_key.begin(), setup.api_key.end());
    request.headers.push_back(header_line("Authorization", core::as_text(bearer)));
    request.headers.push_back(header_line("Content-Type", JSON_TYPE));
    request.body = core::dump_json(payload);

    const HttpOutcome outcome = perform_http(request);
    switch (outcome.failure) {
    case HttpOutcome::Failure::None:
        break;
    case HttpOutcome::Failure::Connection:
        return {false, std::string(MSG_CONNECTION_FAILED_PREFIX) + outcome.error};
    case HttpOutcome::Failure::Timeout:
    case HttpOutcome::Failure::Other:
        return {false, std::string(MSG_DELIVERY_FAILED_PREFIX) + outcome.error};
    }
    if (outcome.status >= 200 && outcome.status <= 299) {
        return {true, std::string(MSG_SENT)};
    }
    if (outcome.status >= 400 && outcome.status <= 599) {
        std::string message(MSG_REJECTED_PREFIX);
        message.append(std::to_string(outcome.status))
            .append(". ")
            .append(MSG_CURRENT_SENDER_PREFIX)
            .append(setup.sender)
            .append(MSG_EFFECTIVE_RECIPIENT_INFIX)
            .append(recipient)
            .append(".");
        // The error answer is shown to the owner, so invalid UTF-8 bytes become U+FFFD rather than
        // being passed on raw.
        const std::string answer = detail::decode_utf8_lossy(outcome.body);
        if (const std::string_view detail = core::trim(answer); !detail.empty()) {
            message.append(MSG_RESPONSE_PREFIX).append(detail);
        }
        return {false, message};
    }
    // Redirects are not followed, so a 3xx status, like a 1xx status, ends here.
    return {false, std::string(MSG_UNEXPECTED_STATUS_PREFIX) + std::to_string(outcome.status) + "."};
}

} // namespace

namespace detail {

MailResult direct_diagnostics()
{
    return diagnose(resolve_direct_setup());
}

} // namespace detail

bool uses_relay()
{
    // The same test the send and diagnostics paths use: a relay URL resolves and this process is
    // not the relay service, which would otherwise post to itself.
    return !resolve_relay_base_url().empty() && !is_relay_service_process();
}

MailResult get_mail_diagnostics()
{
    const std::string base_url = resolve_relay_base_url();
    if (!base_url.empty() && !is_relay_service_process()) {
        return relay_diagnostics(base_url);
    }
    return detail::direct_diagnostics();
}

MailResult get_mail_readiness()
{
    const store::EnterpriseControls controls = store::get_enterprise_controls();
    // Air-gapped mode is checked before offline MFA, and both report ready without contacting any
    // mail service.
    if (controls.air_gapped_mode) {
        return {true, std::string(MSG_READY_AIR_GAPPED)};
    }
    if (controls.offline_mfa_enabled) {
        return {true, std::string(MSG_READY_OFFLINE)};
    }
    return get_mail_diagnostics();
}

MailResult
send_security_email_detailed(std::string_view recipient, std::string_view subject, std::string_view body)
{
    const std::string base_url = resolve_relay_base_url();
    if (!base_url.empty() && !is_relay_service_process()) {
        return relay_send(base_url, recipient, subject, body);
    }
    return direct_send(recipient, subject, body);
}

bool send_security_email(std::string_view recipient, std::string_view subject, std::string_view body)
{
    // Drops the message; only the success flag reaches the caller.
    return send_security_email_detailed(recipient, subject, body).ok;
}

} // namespace mail
