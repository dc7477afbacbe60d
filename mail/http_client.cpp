/*
 * Performs blocking HTTP requests for the mail code through libcurl's easy interface, and keeps
 * the two test overrides the mail code reads. perform_http builds one configured handle from an
 * HttpRequest and copies its header lines into a libcurl list that is wiped when freed. It refuses
 * hosts under the reserved "invalid" name before any lookup, then maps libcurl's result into an
 * HttpOutcome. The time limit and the Resend host are process-wide values, read at each use: the
 * timeout through an atomic, the host under a mutex.
 */
#include "mail/http_client.h"

#include "core/environment.h"

#include <curl/curl.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

namespace mail {
namespace {

std::atomic<std::int64_t> g_timeout_ms{0};
std::mutex g_host_mutex;
std::string g_resend_host_override;

// curl_global_init is not thread-safe, so the once flag keeps concurrent first requests from
// racing on it.
void global_init_once()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA; returning the
// full size * count accepts the chunk, since any other value aborts the transfer.
std::size_t append_body(char* data, std::size_t size, std::size_t count, void* target)
{
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct CurlDeleter
{
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};

/// Header lists are copied by libcurl into its own memory; the Authorization
/// line carries the API key, so every copy is wiped before it is freed.
struct HeaderListDeleter
{
    void operator()(curl_slist* list) const noexcept
    {
        for (curl_slist* node = list; node != nullptr; node = node->next) {
            core::detail::cleanse(node->data, std::strlen(node->data));
        }
        curl_slist_free_all(list);
    }
};

// Sorts libcurl results into the three failure kinds callers report differently; e.g.
// CURLE_COULDNT_CONNECT becomes Connection, and a code not listed, such as a malformed URL,
// becomes Other.
HttpOutcome::Failure classify(CURLcode code) noexcept
{
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpOutcome::Failure::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
        return HttpOutcome::Failure::Connection;
    default:
        return HttpOutcome::Failure::Other;
    }
}

/// The host part of a URL, lower-cased; empty when the URL does not parse.
std::string host_of(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char* host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        return {};
    }
    std::string text = core::to_lower_ascii(host);
    curl_free(host);
    return text;
}

// Trailing dots are stripped first, so "relay.invalid." matches. The suffix must follow a dot, so
// "x.invalid" is reserved and "notinvalid" is not. An empty host, as host_of returns for an
// unparsable URL, is not reserved.
bool is_reserved_invalid_name(std::string_view host)
{
    while (!host.empty() && host.back() == '.') {
        host.remove_suffix(1);
    }
    constexpr std::string_view TLD = "invalid";
    return host == TLD ||
           (host.size() > TLD.size() && host.ends_with(TLD) && host[host.size() - TLD.size() - 1] == '.');
}

} // namespace

// Builds the line without a terminating NUL; e.g. "Accept" and "application/json" give the 24
// bytes "Accept: application/json". perform_http adds the NUL in its own wiped copy.
core::SecureBytes header_line(std::string_view name, std::string_view value)
{
    core::SecureBytes line;
    line.reserve(name.size() + 2 + value.size());
    line.insert(line.end(), name.begin(), name.end());
    line.push_back(':');
    line.push_back(' ');
    line.insert(line.end(), value.begin(), value.end());
    return line;
}

HttpOutcome perform_http(const HttpRequest& request)
{
    global_init_once();
    HttpOutcome outcome;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        outcome.failure = HttpOutcome::Failure::Other;
        outcome.error = "cannot start an HTTP client";
        return outcome;
    }
    CURL* handle = curl.get();

    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    // curl_slist_append returns the list's head, which is the same node once the list exists. The
    // old owner is therefore released before it takes the returned pointer, so the list is not
    // freed twice. A failed append returns null and leaves the existing list owned.
    const auto add_header = [&](const char* line) {
        curl_slist* grown = curl_slist_append(headers.get(), line);
        if (grown != nullptr) {
            static_cast<void>(headers.release());
            headers.reset(grown);
        }
        return grown != nullptr;
    };
    for (const auto& line : request.headers) {
        // Stored lines carry no NUL terminator, so each is copied with one into wiped storage; the
        // temporary is wiped at the end of the iteration.
        core::SecureBytes terminated(line.begin(), line.end());
        terminated.push_back('\0');
        if (!add_header(reinterpret_cast<const char*>(terminated.data()))) {
            outcome.failure = HttpOutcome::Failure::Other;
            outcome.error = "out of memory";
            return outcome;
        }
    }
    // libcurl would otherwise wait for "100 Continue" before sending larger bodies.
    add_header("Expect:");

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    // Signals would interrupt whichever thread happens to send mail.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(detail::request_timeout().count()));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, std::string(MAIL_USER_AGENT).c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &outcome.body);
    if (request.body) {
        // libcurl does not copy POSTFIELDS, so the body must stay alive until curl_easy_perform
        // returns, which holds because request outlives this call.
        curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    // A body alone makes libcurl send POST. Any other method, e.g. "PUT", is sent as a custom
    // verb, and a POST without a body is given an explicit empty body of length zero.
    if (request.method != "GET" && request.method != "POST") {
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "POST" && !request.body) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, 0L);
    }

    // Names under "invalid" can never resolve (RFC 6761); the built-in relay
    // placeholder is one, and asking a name server about it would leak traffic.
    if (const std::string host = host_of(request.url); is_reserved_invalid_name(host)) {
        outcome.failure = HttpOutcome::Failure::Connection;
        outcome.error = "Could not resolve host: " + host;
        return outcome;
    }

    const CURLcode code = curl_easy_perform(handle);
    // A failed transfer may have received part of a body; the body is cleared so callers see only
    // the error text, taken from libcurl's detailed buffer when it has one.
    if (code != CURLE_OK) {
        outcome.failure = classify(code);
        outcome.error = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        outcome.body.clear();
        return outcome;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.status);
    return outcome;
}

namespace detail {

void set_request_timeout_for_testing(std::chrono::milliseconds timeout)
{
    g_timeout_ms = timeout.count();
}

std::chrono::milliseconds request_timeout()
{
    const std::int64_t override_ms = g_timeout_ms.load();
    return override_ms > 0 ? std::chrono::milliseconds(override_ms) : MAIL_REQUEST_TIMEOUT;
}

void set_resend_api_host_for_testing(std::string host)
{
    std::lock_guard lock(g_host_mutex);
    g_resend_host_override = std::move(host);
}

// Locked like the setter because std::string assignment is not atomic; an empty override selects
// RESEND_API_HOST.
std::string resend_api_host()
{
    std::lock_guard lock(g_host_mutex);
    return g_resend_host_override.empty() ? std::string(RESEND_API_HOST) : g_resend_host_override;
}

} // namespace detail

} // namespace mail
