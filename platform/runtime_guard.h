#pragma once

#include "core/clock.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

/// What the runtime guard found about the running process and its installed files.
struct RuntimeGuardSnapshot
{
    /// True when either list below holds a finding.
    bool has_runtime_risk = false;
    /// Debuggers and analysis tools: an attached tracer, library preload or audit injection.
    std::vector<std::string> debugger_findings;
    /// Installed files that do not match the runtime manifest, or a manifest that cannot be read.
    std::vector<std::string> integrity_findings;
    /// When the checks ran (from core::now()).
    core::Clock::time_point evaluated_at{};
};

/// How long an evaluated snapshot is reused by calls that do not force a fresh one.
inline constexpr std::chrono::milliseconds RUNTIME_GUARD_CACHE_TTL{3000};

/// The runtime manifest, relative to the resource folder: a JSON object whose member "files" maps
/// each file name relative to the resource folder ("/"-separated) to the lower-case hexadecimal
/// SHA-256 of its bytes. Without this file there are no integrity findings.
inline constexpr std::string_view RUNTIME_MANIFEST_PATH = "release/runtime-manifest.json";

/// Evaluates the guard, or returns the snapshot of the last evaluation when it is younger than
/// RUNTIME_GUARD_CACHE_TTL and `force_refresh` is false. Thread-safe; never throws.
RuntimeGuardSnapshot runtime_guard_snapshot(bool force_refresh = false);

namespace detail {

/// The tracer's process id from the text of /proc/<pid>/status; 0 when untraced, nullopt when the
/// text has no readable TracerPid line.
std::optional<long> tracer_pid_from_status(std::string_view status_text);

/// Findings about debuggers and injection for the given status text and the current environment
/// (LD_PRELOAD, LD_AUDIT).
std::vector<std::string> debugger_findings(std::string_view status_text);

/// Findings of the manifest check under `resource_dir`; empty when it holds no manifest.
std::vector<std::string> manifest_findings(const std::filesystem::path& resource_dir);

/// Lower-case hexadecimal SHA-256 of a file's bytes, read in pieces; nullopt when unreadable.
std::optional<std::string> sha256_file_hex(const std::filesystem::path& path);

/// Drops the cached snapshot, so the next call evaluates afresh.
void forget_cached_runtime_snapshot();

} // namespace detail

} // namespace platform
