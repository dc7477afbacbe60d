/*
 * Appends JSON-line log records to one file under the data folder and reads the last lines back. A
 * single process-wide LogWriter holds the open descriptor and its path under one mutex.
 * setup_structured_logging and log_event both go through open_locked, which reopens whenever the
 * path or the file behind it changes. log_event formats the record before it takes the lock and
 * writes it with O_APPEND. tail_logs reads the file without the writer, drops invalid UTF-8, then
 * splits lines.
 */
#include "platform/structured_log.h"

#include "core/clock.h"
#include "store/db.h"
#include "store/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace fs = std::filesystem;

namespace {

// fd is -1 until the first successful open; path is the file fd was opened for, used to notice
// when the log location has moved.
struct LogWriter
{
    std::mutex mutex;
    int fd = -1;
    fs::path path;
};

LogWriter& writer()
{
    static LogWriter instance;
    return instance;
}

// Caller holds the writer's lock.
bool open_locked(LogWriter& w, const fs::path& path)
{
    // The descriptor is kept only when the path is unchanged and the named file is still the same
    // inode on the same device.
    if (w.fd >= 0 && w.path == path) {
        // A file put in its place (a restored data folder, a rotated log) takes the next lines;
        // the open one would take them into a file nobody can see any more.
        struct stat open_file
        {
        };
        struct stat named_file
        {
        };
        if (::fstat(w.fd, &open_file) == 0 && ::stat(path.c_str(), &named_file) == 0 &&
            open_file.st_dev == named_file.st_dev && open_file.st_ino == named_file.st_ino) {
            return true;
        }
    }
    // O_APPEND sends every write to the current end, O_CLOEXEC keeps the descriptor out of child
    // processes, and 0600 limits a newly created file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::fprintf(stderr, "tarnwick: cannot open log %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // The old descriptor is closed only after the new one has opened; a failed open returns above
    // and leaves the writer unchanged.
    if (w.fd >= 0) {
        ::close(w.fd);
    }
    w.fd = fd;
    w.path = path;
    return true;
}

// Drops bytes that do not form valid UTF-8, as the viewer shows text only.
std::string drop_invalid_utf8(const std::string& raw)
{
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto b0 = static_cast<unsigned char>(raw[i]);
        // Length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a stray
        // continuation or a byte from 0xf8 up gives 0 and is dropped alone.
        std::size_t len = b0 < 0x80             ? 1
                          : (b0 & 0xe0) == 0xc0 ? 2
                          : (b0 & 0xf0) == 0xe0 ? 3
                          : (b0 & 0xf8) == 0xf0 ? 4
                                                : 0;
        // A sequence cut off by the end of the text fails here, and each following byte must be a
        // 10xxxxxx continuation.
        bool ok = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            ok = (static_cast<unsigned char>(raw[i + k]) & 0xc0) == 0x80;
        }
        // Lead bytes 0xc0 and 0xc1 can only encode values below 0x80, so such pairs are rejected;
        // 0xc0 0xaf is dropped one byte at a time.
        if (ok && len == 2 && b0 < 0xc2) {
            ok = false;
        }
        if (ok) {
            out.append(raw, i, len);
            i += len;
        } else {
            // Skipping a single byte means a valid sequence that starts right after a broken lead
            // byte is still kept.
            ++i;
        }
    }
    return out;
}

} // namespace

fs::path get_log_path()
{
    const fs::path dir = store::get_app_dir() / "logs";
    // create_directories throws on failure; setup_structured_logging and log_event catch it.
    fs::create_directories(dir);
    return dir / "tarnwick.jsonl";
}

void setup_structured_logging()
{
    try {
        const fs::path path = get_log_path();
        LogWriter& w = writer();
        std::lock_guard lock(w.mutex);
        // The result is ignored: open_locked has already reported a failure on stderr, and
        // log_event tries the open again for each record.
        open_locked(w, path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnwick: cannot prepare log: %s\n", e.what());
    }
    // A secret setting that can no longer be opened reads as unset; the owner
    // learns why from the log (the message names the key, never its value).
    store::set_settings_warning_sink([](std::string_view message) {
        // Each settings warning becomes a "warn" record; log_event opens the log itself if needed.
        log_event("warn", {{"message", std::string(message)}});
    });
}

std::string format_log_record(std::string_view timestamp, std::string_view event, const LogFields& fields)
{
    core::Json record = core::Json::object();
    // ts and event are set before the caller's fields, so a field named "ts" or "event" overwrites
    // them.
    record["ts"] = std::string(timestamp);
    record["event"] = std::string(event);
    for (const auto& [name, value] : fields) {
        record[name] = value;
    }
    return core::dump_json(record, core::JSON_SPACED);
}

void log_event(std::string_view event, const LogFields& fields) noexcept
{
    try {
        // Formatting and the path lookup run before the lock, so only the open check and the write
        // are serialised.
        std::string line = format_log_record(core::utc_now(), event, fields);
        line.push_back('\n');
        const fs::path path = get_log_path();
        LogWriter& w = writer();
        std::lock_guard lock(w.mutex);
        if (!open_locked(w, path)) {
            return;
        }
        // One write per record with O_APPEND keeps lines whole, even across processes.
        std::size_t done = 0;
        // write may take fewer bytes than asked; the loop resumes where it stopped, and EINTR
        // repeats the same call.
        while (done < line.size()) {
            const ssize_t n = ::write(w.fd, line.data() + done, line.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                std::fprintf(stderr, "tarnwick: cannot write log: %s\n", std::strerror(errno));
                return;
            }
            done += static_cast<std::size_t>(n);
        }
    } catch (const std::exception& e) {
        // Any exception, including one from formatting or creating the log folder, ends here, so
        // the noexcept promise holds.
        std::fprintf(stderr, "tarnwick: cannot write log: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "tarnwick: cannot write log\n");
    }
}

std::vector<std::string> tail_logs(int limit)
{
    const fs::path path = get_log_path();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::stringstream buffer;
    buffer << in.rdbuf();
    // Invalid bytes are removed from the whole text before splitting, so a record cut
    // mid-character loses only those bytes.
    const std::string text = drop_invalid_utf8(buffer.str());

    std::vector<std::string> lines;
    std::size_t start = 0;
    // A final newline ends the loop without an empty last line; blank lines in the middle are
    // kept, as in "a\n\nb".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // Lines that end in CRLF are returned without the carriage return.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(std::move(line));
        start = end + 1;
    }
    // A limit below 1 is raised to 1: limit 0 with five lines keeps only the last line.
    const std::size_t keep = static_cast<std::size_t>(limit < 1 ? 1 : limit);
    if (lines.size() > keep) {
        lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(keep));
    }
    return lines;
}

} // namespace platform
