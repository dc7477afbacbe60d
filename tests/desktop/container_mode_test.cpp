/*
 * Drives the main window's container mode, where the vault payload moves onto a mounted disk image
 * and back. FolderDisk replaces the platform disk layer with a plain folder and counts calls in a
 * shared Log. The test keeps reading that Log after the disk object is handed to the platform.
 * ContainerModeTest installs FolderDisk before each test and removes it after.
 * press_in_prep_dialog scripts the Container Prep dialog through the next-dialog handler. The
 * tests cover moving on mount and unmount, settings checks, the owner requirement, session wiping
 * on panic lock, and waiting for a running task.
 */
#include "platform/container_disk.h"
#include "store/config.h"
#include "tests/desktop/vault_test_support.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>

#include <atomic>
#include <memory>
#include <thread>

namespace {
namespace fs = std::filesystem;

/// A disk layer that treats a folder as the image's mounted file system.
struct FolderDisk : platform::ContainerDisk
{
    // Kept behind a shared_ptr so the test still sees the counters after the disk itself goes to
    // the platform as a unique_ptr.
    struct Log
    {
        fs::path mount_dir;
        bool mounted = false;
        int attaches = 0;
        int detaches = 0;
        int prepares = 0;
        /// What the session folder on the disk held when the detach came.
        bool sessions_present_at_detach = false;
    };

    explicit FolderDisk(std::shared_ptr<Log> log)
        : m_log(std::move(log))
    {}

    // Reports attached only while the log says mounted and the image file exists; the mount point
    // is then mount_dir.
    platform::ContainerDiskState probe(const fs::path& image) const override
    {
        platform::ContainerDiskState state;
        if (m_log->mounted && fs::exists(image)) {
            state.attached = true;
            state.mount_point = m_log->mount_dir;
        }
        return state;
    }
    // Refuses an image that already exists; otherwise writes a small image file. The size argument
    // is ignored.
    bool prepare(const fs::path& image, int) override
    {
        ++m_log->prepares;
        if (fs::exists(image)) {
            return false;
        }
        fs::create_directories(image.parent_path());
        std::ofstream(image) << "ext4";
        return true;
    }
    // Fails with nullopt when the image file is missing; otherwise creates mount_dir and marks the
    // log as mounted.
    std::optional<fs::path> attach(const fs::path& image) override
    {
        ++m_log->attaches;
        if (!fs::exists(image)) {
            return std::nullopt;
        }
        fs::create_directories(m_log->mount_dir);
        m_log->mounted = true;
        return m_log->mount_dir;
    }
    // Records whether the open_sessions folder still existed at this moment, which the panic-lock
    // test checks.
    bool detach(const fs::path&) override
    {
        ++m_log->detaches;
        m_log->sessions_present_at_detach =
            fs::exists(m_log->mount_dir / "TarnwickVault.securecontainer" / "open_sessions");
        m_log->mounted = false;
        return true;
    }

    std::shared_ptr<Log> m_log;
};

class ContainerModeTest : public tests::VaultWindowTest
{
protected:
    void SetUp() override
    {
        VaultWindowTest::SetUp();
        // The log is created before the disk is installed, and the test keeps this handle to it.
        m_disk = std::make_shared<FolderDisk::Log>();
        m_disk->mount_dir = root() / "media" / "vault disk";
        platform::set_container_disk_for_testing(std::make_unique<FolderDisk>(m_disk));
        m_image = root() / "images" / "vault.img";
    }

    void TearDown() override
    {
        // The base teardown runs first, so the window closes while FolderDisk is still installed.
        VaultWindowTest::TearDown();
        platform::set_container_disk_for_testing(nullptr);
    }

    // Where the payload lives inside the container folder on the mounted disk.
    fs::path mounted_payload() const
    {
        return m_disk->mount_dir / "TarnwickVault.securecontainer" / "payload";
    }

    /// Opens Container Prep, fills the fields and presses `button`; returns the status text.
    QString press_in_prep_dialog(desktop::MainWindow& w,
                                 const QString& button,
                                 const QString& path,
                                 const QString& size = "8",
                                 const std::string& screenshot = {})
    {
        QString status;
        // Runs when the dialog opens: fills both fields, clicks the named button, and reads the
        // status label before returning. status is captured by reference and read once the call
        // below returns.
        desktop::MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
            dialog.findChild<QLineEdit*>("vhd_path")->setText(path);
            dialog.findChild<QLineEdit*>("vhd_size_gb")->setText(size);
            dialog.findChild<QPushButton*>(button)->click();
            status = dialog.findChild<QLabel*>("container_status_value")->text();
            if (!screenshot.empty()) {
                dialog.show();
                capture(dialog, screenshot);
            }
            return dialog.result();
        });
        w.edit_container_prep_settings();
        return status;
    }

    std::shared_ptr<FolderDisk::Log> m_disk;
    fs::path m_image;
};

