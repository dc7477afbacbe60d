#pragma once

#include "platform/diagnostics_bundle.h"

#include <filesystem>

namespace platform {

/// The support bundle of the desktop and the command line: the log and a scrubbed copy of the
/// database (store::write_diagnostics_snapshot) under the database's own file name, signed as
/// export_signed_diagnostics_bundle signs. The copy is made in a private folder of the data
/// folder and removed afterwards, also after a failure. Throws core::Error or store::Error.
SignedBundle export_diagnostics_with_snapshot(const std::filesystem::path& output_path);

} // namespace platform
