#pragma once

// What an open job carries between the window thread and the worker.
#include "core/kdf.h"
#include "core/secure_memory.h"
#include "engine/cipher_policy.h"
#include "store/accounts.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop {

/// One decryption of a vault file into a session folder. The window thread fills the inputs
/// before the job starts; the worker fills the outputs; the window thread reads them once the
/// worker has finished. The password never leaves this record as text.
struct OpenJob
{
    // Inputs.
    std::filesystem::path target;
    core::SecureBytes password;
    /// The signed-in session (its own copy of the account key), or nothing when signed out.
    std::optional<store::UserSession> session;
    std::filesystem::path temp_root;
    std::vector<std::filesystem::path> container_folders;
    std::string watermark_field;
    std::string device_fingerprint;
    /// Bounded until the owner agreed to a file's costly key derivation.
    engine::KdfCostLimit kdf_cost_limit = engine::KdfCostLimit::Bounded;

    // Outputs.
    /// The session folder the worker made; removed again whenever the copy is not taken over.
    std::filesystem::path session_folder;
    std::filesystem::path temp_file;
    std::string watermark;
    /// The header's creation time, read from its sealed metadata.
    std::string created;
    std::string algorithm = "HYBRID";
    /// Set when the file's key derivation was refused as far too costly: what was too high, and
    /// what opening it would take.
    std::string costly_cost;
    std::optional<core::KdfCost> costly_estimate;

    std::string_view password_text() const { return core::as_text(password); }
};

/// Throws core::Error while the file is locked, globally first, then for the device.
void ensure_file_not_locked(const std::filesystem::path& target, std::string_view device_fingerprint);

} // namespace desktop