// Looks the button up by object name; a button that is absent or hidden counts as not shown.
bool button_shown(desktop::MainWindow& w, const char* key)
{
    auto* button = w.findChild<QPushButton*>(key);
    return button != nullptr && !button->isHidden();
}

TEST_F(ContainerModeTest, MountingMovesTheVaultOntoTheDiskAndUnblocksExternalOpen)
{
    auto& w = signed_in_window();
    const fs::path default_payload = w.vault_root();
    {
        // Opens the default container for the duration of the block so the test files can be
        // written into it.
        const desktop::UnlockScope scope({w.container_root(), default_payload});
        write_file(default_payload / "a.scv", "SCV1 a");
        write_file(default_payload / "same.scv", "SCV1 default");
    }
    // The disk already holds its own same.scv, which must win over the default copy.
    write_file(mounted_payload() / "same.scv", "SCV1 disk");
    EXPECT_TRUE(button_shown(w, "open_external"));

    // Created but not mounted: the vault is out of reach and external open hidden.
    EXPECT_EQ(press_in_prep_dialog(w, "create_container", QString::fromStdString(m_image.string())),
              "Not mounted. Open External stays blocked.");
    // Creating the image calls prepare once and stores the path. The image is not attached, so the
    // session cannot be used.
    EXPECT_EQ(m_disk->prepares, 1);
    EXPECT_EQ(store::get_config("container_vhd_path"), m_image.string());
    EXPECT_THROW(w.require_session(), std::exception);
    EXPECT_FALSE(button_shown(w, "open_external"));

    EXPECT_EQ(press_in_prep_dialog(w,
                                   "mount_container",
                                   QString::fromStdString(m_image.string()),
                                   "8",
                                   "container_prep_mounted.png"),
              "Mounted. Open External can be enabled.");
    EXPECT_NO_THROW(w.require_session());
    EXPECT_EQ(w.vault_root(), mounted_payload());
    // a.scv moved onto the disk; the disk's own same.scv was not overwritten.
    EXPECT_EQ(read_file(mounted_payload() / "a.scv"), "SCV1 a");
    EXPECT_EQ(read_file(mounted_payload() / "same.scv"), "SCV1 disk");
    {
        const fs::path default_container = default_payload.parent_path();
        const desktop::UnlockScope scope({default_container, default_payload});
        EXPECT_FALSE(fs::exists(default_payload / "a.scv"));
        // The default copy of same.scv stays behind because its name was taken on the disk.
        EXPECT_EQ(read_file(default_payload / "same.scv"), "SCV1 default");
    }
    // The list is refreshed and a row selected before visibility is recomputed, so the open button
    // can show as enabled.
    w.refresh_file_list();
    select_row(w, "a.scv");
    w.apply_action_visibility();
    EXPECT_TRUE(button_shown(w, "open_external"));
    EXPECT_TRUE(w.findChild<QPushButton*>("open_external")->isEnabled());

    // Unmounting puts the default container back in place and blocks the vault again.
    EXPECT_EQ(press_in_prep_dialog(w,
                                   "unmount_container",
                                   QString::fromStdString(m_image.string()),
                                   "8",
                                   "container_prep_unmounted.png"),
              "Not mounted. Open External stays blocked.");
    // Unmounting detaches once and puts the vault back in the default payload.
    EXPECT_EQ(m_disk->detaches, 1);
    EXPECT_EQ(w.vault_root(), default_payload);
    EXPECT_FALSE(button_shown(w, "open_external"));
}

TEST_F(ContainerModeTest, SettingsAreCheckedBeforeAnythingIsStored)
{
    auto& w = signed_in_window();
    struct Case
    {
        QString path;
        QString size;
        std::string stored_path;
        std::string stored_size;
    };
    const QString upper = QString::fromStdString((root() / "d/Vault.VHDX").string());
    // Paths are trimmed and an upper-case extension is accepted. Sizes are clamped to 1..512, so 0
    // gives 1 and 1000 or an overflowing number gives 512. A blank size gives 8. A wrong extension
    // or a non-integer size is rejected and nothing is stored.
    const std::vector<Case> cases = {
        {"  " + upper + " ", "0", (root() / "d/Vault.VHDX").string(), "1"},
        {upper, "1000", (root() / "d/Vault.VHDX").string(), "512"},
        {upper, " ", (root() / "d/Vault.VHDX").string(), "8"},
        {upper, "99999999999999999999", (root() / "d/Vault.VHDX").string(), "512"},
        {QString::fromStdString((root() / "d/vault.txt").string()), "4", "", ""},
        {upper, "four", "", ""},
        {upper, "4.5", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString() + " / " + c.size.toStdString());
        // Both settings are cleared before each case so a rejected case can be seen to store
        // nothing.
        store::set_config("container_vhd_path", "");
        store::set_config("container_vhd_size_gb", "");
        if (c.stored_path.empty()) {
            EXPECT_THROW(w.save_container_settings(c.path, c.size), std::exception);
        } else {
            EXPECT_NO_THROW(w.save_container_settings(c.path, c.size));
        }
        EXPECT_EQ(store::get_config("container_vhd_path"), c.stored_path);
        EXPECT_EQ(store::get_config("container_vhd_size_gb"), c.stored_size);
    }
}

