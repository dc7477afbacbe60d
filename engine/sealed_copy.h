#pragma once

// Sealing a whole file into a new container that no account opens: for
// archives the program writes and hands out (a backup), where only the
// password may be needed to open it on another machine.

#include <filesystem>
#include <string>
#include <string_view>

namespace engine {

/// What a sealed copy records besides its content.
struct SealedCopyOptions
{
    /// The owner name recorded in the container.
    std::string owner;
    /// The name recorded as the original; the source's file name when empty.
    std::string original_name;
    /// Preferred algorithm; a forced policy algorithm wins.
    std::string algorithm = "HYBRID";
};

/**
 * Writes `source` as a container ("SCV1", never bound to an account, signed
 * header and sealed private metadata) to the new file `output` under
 * `password`. No job is recorded and no policy applies: the copy is the
 * program's own file, not a vault file. `output` is created exclusively, so
 * an existing file or link of that name is refused; it is flushed to the
 * device before the call returns. A source that changes while it is read, or
 * any other failure, leaves no output behind. Reads it with
 * decrypt_stream_to_path. Throws core::Error; reports progress as
 * "Encrypting".
 */
void seal_file_copy(const std::filesystem::path& source,
                    const std::filesystem::path& output,
                    std::string_view password,
                    const SealedCopyOptions& options = {});

} // namespace engine
