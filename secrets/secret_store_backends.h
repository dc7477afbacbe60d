#pragma once

// Factories of the platform backends of the secret store. Exactly one is built
// per system; the Windows and macOS ones live in files of their own when built.

#include "secrets/secret_store.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace secrets::detail {

/// The Secret Service through the `secret-tool` command (Linux and other systems).
std::unique_ptr<SecretBackend> make_secret_tool_backend();

/// The first folder of PATH, in order, holding an executable `name`; nullopt when none does.
std::optional<std::filesystem::path> find_on_path(std::string_view name);

/// How long one secret-tool call may run; tests shorten it. Thread-safe.
std::chrono::milliseconds secret_tool_time_limit();
void set_secret_tool_time_limit(std::chrono::milliseconds limit);

/// Outcome of one child process.
struct ChildResult
{
    bool started = false;
    bool timed_out = false;
    int exit_status = -1;
    /// Standard output; wiped storage because it may carry a secret.
    core::SecureBytes output;
};

/// Runs `program` with `args` (never through a shell), feeds `input` on its
/// standard input and collects its standard output; standard error is dropped.
/// The child is killed when it runs longer than `limit`.
ChildResult run_child(const std::filesystem::path& program,
                      const std::vector<std::string>& args,
                      core::ByteView input,
                      std::chrono::milliseconds limit);

} // namespace secrets::detail
