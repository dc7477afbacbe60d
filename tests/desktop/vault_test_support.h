#pragma once

#include "desktop/dialogs/message_box.h"
#include "desktop/vault/unlock_scope.h"
#include "desktop/window/main_window.h"
#include "store/accounts.h"
#include "tests/desktop/window_test_support.h"

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPixmap>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tests {

/// A signed-in window with a vault password, plus helpers to reach files inside the locked
/// vault and to read what the window showed.
class VaultWindowTest : public WindowTest
{
protected:
    static constexpr const char* OWNER = "owner";
    static constexpr const char* OWNER_EMAIL = "owner@example.com";
    static constexpr const char* LOGIN_PASSWORD = "Login-Password-1";
    static constexpr const char* VAULT_PASSWORD = "Vault-Password-1";

    void SetUp() override
    {
        WindowTest::SetUp();
        desktop::MessageBox::set_recording(true);
        // Imports refuse the program's own folder, which for a test binary may hold the scratch
        // area; the program here lives in a folder of its own.
        std::filesystem::create_directories(root() / "program");
        core::set_resource_dir_for_testing(root() / "program");
    }

    desktop::MainWindow& signed_in_window()
    {
        store::create_user(OWNER, LOGIN_PASSWORD);
        store::set_owner_email(OWNER_EMAIL);
        auto& w = window();
        w.begin_session(store::authenticate_user(OWNER, LOGIN_PASSWORD));
        w.findChild<QLineEdit*>("vault_password_line_edit")->setText(VAULT_PASSWORD);
        return w;
    }

    /// A folder outside the data folder for the owner's own files.
    std::filesystem::path docs()
    {
        const auto dir = root() / "docs";
        std::filesystem::create_directories(dir);
        return dir;
    }

    static void write_file(const std::filesystem::path& path, const std::string& text)
    {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    static std::string read_file(const std::filesystem::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    /// The first four bytes, read with the vault opened.
    static std::string head(desktop::MainWindow& w, const std::filesystem::path& path)
    {
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        return read_file(path).substr(0, 4);
    }

    /// Runs a background import (or search) and waits for it to end.
    static bool wait_idle(desktop::MainWindow& w, int timeout_ms = 30000)
    {
        return wait_until([&w] { return !w.has_background_task(); }, timeout_ms);
    }

    static QString notice_text(desktop::MainWindow& w) { return w.findChild<QLabel*>("NoticeLabel")->text(); }

    static QString status_text(desktop::MainWindow& w) { return w.findChild<QLabel*>("StatusLabel")->text(); }

    /// The texts of the file list rows, top to bottom.
    static QStringList list_rows(desktop::MainWindow& w)
    {
        QStringList rows;
        auto* list = w.findChild<QListWidget*>("vault_file_list");
        for (int i = 0; i < list->count(); ++i) {
            if (!list->item(i)->isHidden()) {
                rows << list->item(i)->text();
            }
        }
        return rows;
    }

    /// Makes the row showing `display` the selected current row.
    static void select_row(desktop::MainWindow& w, const QString& display)
    {
        auto* list = w.findChild<QListWidget*>("vault_file_list");
        for (int i = 0; i < list->count(); ++i) {
            if (list->item(i)->text() == display && !list->item(i)->isHidden()) {
                list->setCurrentRow(i);
                list->item(i)->setSelected(true);
                return;
            }
        }
        ADD_FAILURE() << "no row " << display.toStdString();
    }

    /// Writes a screenshot of `widget` into the screenshot folder.
    static void capture(QWidget& widget, const std::string& file_name)
    {
        const char* configured = std::getenv("TARNWICK_SCREENSHOT_DIR");
        const std::filesystem::path dir =
            configured != nullptr && *configured != '\0' ? configured : TARNWICK_SCREENSHOT_DIR;
        std::filesystem::create_directories(dir);
        const QPixmap picture = widget.grab();
        EXPECT_TRUE(picture.save(QString::fromStdString((dir / file_name).string()), "PNG"));
    }
};

} // namespace tests
