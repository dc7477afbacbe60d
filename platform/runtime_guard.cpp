/*
 * Inspects the running process and its installed resource files, and caches the result for a short
 * time. runtime_guard_snapshot serialises callers on one process-wide mutex and reuses the cached
 * snapshot while it is younger than RUNTIME_GUARD_CACHE_TTL. Otherwise it runs evaluate, which
 * passes /proc/self/status to the debugger check and the resource folder to the manifest check.
 * The detail functions take their inputs as arguments, so each check can run on given text or a
 * given folder. forget_cached_runtime_snapshot clears the shared cache under the same mutex, so
 * the next call evaluates again.
 */
#include "platform/runtime_guard.h"

#include "core/encoding.h"
#include "core/environment.h"
#include "core/json_text.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace platform {

namespace {

namespace fs = std::filesystem;

// Process-wide cache shared by runtime_guard_snapshot and forget_cached_runtime_snapshot; snapshot
// is read or written only while mutex is held.
struct GuardCache
{
    std::mutex mutex;
    std::optional<RuntimeGuardSnapshot> snapshot;
};

GuardCache& guard_cache()
{
    // A function-local static is built once on first use, even when threads race for it, so the
    // mutex exists before any caller locks it.
    static GuardCache cache;
    return cache;
}

std::string read_small_text(const fs::path& path)
{
    // A file that cannot be opened gives empty text instead of an error; for the status file this
    // means no TracerPid line and so no tracer finding.
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool is_lower_hex_digest(std::string_view text)
{
    // Exactly 64 characters, the 32 bytes of a SHA-256 digest in hex; upper case is refused
    // because manifest_findings compares the text byte for byte with sha256_file_hex's output.
    if (text.size() != 64) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// A manifest name must stay inside the resource folder, or a crafted manifest could make the
// guard read (and vouch for) arbitrary files.
bool is_contained_relative_name(std::string_view name)
{
    // Empty and absolute names, any backslash and any embedded NUL are refused before the name is
    // split into parts.
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos) {
        return false;
    }
    // Each component is checked, so "a/../../x" is caught at its ".." parts, while a "." component
    // is allowed.
    for (const auto& part : fs::path(std::string(name))) {
        if (part == "..") {
            return false;
        }
    }
    return true;
}

RuntimeGuardSnapshot evaluate()
{
    RuntimeGuardSnapshot snapshot;
    snapshot.debugger_findings = detail::debugger_findings(read_small_text("/proc/self/status"));
    snapshot.integrity_findings = detail::manifest_findings(core::resource_dir());
    snapshot.has_runtime_risk = !snapshot.debugger_findings.empty() || !snapshot.integrity_findings.empty();
    // Stamped after both checks finish, so the cache age counts from when the results were
    // complete.
    snapshot.evaluated_at = core::now();
    return snapshot;
}

} // namespace

RuntimeGuardSnapshot runtime_guard_snapshot(bool force_refresh)
{
    auto& cache = guard_cache();
    std::lock_guard lock(cache.mutex);
    // Only a non-forced call reuses the cache; with the 3000 ms TTL, a snapshot 2999 ms old is
    // returned and one 3000 ms old is evaluated again.
    if (!force_refresh && cache.snapshot) {
        const auto age = core::now() - cache.snapshot->evaluated_at;
        // A clock set back (tests, or a corrected wall clock) must not keep a snapshot forever.
        if (age >= core::Clock::duration::zero() && age < RUNTIME_GUARD_CACHE_TTL) {
            return *cache.snapshot;
        }
    }
    try {
        // The assignment happens only when evaluate returns, so a throwing evaluation leaves the
        // cache to the failure record below.
        cache.snapshot = evaluate();
    } catch (const std::exception& error) {
        // The guard must never take the window down; a failed evaluation is itself a risk.
        RuntimeGuardSnapshot failed;
        failed.has_runtime_risk = true;
        failed.integrity_findings.push_back(std::string("Runtime check failed: ") + error.what());
        failed.evaluated_at = core::now();
        cache.snapshot = failed;
    }
    // Copied out while the lock is still held, so a later refresh cannot change the caller's
    // snapshot.
    return *cache.snapshot;
}

namespace detail {

std::optional<long> tracer_pid_from_status(std::string_view status_text)
{
    constexpr std::string_view FIELD = "TracerPid:";
    std::size_t pos = 0;
    while (pos < status_text.size()) {
        const auto end = status_text.find('\n', pos);
        // When there is no trailing newline, end is npos and substr takes the rest of the text as
        // the last line.
        const auto line = status_text.substr(pos, end == std::string_view::npos ? end : end - pos);
        // Prefix match: the first line that starts with the field name decides the result.
        if (line.substr(0, FIELD.size()) == FIELD) {
            const auto value = core::trim(line.substr(FIELD.size()));
            long pid = 0;
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), pid);
            // The whole trimmed value must be a non-negative decimal: for "12x", from_chars stops
            // at 'x', so the result is nullopt rather than 12; an empty value fails the same way.
            if (ec != std::errc() || ptr != value.data() + value.size() || pid < 0) {
                return std::nullopt;
            }
            return pid;
        }
        if (end == std::string_view::npos) {
            break;
        }
        pos = end + 1;
    }
    return std::nullopt;
}

