/*
 * Runs a small HTTP/1.1 server on the loopback interface for tests. The constructor binds a
 * kernel-chosen port and starts an acceptor thread, which gives each connection its own worker
 * thread. A worker parses the request head and the body (Content-Length or chunked) and records
 * the request under m_mutex. It then answers with the scripted response for the path: queued
 * responses first, then the fixed one, then a 404. Tests inspect requests(). The destructor sets
 * m_stopping, wakes the acceptor through a pipe, cuts short delayed answers, and joins every
 * thread.
 */
#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tests {
namespace {

// Compares ASCII letters without regard to case, as header names and the Expect and
// Transfer-Encoding values require; other bytes must match exactly.
bool same_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Strips only spaces and tabs, the whitespace allowed around a header value.
std::string_view trim_blanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

// A status missing from the list still gets the phrase "Status", so the status line stays
// well-formed.
const char* reason_phrase(int status)
{
    switch (status) {
    case 100:
        return "Continue";
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 202:
        return "Accepted";
    case 204:
        return "No Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 304:
        return "Not Modified";
    case 400:
        return "Bad Request";
    case 401:
        return "Unauthorized";
    case 403:
        return "Forbidden";
    case 404:
        return "Not Found";
    case 422:
        return "Unprocessable Entity";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 502:
        return "Bad Gateway";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

bool send_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; the failure comes back as -1
        // instead.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        // A zero or failed send ends the attempt; callers in this file ignore the result.
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

/// Reads from the socket into `buffer` until it holds at least `size` bytes.
bool fill_to(int fd, std::string& buffer, std::size_t size)
{
    // Reads in 16 KiB pieces, so the buffer can end up longer than size; callers index by position
    // and do not assume an exact length.
    char chunk[16384];
    while (buffer.size() < size) {
        const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of stream, an error, or the 5-second receive timeout set in accept_loop all end the
        // read with false.
        if (got <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

/// Reads until `marker` appears in `buffer` at or after `from`; its position, or npos.
std::size_t fill_until(int fd, std::string& buffer, std::string_view marker, std::size_t from)
{
    for (;;) {
        if (const auto at = buffer.find(marker, from); at != std::string::npos) {
            return at;
        }
        // Asks for only one more byte, so each recv returns whatever has arrived. The search
        // restarts from `from` every time, so a marker split across two reads is still found.
        if (!fill_to(fd, buffer, buffer.size() + 1)) {
            return std::string::npos;
        }
    }
}

// Each chunk is a hex size line, the data, then CRLF, and a zero-size chunk ends the body; for
// example "5\r\nhello\r\n0\r\n\r\n" yields "hello". A size line that is not hex makes stoul throw,
// and the worker's catch absorbs the exception.
std::optional<std::string> read_chunked_body(int fd, std::string& buffer, std::size_t pos)
{
    std::string body;
    for (;;) {
        const auto line_end = fill_until(fd, buffer, "\r\n", pos);
        if (line_end == std::string::npos) {
            return std::nullopt;
        }
        const std::size_t size = std::stoul(buffer.substr(pos, line_end - pos), nullptr, 16);
        pos = line_end + 2;
        // Waits for the data plus its trailing CRLF before copying, so pos always lands on the
        // next size line.
        if (!fill_to(fd, buffer, pos + size + 2)) {
            return std::nullopt;
        }
        body.append(buffer, pos, size);
        pos += size + 2;
        if (size == 0) {
            return body;
        }
    }
}

} // namespace

// Returns the first header with a matching name; header_count reveals repeats.
std::optional<std::string> RecordedHttpRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::size_t RecordedHttpRequest::header_count(std::string_view name) const
{
    std::size_t count = 0;
    for (const auto& entry : headers) {
        count += same_name(entry.first, name) ? 1 : 0;
    }
    return count;
}

HttpTestServer::HttpTestServer()
{
    // SOCK_CLOEXEC keeps the socket out of any child process a test starts.
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0) {
        throw std::runtime_error(std::string("test server: socket: ") + std::strerror(errno));
    }
    const int on = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads back which one.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    // The wake pipe is created last, so on any failure the listen socket is the only descriptor to
    // close.
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(m_listen_fd, 16) != 0 ||
        ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(m_wake_pipe, O_CLOEXEC) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(m_listen_fd);
        throw std::runtime_error("test server: cannot listen on 127.0.0.1: " + reason);
    }
    m_port = ntohs(addr.sin_port);
    // The acceptor starts only once both the listen socket and the pipe exist, because it polls
    // both.
    m_acceptor = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer()
{
    {
        // m_stopping is set under the mutex before the notify, so a worker waiting out a delay
        // cannot miss the change.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_changed.notify_all();
    const char byte = 'x';
    // One byte on the pipe wakes the acceptor's poll; the write's result is not needed.
    [[maybe_unused]] const auto ignored = ::write(m_wake_pipe[1], &byte, 1);
    if (m_acceptor.joinable()) {
        m_acceptor.join();
    }
    // No new worker can start once the acceptor is gone, so the list is final.
    for (auto& worker : m_workers) {
        worker.join();
    }
    ::close(m_listen_fd);
    ::close(m_wake_pipe[0]);
    ::close(m_wake_pipe[1]);
}

std::string HttpTestServer::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(m_port);
}

void HttpTestServer::set_response(const std::string& path, ScriptedHttpResponse response)
{
    std::lock_guard lock(m_mutex);
    // A fixed response answers every request for the path until it is replaced.
    m_responses[path] = std::move(response);
}

void HttpTestServer::queue_response(const std::string& path, ScriptedHttpResponse response)
{
    std::lock_guard lock(m_mutex);
    // Queued responses are used once each, in order, before any fixed response for the same path.
    m_queued[path].push_back(std::move(response));
}

std::vector<RecordedHttpRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(m_mutex);
    // Returns a copy, so callers can inspect it while workers keep appending.
    return m_requests;
}

// If A then B is queued and C is set fixed on one path, successive requests get A, B, C, C. A path
// with neither gets an empty 404.
ScriptedHttpResponse HttpTestServer::take_response(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    if (auto queued = m_queued.find(path); queued != m_queued.end() && !queued->second.empty()) {
        ScriptedHttpResponse response = std::move(queued->second.front());
        queued->second.erase(queued->second.begin());
        return response;
    }
    if (auto found = m_responses.find(path); found != m_responses.end()) {
        return found->second;
    }
    ScriptedHttpResponse missing;
    missing.status = 404;
    return missing;
}

void HttpTestServer::accept_loop()
{
    for (;;) {
        // Waits on the listen socket and the wake pipe together; the pipe is checked first, so
        // shutdown wins even when a connection is also pending.
        pollfd fds[2] = {{m_listen_fd, POLLIN, 0}, {m_wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return;
        }
        // A failed accept is skipped, and the loop polls again.
        const int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // A client that stops sending must not hold the server's shutdown for long.
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // Only this thread adds workers, so m_workers is used without the mutex, and the
        // destructor touches it only after joining this thread.
        m_workers.emplace_back([this, fd] {
            try {
                serve(fd);
            } catch (const std::exception&) {
                // A malformed request simply gets no answer; the test sees the client fail.
            }
            ::close(fd);
        });
    }
}

void HttpTestServer::serve(int fd)
{
    std::string buffer;
    // The head ends at the first blank line; a client that closes or times out before sending it
    // is never recorded.
    const auto head_end = fill_until(fd, buffer, "\r\n\r\n", 0);
    if (head_end == std::string::npos) {
        return;
    }
    RecordedHttpRequest request;
    std::string_view head(buffer.data(), head_end);
    const auto first_end = head.find("\r\n");
    const std::string_view request_line = head.substr(0, first_end);
    const auto space1 = request_line.find(' ');
    // The request line is method, target and version separated by spaces; with fewer than two
    // spaces, the connection is dropped unrecorded.
    const auto space2 = request_line.find(' ', space1 + 1);
    if (space1 == std::string_view::npos || space2 == std::string_view::npos) {
        return;
    }
    request.method = request_line.substr(0, space1);
    request.target = request_line.substr(space1 + 1, space2 - space1 - 1);
    // The path is the target up to any '?', and responses are looked up by it.
    request.path = request.target.substr(0, request.target.find('?'));
    // When the head is only the request line, pos starts at the end and no header lines are
    // scanned.
    std::size_t pos = first_end == std::string_view::npos ? head.size() : first_end + 2;
    while (pos < head.size()) {
        auto line_end = head.find("\r\n", pos);
        if (line_end == std::string_view::npos) {
            line_end = head.size();
        }
        const std::string_view line = head.substr(pos, line_end - pos);
        // Lines without a colon are skipped; repeated names are all kept, in order.
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            request.headers.emplace_back(std::string(line.substr(0, colon)),
                                         std::string(trim_blanks(line.substr(colon + 1))));
        }
        pos = line_end + 2;
    }

    // A client that sends Expect: 100-continue waits for this interim reply before sending its
    // body.
    if (const auto expect = request.header("Expect"); expect && same_name(*expect, "100-continue")) {
        send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // Bytes already read past the head belong to the body, so both body readers continue from the
    // buffer before reading the socket.
    const std::size_t body_start = head_end + 4;
    if (const auto encoding = request.header("Transfer-Encoding");
        encoding && same_name(*encoding, "chunked")) {
        auto body = read_chunked_body(fd, buffer, body_start);
        if (!body) {
            return;
        }
        request.body = std::move(*body);
    } else if (const auto length = request.header("Content-Length")) {
        const std::size_t size = std::stoul(*length);
        if (!fill_to(fd, buffer, body_start + size)) {
            return;
        }
        request.body = buffer.substr(body_start, size);
    }

    // The path is copied first because the request is moved into m_requests.
    const std::string path = request.path;
    {
        std::lock_guard lock(m_mutex);
        m_requests.push_back(std::move(request));
    }
    // Waiters on m_changed re-check their condition; a delayed answer only looks at m_stopping, so
    // it goes back to waiting.
    m_changed.notify_all();

    const ScriptedHttpResponse response = take_response(path);
    if (response.delay.count() > 0) {
        std::unique_lock lock(m_mutex);
        // wait_for is true only when m_stopping turned true before the delay ran out; the worker
        // then leaves without answering, so the destructor's joins are not held up.
        if (m_changed.wait_for(lock, response.delay, [&] { return m_stopping; })) {
            return;
        }
    }
    // The connection is dropped after the request was recorded, so a test can check how the client
    // handles a missing reply.
    if (response.close_without_answer) {
        return;
    }
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers) {
        out += name + ": " + value + "\r\n";
    }
    // The server always adds Content-Length from the body and Connection: close after the scripted
    // headers, and serves one exchange per connection.
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += response.body;
    send_all(fd, out);
    ::shutdown(fd, SHUT_WR);
}

// Binds a loopback socket to a kernel-chosen port, reads the port number and closes the socket,
// giving a port that has no listener.
std::uint16_t unused_local_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::runtime_error("unused_local_port: socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("unused_local_port: bind failed");
    }
    // Bound but never listening: connections are refused until the port is released
    // and, since ephemeral ports cycle slowly, for a good while after.
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace tests
