#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tests {

/// One request as the server received it. Header names keep the client's case.
struct RecordedHttpRequest
{
    std::string method;
    /// The request target as sent ("/mail/send-security?x=1").
    std::string target;
    /// The target without its query.
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    /// Body bytes exactly as received (chunked bodies are decoded).
    std::string body;

    /// The value of the first header of that name (compared without case).
    std::optional<std::string> header(std::string_view name) const;
    /// How many headers of that name arrived.
    std::size_t header_count(std::string_view name) const;
};

/// What the server answers for one path.
struct ScriptedHttpResponse
{
    int status = 200;
    /// Extra headers; Content-Length and Connection are always added.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    /// Waited before anything is written, to provoke client time-outs. Cut short
    /// when the server stops, so a test never waits for it at the end.
    std::chrono::milliseconds delay{0};
    /// Close the connection after reading the request, without any answer.
    bool close_without_answer = false;
};

/// A small HTTP/1.1 server on 127.0.0.1 and an ephemeral port, for tests that
/// must see real requests leave a client. Plain HTTP only; one thread per
/// connection; every answer closes its connection. Requests are recorded in
/// arrival order. Paths without a scripted answer get 404 with an empty body.
class HttpTestServer
{
public:
    HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;
    /// Stops accepting, cuts delays short and joins every thread.
    ~HttpTestServer();

    std::uint16_t port() const noexcept { return m_port; }
    /// "http://127.0.0.1:<port>", without a trailing "/".
    std::string base_url() const;

    /// Answers every later request for `path` (query ignored) with `response`.
    void set_response(const std::string& path, ScriptedHttpResponse response);
    /// Answers the next request for `path` once with `response`; queued answers
    /// are used before the one set with set_response.
    void queue_response(const std::string& path, ScriptedHttpResponse response);

    /// Every request received so far.
    std::vector<RecordedHttpRequest> requests() const;

private:
    void accept_loop();
    void serve(int fd);
    ScriptedHttpResponse take_response(const std::string& path);

    int m_listen_fd = -1;
    int m_wake_pipe[2] = {-1, -1};
    std::uint16_t m_port = 0;
    bool m_stopping = false;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::map<std::string, ScriptedHttpResponse> m_responses;
    std::map<std::string, std::vector<ScriptedHttpResponse>> m_queued;
    std::vector<RecordedHttpRequest> m_requests;
    std::vector<std::thread> m_workers;
    std::thread m_acceptor;
};

/// A TCP port on 127.0.0.1 that nothing listens on (bound once, then released).
std::uint16_t unused_local_port();

} // namespace tests
