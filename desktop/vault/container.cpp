/*
 * Decides where the vault lives and manages the container disk that can hold it. Without a
 * configured image, the vault is the payload folder of a default container in the data folder.
 * With one, the window probes the image through platform::container_disk; once the image is
 * mounted, it moves the vault's entries onto the disk and switches m_container_root and
 * m_vault_root there under m_container_mutex. Mount probes are cached for a few seconds, detaching
 * first wipes the open-session folder and stops the watcher, and the Container Prep dialog stores
 * the image path and size and runs create, attach and detach.
 */
#include "core/environment.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/open/open_copy_files.h"
#include "desktop/text/qt_text.h"
#include "desktop/vault/container_migration.h"
#include "desktop/window/main_window.h"
#include "platform/container_disk.h"
#include "platform/structured_log.h"
#include "store/config.h"
#include "store/db.h"

#include <QDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSize>
#include <QTimer>

#include <algorithm>
#include <charconv>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Folder created at the root of the mounted disk; its payload subfolder becomes the vault while
// the disk is attached.
constexpr std::string_view MOUNTED_CONTAINER_NAME = "TarnwickVault.securecontainer";
constexpr std::string_view OPEN_SESSIONS_DIR = "open_sessions";
// A mount answer younger than this many seconds is reused instead of probing the disk again.
constexpr double MOUNT_CACHE_SECONDS = 4.0;
constexpr int STATUS_REFRESH_DELAY_MS = 2500;
constexpr int DEFAULT_SIZE_GB = 8;
#ifdef _WIN32
constexpr std::string_view PROPOSED_IMAGE_NAME = "TarnwickVault.vhdx";
constexpr std::string_view IMAGE_SUFFIX_ERROR = "VHD path must end with .vhd or .vhdx";
#else
// An ext4 image is no VHDX; the proposal names it for what it is.
constexpr std::string_view PROPOSED_IMAGE_NAME = "TarnwickVault.img";
constexpr std::string_view IMAGE_SUFFIX_ERROR = "VHD path must end with .img, .vhd or .vhdx";
#endif

// Only checks that a path is stored; unlike requires_mounted_container, it does not look for the
// image file.
bool configured_disk()
{
    return !core::trim(store::get_config("container_vhd_path")).empty();
}

// A flag that defaults to on exactly when a container disk is configured.
bool disk_flag(std::string_view key)
{
    // A blank or unset value falls back to whether a disk is configured. Any other value means on
    // only when it is exactly "1", so "true" or "yes" read as off.
    const std::string stored(core::trim(store::get_config(key)));
    if (stored.empty()) {
        return configured_disk();
    }
    return stored == "1";
}

/// The stored size as the scripts and the Linux layer take it.
int stored_size_gb()
{
    const std::string_view text = core::trim(store::get_config("container_vhd_size_gb"));
    int value = DEFAULT_SIZE_GB;
    if (!text.empty()) {
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec != std::errc() || end != text.data() + text.size()) {
            value = DEFAULT_SIZE_GB;
        }
    }
    // Keeps the size within 1 to 512 GB: "600" gives 512, "0" gives 1, and "8GB" falls back to 8
    // because text remains after the number.
    return std::clamp(value, 1, 512);
}

} // namespace

fs::path MainWindow::ensure_default_container()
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
        // symlink_status does not follow links, so a symlink in place of payload counts as no
        // directory even when it points at one. Such an entry, or a plain file, is renamed aside
        // to payload.broken, replacing an older one, and a fresh folder is then created.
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
                // A failed rename only logs and leaves the entry in the legacy folder; the next
                // call tries again, since the folder is kept while anything remains in it.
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

QString MainWindow::configured_vhd_path() const
{
    return to_qstring(std::string(core::trim(store::get_config("container_vhd_path"))));
}

// Returns an empty path when no existing image is configured, when the probe reports no mount
// point, or when the payload folder cannot be made on the disk. Otherwise it returns the container
// folder on the disk, with its payload ready.
fs::path MainWindow::resolve_mounted_vhd_container_root()
{
    if (!requires_mounted_container()) {
        return {};
    }
    const platform::ContainerDiskState state =
        platform::container_disk().probe(fs::path(to_std(configured_vhd_path())));
    if (!state.mount_point) {
        return {};
    }
    const fs::path root = *state.mount_point / MOUNTED_CONTAINER_NAME;
    const fs::path payload = root / "payload";
    std::error_code ec;
    fs::create_directories(root, ec);
    {
        const UnlockScope scope({root, payload});
        fs::create_directories(payload, ec);
    }
    return fs::is_directory(payload, ec) ? root : fs::path();
}

