#include "core/environment.h"
#include "desktop/desktop_app.h"
#include "store/config.h"
#include "store/db.h"

namespace desktop {

namespace fs = std::filesystem;

fs::path VarudoDedezUzazod::_ensure_default_container()
{
    // Seam: the container area creates this folder and its "payload", moves an earlier
    // "vault_data" folder in, and locks both. Until then only the location is decided here.
    return store::get_app_dir() / "containers" / "default.securecontainer";
}

void VarudoDedezUzazod::_refresh_active_container(bool /*force*/)
{
    // A container disk can only be attached on Windows, so elsewhere the default container is
    // always the active one.
    m_container_root = m_default_container_root;
    m_vault_root = m_container_root / "payload";
}

bool VarudoDedezUzazod::_requires_mounted_container() const
{
    const std::string configured{core::trim(store::get_config("container_vhd_path"))};
    if (configured.empty()) {
        return false;
    }
    std::error_code ec;
    return fs::exists(fs::path(configured), ec);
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

} // namespace desktop