TEST_F(ContainerModeTest, ContainerPrepNeedsTheOwner)
{
    // window() is not signed in, so the dialog must not open; a notice asks to log in and no
    // setting is written.
    auto& w = window();
    bool shown = false;
    desktop::MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        shown = true;
        return dialog.result();
    });
    w.edit_container_prep_settings();
    EXPECT_FALSE(shown);
    EXPECT_TRUE(notice_text(w).contains("log in", Qt::CaseInsensitive) ||
                notice_text(w).contains("sign in", Qt::CaseInsensitive))
        << notice_text(w).toStdString();
    EXPECT_TRUE(store::get_config("container_vhd_path").empty());
}

TEST_F(ContainerModeTest, PanicLockWipesSessionFoldersOnTheDiskBeforeDetaching)
{
    struct Case
    {
        const char* auto_unmount;
        int detaches;
    };
    use_manual_clock();
    write_file(m_image, "ext4");
    store::set_config("container_vhd_path", m_image.string());
    auto& w = signed_in_window();
    // With auto-unmount on, panic lock detaches once; with it off, not at all. The session folder
    // must never exist at detach time.
    for (const Case c : {Case{"1", 1}, Case{"0", 0}}) {
        SCOPED_TRACE(c.auto_unmount);
        store::set_config("auto_unmount_after_lock", c.auto_unmount);
        ASSERT_TRUE(platform::container_disk().attach(m_image));
        // Moves past the 4 s memory of the mount check so the fresh attach is seen.
        advance_clock(std::chrono::seconds(5)); // past the mount check's memory
        m_disk->detaches = 0;
        // The first case's panic lock signs the owner out, so later cases sign in again.
        if (!w.is_signed_in()) {
            w.begin_session(store::authenticate_user(OWNER, LOGIN_PASSWORD));
        }
        w.require_session();
        ASSERT_EQ(w.vault_root(), mounted_payload());
        const fs::path session_copy = w.container_root() / "open_sessions" / "s1" / "plain.txt";
        write_file(session_copy, "plain text");

        w.panic_lock();

        EXPECT_EQ(m_disk->detaches, c.detaches);
        EXPECT_FALSE(m_disk->sessions_present_at_detach);
        // Only after a detach must the session copy be gone and the vault root moved off the disk.
        if (c.detaches > 0) {
            EXPECT_FALSE(fs::exists(session_copy));
            EXPECT_NE(w.vault_root(), mounted_payload());
        }
        // Marks the disk unmounted so the next case attaches from scratch.
        m_disk->mounted = false;
    }
}

TEST_F(ContainerModeTest, TheVaultWaitsForARunningTaskBeforeMoving)
{
    use_manual_clock();
    auto& w = signed_in_window();
    const fs::path default_payload = w.vault_root();
    {
        const desktop::UnlockScope scope({w.container_root(), default_payload});
        write_file(default_payload / "a.scv", "SCV1 a");
    }
    write_file(m_image, "ext4");
    store::set_config("container_vhd_path", m_image.string());
    // The image is configured but not attached, so the session is blocked.
    EXPECT_THROW(w.require_session(), std::exception);

    std::atomic<bool> release{false};
    // Releases the busy task on any early exit so the worker thread cannot spin forever.
    const auto release_at_end = qScopeGuard([&release] { release = true; });
    // The task spins until release is set, holding the runner busy.
    ASSERT_TRUE(w.runner().run(
        "busy",
        [&release] {
            while (!release) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return QVariant();
        },
        [](const QVariant&) {}));
    ASSERT_TRUE(platform::container_disk().attach(m_image));
    // The answer of the mount check is kept for 4 s; only then is the new disk seen.
    EXPECT_THROW(w.require_session(), std::exception);
    advance_clock(std::chrono::seconds(5));
    EXPECT_NO_THROW(w.require_session());
    EXPECT_EQ(w.vault_root(), mounted_payload());
    // The vault root already points at the disk, but a.scv has not moved while the task runs.
    EXPECT_FALSE(fs::exists(mounted_payload() / "a.scv"));

    // Once the task finishes and the runner is idle, the next session check finds a.scv on the
    // disk.
    release = true;
    ASSERT_TRUE(wait_idle(w));
    w.require_session();
    EXPECT_EQ(read_file(mounted_payload() / "a.scv"), "SCV1 a");
}

} // namespace