void MainWindow::refresh_active_container(bool force)
{
    // force makes the refresh go through the probe and the change check below even when no image
    // file exists, so a switch back to the default container also restarts the watcher.
    if (!force && !requires_mounted_container()) {
        // No disk to look for: the default container stays active.
        const std::lock_guard lock(m_container_mutex);
        m_container_root = m_default_container_root;
        m_vault_root = m_container_root / "payload";
        return;
    }
    const fs::path mounted = resolve_mounted_vhd_container_root();
    const fs::path active = mounted.empty() ? m_default_container_root : mounted;
    if (!mounted.empty()) {
        // Moving files under a running task or an open copy would leave them writing to, or
        // relocking into, the old place; the move waits for a later refresh then.
        if (!has_background_task() && m_open_target_file.isEmpty() && !m_permanent_decrypt_running) {
            const fs::path from = m_default_container_root / "payload";
            const fs::path to = mounted / "payload";
            const UnlockScope scope({m_default_container_root, from, mounted, to});
            const VaultMoveResult moved = move_vault_entries(from, to);
            // Each failure the move reports is logged on its own; a summary with the count of
            // moved entries is logged only when at least one entry moved.
            for (const std::string& failure : moved.failures) {
                platform::log_event("warn", {{"message", failure}});
            }
            if (!moved.moved.empty()) {
                platform::log_event("container_migrated",
                                    {{"count", std::to_string(moved.moved.size())}, {"target", to.string()}});
            }
        }
    }
    bool changed = false;
    {
        const std::lock_guard lock(m_container_mutex);
        changed = m_container_root != active;
        m_container_root = active;
        m_vault_root = active / "payload";
    }
    // The watcher follows the vault onto the disk and back.
    if (changed && watcher_running()) {
        start_watcher();
    }
}

bool MainWindow::requires_mounted_container() const
{
    // The image must exist as a regular file. A stored path to a missing image, or an error while
    // checking, keeps the default container in use.
    const std::string configured = to_std(configured_vhd_path());
    if (configured.empty()) {
        return false;
    }
    std::error_code ec;
    return fs::is_regular_file(fs::path(configured), ec);
}

void MainWindow::invalidate_vhd_mount_cache()
{
    m_vhd_mount_cache.reset();
}

bool MainWindow::is_vhd_mounted_for_external_open()
{
    const double now = wall_seconds();
    // The cache holds the mounted answer and the time of its probe. An answer probed at 100.0 s is
    // reused at 103.5 s but not at 104.0 s, and a clock that went back, giving a negative age,
    // also forces a new probe.
    if (m_vhd_mount_cache && now - m_vhd_mount_cache->second >= 0 &&
        now - m_vhd_mount_cache->second < MOUNT_CACHE_SECONDS) {
        return m_vhd_mount_cache->first;
    }
    bool mounted = false;
    if (requires_mounted_container()) {
        mounted =
            platform::container_disk().probe(fs::path(to_std(configured_vhd_path()))).mount_point.has_value();
    }
    // A negative answer is cached too, so a disk attached just after a probe shows up only after
    // four seconds unless the cache is invalidated first.
    m_vhd_mount_cache = std::make_pair(mounted, now);
    return mounted;
}

bool MainWindow::detach_container_disk()
{
    const fs::path image(to_std(configured_vhd_path()));
    fs::path mounted_root;
    {
        const std::lock_guard lock(m_container_mutex);
        // An active root other than the default is the mounted one; otherwise a probe looks for
        // the container on the disk.
        if (m_container_root != m_default_container_root) {
            mounted_root = m_container_root;
        }
    }
    if (mounted_root.empty()) {
        mounted_root = resolve_mounted_vhd_container_root();
    }
    // Plain copies must not leave with the disk, where the next start could not wipe them.
    if (!mounted_root.empty()) {
        try {
            // A failed wipe is logged, and the detach still goes ahead.
            wipe_tree(mounted_root / OPEN_SESSIONS_DIR);
        } catch (const std::exception& error) {
            platform::log_event("warn",
                                {{"message", std::string("Session folder wipe failed: ") + error.what()}});
        }
    }
    const bool watching = watcher_running();
    stop_watcher(); // its handles on the disk would keep it busy
    const bool detached = platform::container_disk().detach(image);
    // The cache is cleared and the roots are refreshed whether or not the detach succeeded, so the
    // window follows whatever state the disk is actually in.
    invalidate_vhd_mount_cache();
    refresh_active_container(/*force=*/true);
    if (watching) {
        start_watcher();
    }
    return detached;
}

