#pragma once

// The one HTTPS client the mail code uses: a blocking request with a time
// limit, certificate and host verification always on, no redirects followed.

#include "core/secure_memory.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mail {

/// Every mail request gives up after this long.
inline constexpr std::chrono::milliseconds MAIL_REQUEST_TIMEOUT = std::chrono::seconds(20);

/// The Resend API, reached over HTTPS.
inline constexpr std::string_view RESEND_API_HOST = "https://api.resend.com";

/// User agent of every mail request, to the Resend API and to the relay alike.
inline constexpr std::string_view MAIL_USER_AGENT = "Tarnwick/1.0";

struct HttpRequest
{
    std::string method = "GET";
    std::string url;
    /// Complete header lines ("Accept: application/json"). The request owns them
    /// in wiped storage because one of them may carry the API key.
    std::vector<core::SecureBytes> headers;
    /// Sent as the body when present (also when empty).
    std::optional<std::string> body;
};

/// What became of a request. Exactly one of `failure` or `status` describes it.
struct HttpOutcome
{
    enum class Failure {
        None,
        /// No connection could be made or kept: name lookup, connect, TLS, reset.
        Connection,
        /// The time limit passed.
        Timeout,
        /// Anything else the client reports.
        Other,
    };
    Failure failure = Failure::None;
    /// The client's description of a failure; never contains header values.
    std::string error;
    long status = 0;
    std::string body;
};

/// Performs one request and blocks until it completes or the time limit passes.
/// Only http and https are allowed; redirects are not followed; proxies from the
/// environment are honoured. Never throws for a network failure.
HttpOutcome perform_http(const HttpRequest& request);

/// A header line in wiped storage.
core::SecureBytes header_line(std::string_view name, std::string_view value);

namespace detail {

/// Shortens (or, with zero, restores) the request time limit. Tests only.
void set_request_timeout_for_testing(std::chrono::milliseconds timeout);
std::chrono::milliseconds request_timeout();

/// Points Resend requests at another host (a local test server); an empty text
/// restores RESEND_API_HOST. Tests only: the shipped program always talks to
/// the real service.
void set_resend_api_host_for_testing(std::string host);
std::string resend_api_host();

} // namespace detail

} // namespace mail