std::vector<std::string> debugger_findings(std::string_view status_text)
{
    std::vector<std::string> findings;
    // nullopt (an unreadable line) and 0 (untraced) both give no tracer finding.
    if (const auto tracer = tracer_pid_from_status(status_text); tracer && *tracer != 0) {
        findings.push_back("Debugger attached (tracer process " + std::to_string(*tracer) + ")");
    }
    // The loader has already honoured these by the time we run; their presence is the evidence.
    for (const char* name : {"LD_PRELOAD", "LD_AUDIT"}) {
        // The finding depends only on env_text returning a value; the variable's content is
        // neither examined nor reported.
        if (core::env_text(name)) {
            findings.push_back(std::string("Library injection through ") + name);
        }
    }
    return findings;
}

std::vector<std::string> manifest_findings(const fs::path& resource_dir)
{
    const fs::path manifest_path = resource_dir / fs::path(std::string(RUNTIME_MANIFEST_PATH));
    std::error_code ec;
    // No manifest means no integrity check; an error from exists also gives false, and ec is not
    // inspected.
    if (!fs::exists(manifest_path, ec)) {
        return {};
    }
    std::vector<std::string> findings;
    core::Json manifest;
    try {
        // Parse errors are caught, so a broken manifest becomes one finding instead of failing the
        // whole evaluation.
        manifest = core::parse_json(read_small_text(manifest_path));
    } catch (const std::exception&) {
        findings.emplace_back("Runtime manifest unreadable");
        return findings;
    }
    if (!manifest.is_object() || !manifest.contains("files") || !manifest["files"].is_object()) {
        findings.emplace_back("Runtime manifest unreadable");
        return findings;
    }
    // Each entry is checked on its own: a bad entry adds its finding and the rest are still
    // verified.
    for (const auto& [name, digest] : manifest["files"].items()) {
        if (!is_contained_relative_name(name) || !digest.is_string() ||
            !is_lower_hex_digest(digest.get<std::string>())) {
            findings.push_back("Runtime manifest entry rejected: " + name);
            continue;
        }
        const fs::path file = resource_dir / fs::path(name);
        // A directory or other non-regular file at the name counts as missing and is never hashed.
        if (!fs::is_regular_file(file, ec)) {
            findings.push_back("Runtime file missing: " + name);
            continue;
        }
        const auto actual = sha256_file_hex(file);
        if (!actual || *actual != digest.get<std::string>()) {
            findings.push_back("Runtime file modified: " + name);
        }
    }
    return findings;
}

std::optional<std::string> sha256_file_hex(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    std::array<char, 64 * 1024> buffer{};
    // The last read reaches end of file and sets failbit; its partial gcount is hashed before the
    // loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) != 1) {
            return std::nullopt;
        }
    }
    // Only badbit marks a read error; eof and failbit are the normal end of the loop.
    if (in.bad()) {
        return std::nullopt;
    }
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
        return std::nullopt;
    }
    return core::to_hex(std::span<const std::uint8_t>(digest.data(), length));
}

void forget_cached_runtime_snapshot()
{
    auto& cache = guard_cache();
    std::lock_guard lock(cache.mutex);
    // Because the reset runs under the mutex, a concurrent runtime_guard_snapshot returns the old
    // snapshot before it or evaluates afresh after it.
    cache.snapshot.reset();
}

} // namespace detail

} // namespace platform