void MainWindow::request_auto_unmount()
{
    // Does nothing when the flag is off or the cached probe says the disk is not mounted; in that
    // case the action visibility is not reapplied either.
    if (!auto_unmount_enabled() || !is_vhd_mounted_for_external_open()) {
        return;
    }
    try {
        // A false result and an exception are both only logged, and the action visibility is
        // applied in either case.
        if (!detach_container_disk()) {
            platform::log_event("warn", {{"message", "Auto unmount skipped: the disk is still attached"}});
        }
    } catch (const std::exception& error) {
        platform::log_event("warn", {{"message", std::string("Auto unmount skipped: ") + error.what()}});
    }
    apply_action_visibility();
}

bool MainWindow::container_only_enabled() const
{
    return disk_flag("container_only_mode");
}

bool MainWindow::auto_unmount_enabled() const
{
    return disk_flag("auto_unmount_after_lock");
}

// --- Container Prep dialog -----------------------------------------------------------------------

void MainWindow::register_container_action_handlers()
{
    m_action_handlers["container_prep"] = [this] { edit_container_prep_settings(); };
}

void MainWindow::save_container_settings(const QString& path_text, const QString& size_text)
{
    const std::string path(core::trim(to_std(path_text)));
    // The path is checked before the size, and both are checked before anything is stored, so a
    // rejected entry leaves the stored settings untouched.
    if (!platform::is_container_image_path(path)) {
        throw core::Error(std::string(IMAGE_SUFFIX_ERROR));
    }
    const std::string size(core::trim(to_std(size_text)));
    long long size_gb = DEFAULT_SIZE_GB;
    if (!size.empty()) {
        const auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), size_gb);
        // from_chars reports out of range, with end past all the digits, when the text is a whole
        // number too large for long long. The value is then pushed to the nearest limit: twenty
        // nines give 512, and a minus sign before them gives 1.
        if (ec == std::errc::result_out_of_range && end == size.data() + size.size()) {
            size_gb = size.front() == '-' ? 1 : 512; // a whole number beyond every limit
        } else if (ec != std::errc() || end != size.data() + size.size()) {
            // Any other unreadable or leftover text, such as "12.5", "8 GB" or "+5", is refused;
            // an empty field keeps the default of 8.
            throw core::Error("VHD size must be a whole number of gigabytes");
        }
    }
    store::set_config("container_vhd_path", path);
    // The stored size is always within 1 to 512: "0" is stored as 1 and "1000" as 512.
    store::set_config("container_vhd_size_gb", std::to_string(std::clamp<long long>(size_gb, 1, 512)));
    // A new path can name another image, so the cached mount answer is dropped.
    invalidate_vhd_mount_cache();
}

