#include "core/environment.h"
#include "desktop/desktop_app.h"
#include "desktop/qt_text.h"
#include "platform/structured_log.h"
#include "store/config.h"
#include "store/db.h"

namespace desktop {

namespace fs = std::filesystem;

namespace {

bool configured_disk()
{
    return !core::trim(store::get_config("container_vhd_path")).empty();
}

// A flag that defaults to on exactly when a container disk is configured.
bool disk_flag(std::string_view key)
{
    const std::string stored(core::trim(store::get_config(key)));
    if (stored.empty()) {
        return configured_disk();
    }
    return stored == "1";
}

} // namespace

fs::path VarudoDedezUzazod::_ensure_default_container()
{
    const fs::path app_dir = store::get_app_dir();
    const fs::path container = app_dir / "containers" / "default.securecontainer";
    const fs::path payload = container / "payload";
    std::error_code ec;
    fs::create_directories(container, ec);
    {
        // Locks again on leaving, the payload before the container that holds it (once the
        // container is locked its contents cannot be reached any more).
        const UnlockScope scope({container, payload});
        if (fs::exists(fs::symlink_status(payload, ec)) &&
            !fs::is_directory(fs::symlink_status(payload, ec))) {
            const fs::path broken = container / "payload.broken";
            fs::remove_all(broken, ec);
            fs::rename(payload, broken, ec);
        }
        fs::create_directories(payload, ec);

        // An earlier layout kept the vault in the data folder's "vault_data".
        const fs::path legacy = app_dir / "vault_data";
        if (fs::is_directory(fs::symlink_status(legacy, ec))) {
            for (const fs::directory_entry& entry : fs::directory_iterator(legacy, ec)) {
                const fs::path target = payload / entry.path().filename();
                std::error_code exists_ec;
                if (fs::exists(fs::symlink_status(target, exists_ec))) {
                    continue; // never overwrite what the container already holds
                }
                std::error_code move_ec;
                fs::rename(entry.path(), target, move_ec);
                if (move_ec) {
                    platform::log_event(
                        "warn",
                        {{"message",
                          "Vault migration skipped " + entry.path().string() + ": " + move_ec.message()}});
                }
            }
            if (fs::is_empty(legacy, ec)) {
                fs::remove(legacy, ec);
            }
        }
    }
    return container;
}

void VarudoDedezUzazod::_refresh_active_container(bool /*force*/)
{
    // A container disk can only be attached on Windows, so elsewhere the default container is
    // always the active one.
    const std::lock_guard lock(m_container_mutex);
    m_container_root = m_default_container_root;
    m_vault_root = m_container_root / "payload";
}

bool VarudoDedezUzazod::_requires_mounted_container() const
{
#ifdef _WIN32
    const std::string configured{core::trim(store::get_config("container_vhd_path"))};
    if (configured.empty()) {
        return false;
    }
    std::error_code ec;
    return fs::exists(fs::path(configured), ec);
#else
    // No disk can ever be attached here; requiring one would lock the owner out of the vault
    // for a path that was configured on another system.
    return false;
#endif
}

bool VarudoDedezUzazod::_is_vhd_mounted_for_external_open()
{
    // Attaching a disk image is a Windows facility; on other systems nothing is ever mounted.
    return false;
}

void VarudoDedezUzazod::_request_auto_unmount()
{
    // Nothing can be attached on this system (see _is_vhd_mounted_for_external_open), so there
    // is nothing to detach.
}

bool VarudoDedezUzazod::_container_only_enabled() const
{
    return disk_flag("container_only_mode");
}

bool VarudoDedezUzazod::_auto_unmount_enabled() const
{
    return disk_flag("auto_unmount_after_lock");
}

fs::path VarudoDedezUzazod::_container_import_root()
{
    const fs::path workspace = _active_container_folders().back() / "workspace";
    const UnlockScope scope = unlocked_directory(_active_container_folders());
    std::error_code ec;
    fs::create_directories(workspace, ec);
    return workspace;
}

fs::path VarudoDedezUzazod::_unique_container_target(const QString& preferred_name)
{
    // Only the last component counts: a name such as "../x" must not lead out of the workspace.
    fs::path name = fs::path(to_std(preferred_name)).filename();
    if (name.empty() || name == "." || name == "..") {
        name = "item";
    }
    const fs::path workspace = _container_import_root();
    const UnlockScope scope = unlocked_directory(_active_container_folders());
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    fs::path candidate = workspace / name;
    std::error_code ec;
    for (int counter = 2; fs::exists(fs::symlink_status(candidate, ec)); ++counter) {
        candidate = workspace / (stem + "-" + std::to_string(counter) + extension);
    }
    fs::create_directories(candidate.parent_path(), ec);
    return candidate;
}

} // namespace desktop
