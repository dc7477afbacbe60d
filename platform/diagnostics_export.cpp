/*
 * Builds the signed support bundle from a scrubbed database snapshot. A ScratchFolder with a
 * random hex suffix is made beside the database, the snapshot is written into it under the
 * database's file name, and the snapshot is handed to export_signed_diagnostics_bundle. The
 * folder's destructor then removes the snapshot whether signing returns or throws.
 */
#include "platform/diagnostics_export.h"

#include "core/encoding.h"
#include "core/errors.h"
#include "core/random.h"
#include "store/db.h"
#include "store/diagnostics_snapshot.h"

#include <system_error>

namespace platform {
namespace fs = std::filesystem;

namespace {

// Removes the snapshot folder however the export ends.
class ScratchFolder
{
public:
    explicit ScratchFolder(fs::path path)
        : m_path(std::move(path))
    {
        std::error_code ec;
        // create_directory returns false for a name that already exists, so an existing folder is
        // refused instead of reused.
        if (!fs::create_directory(m_path, ec) || ec) {
            throw core::Error("Cannot prepare the diagnostics snapshot: " + m_path.string());
        }
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::replace, ec);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;
    // Errors are swallowed because this also runs while an exception is unwinding.
    ~ScratchFolder()
    {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

} // namespace

SignedBundle export_diagnostics_with_snapshot(const fs::path& output_path)
{
    const fs::path database = store::get_db_path();
    const ScratchFolder scratch(database.parent_path() /
                                (".diagnostics-" + core::to_hex(core::random_bytes(8))));
    const fs::path snapshot = scratch.path() / database.filename();
    store::write_diagnostics_snapshot(snapshot);
    return export_signed_diagnostics_bundle(output_path, {snapshot});
}

} // namespace platform