void MainWindow::edit_container_prep_settings()
{
    touch_activity();
    if (!m_session) {
        // The disk decides where the vault lives; only its owner may change that.
        show_notice_once("critical", qtr("container_prep"), qtr("please_log_in_first"));
        return;
    }
    QDialog dialog(this);
    dialog.setObjectName("container_prep_dialog");
    dialog.setWindowTitle(qtr("container_prep"));
    dialog.setMinimumSize(640, 320);
    auto* form = new QFormLayout(&dialog);

    const auto add_field = [&](const char* key, const QString& value) {
        auto* field = new QLineEdit(value, &dialog);
        field->setObjectName(key);
        auto* caption = new QLabel(qtr(key), &dialog);
        caption->setBuddy(field);
        field->setAccessibleName(caption->text());
        form->addRow(caption, field);
        return field;
    };
    const QString stored_path = configured_vhd_path();
    // With no stored path, the field proposes an image named for the platform in the data folder's
    // vault folder; nothing is stored until Save or a disk command runs.
    QLineEdit* path_edit = add_field(
        "vhd_path",
        stored_path.isEmpty() ? to_qstring((store::get_app_dir() / "vault" / PROPOSED_IMAGE_NAME).string())
                              : stored_path);
    const std::string stored_size(core::trim(store::get_config("container_vhd_size_gb")));
    QLineEdit* size_edit = add_field("vhd_size_gb", stored_size.empty() ? "8" : to_qstring(stored_size));

    auto* status = new QLabel(&dialog);
    status->setObjectName("container_status_value");
    auto* status_caption = new QLabel(qtr("container_status"), &dialog);
    // A screen reader reads the status itself, with the caption as its description.
    status->setAccessibleDescription(status_caption->text());
    form->addRow(status_caption, status);

#ifdef _WIN32
    auto* info = new QLabel(
        "Use a mounted Windows VHD/VHDX container as the secure workspace root. In container-only mode, new "
        "imports move into this mounted vault and sensitive actions stay blocked until the container is "
        "attached.",
        &dialog);
#else
    auto* info = new QLabel(qtr("container_prep_info_linux"), &dialog);
#endif
    info->setObjectName("container_prep_info");
    info->setWordWrap(true);
    form->addRow(info);

    const auto make_button = [&](const char* key) {
        auto* button = new QPushButton(qtr(key), &dialog);
        button->setObjectName(key);
        button->setAccessibleName(button->text());
        return button;
    };
    QPushButton* save = make_button("save_changes");
    form->addRow(save);
    auto* row = new QHBoxLayout;
    QPushButton* create = make_button("create_container");
    QPushButton* mount = make_button("mount_container");
    QPushButton* unmount = make_button("unmount_container");
    row->addWidget(create);
    row->addWidget(mount);
    row->addWidget(unmount);
    form->addRow(row);
    QPushButton* close = make_button("close");
    connect(close, &QPushButton::clicked, &dialog, &QDialog::reject);
    auto* closing = new QHBoxLayout;
    closing->addStretch(1);
    closing->addWidget(close);
    form->addRow(closing);

    const auto refresh_status = [this, status] {
        // Dropping the cache first makes every status read probe the disk, instead of reusing an
        // answer up to four seconds old.
        invalidate_vhd_mount_cache();
        const bool mounted = is_vhd_mounted_for_external_open();
        status->setText(qtr(mounted ? "container_mounted_status" : "container_unmounted_status"));
        status->setStyleSheet(QString("color: %1; font-weight: 700;").arg(mounted ? "#2f6f45" : "#8a3c2f"));
        apply_action_visibility();
    };
    refresh_status();
    // The note on the disk's own lack of encryption must be readable whole, not cut off.
    info->ensurePolished(); // the style sheet sets the font the wrap depends on
    info->setMinimumHeight(info->heightForWidth(580));
    dialog.resize(dialog.minimumSizeHint().expandedTo(QSize(640, 320)));

    // Shared by Save and the disk commands. It returns false after showing the error, or true
    // after storing the settings and reading the status again.
    const auto save_settings = [this, &dialog, path_edit, size_edit, refresh_status] {
        try {
            save_container_settings(path_edit->text(), size_edit->text());
        } catch (const std::exception& error) {
            MessageBox::critical(&dialog, qtr("container_prep"), QString::fromUtf8(error.what()));
            return false;
        }
        refresh_status();
        MessageBox::information(&dialog, qtr("container_prep"), qtr("container_prep_saved"));
        return true;
    };
    connect(save, &QPushButton::clicked, &dialog, [this, save_settings] {
        if (save_settings()) {
            refresh_all(); // the path may name an image that now has to be attached
        }
    });

    // The Linux layer finishes before it returns; on Windows an elevated script runs on, and the
    // status is read again once it had time to finish.
    const auto run_disk_command = [this, &dialog, save_settings, refresh_status](const QString& button) {
        // A disk command always acts on what the fields show, so the fields are stored first, and
        // a refused entry stops the command.
        if (!save_settings()) {
            return;
        }
#ifdef _WIN32
        MessageBox::information(&dialog, qtr("container_prep"), qtr("container_admin_required"));
#endif
        const fs::path image(to_std(configured_vhd_path()));
        QString outcome;
        bool succeeded = true;
        if (button == "create_container") {
            succeeded = platform::container_disk().prepare(image, stored_size_gb());
            outcome = qtr(succeeded ? "container_created" : "container_create_failed");
            // The image now exists: the window pauses the vault until it is attached.
            refresh_all();
        } else if (button == "mount_container") {
            // attach returns the mount point on success. The roots are refreshed with force, so
            // the vault can switch to the disk at once.
            const auto mounted = platform::container_disk().attach(image);
            succeeded = mounted.has_value();
            outcome = succeeded ? to_qstring(tr_format("container_attached", {{"path", mounted->string()}}))
                                : qtr("container_attach_failed");
            invalidate_vhd_mount_cache();
            refresh_active_container(/*force=*/true);
            refresh_all();
        } else {
            succeeded = detach_container_disk();
            outcome = qtr(succeeded ? "container_detached" : "container_detach_failed");
            refresh_all();
        }
        invalidate_vhd_mount_cache();
        refresh_status();
        // A second read after 2.5 s catches a command that is still finishing. With the dialog as
        // context, the timer is dropped if the dialog is gone by then.
        QTimer::singleShot(STATUS_REFRESH_DELAY_MS, &dialog, refresh_status);
#ifdef _WIN32
        // On Windows the script's result is not known yet, so the outcome always reads as started
        // and is shown as information.
        outcome = qtr("container_command_started");
        succeeded = true;
#endif
        if (succeeded) {
            MessageBox::information(&dialog, qtr("container_prep"), outcome);
        } else {
            MessageBox::critical(&dialog, qtr("container_prep"), outcome);
        }
    };
    for (QPushButton* button : {create, mount, unmount}) {
        connect(button, &QPushButton::clicked, &dialog, [run_disk_command, button] {
            run_disk_command(button->objectName());
        });
    }
    MessageBox::exec_dialog(dialog);
}

} // namespace desktop
