/*
 * Builds randomly named staging folders under the data folder's hardened temporary area, wipes
 * them through a scope guard, and tests lexical containment; callers make a folder, hand it to a
 * guard and let the guard wipe it.
 */
#include "desktop/backup/backup_archive.h"

#include "core/encoding.h"
#include "core/random.h"
#include "desktop/open/open_copy_files.h"
#include "engine/file_protection.h"

#include <string>

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view STAGING_FOLDER = "temp";

} // namespace

// Only builds the name; make_staging_folder creates and hardens the folder. Eight random bytes
// become sixteen hex characters after the purpose and a dash.
fs::path new_staging_folder(const fs::path& app_dir, std::string_view purpose)
{
    const fs::path base = app_dir / STAGING_FOLDER;
    fs::create_directories(base);
    engine::harden_temp_directory(base);
    return base / (std::string(purpose) + "-" + core::to_hex(core::random_bytes(8)));
}

fs::path make_staging_folder(const fs::path& app_dir, std::string_view purpose)
{
    const fs::path folder = new_staging_folder(app_dir, purpose);
    fs::create_directories(folder);
    engine::harden_temp_directory(folder);
    return folder;
}

StagingGuard::~StagingGuard()
{
    if (!folder.empty()) {
        wipe_tree(folder);
    }
}

// Lexical only, so links are not followed; the folder itself counts as within, since its relative
// path is ".".
bool lies_within(const fs::path& path, const fs::path& folder)
{
    const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

} // namespace desktop
