#include "desktop/qt_text.h"
#include "desktop/ui_notes.h"
#include "platform/folder_archive.h"
#include "store/catalogue.h"
#include "store/db.h"
#include "store/security_records.h"
#include "tests/desktop/vault_test_support.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using desktop::MessageBox;

class BackupRestoreTest : public tests::VaultWindowTest
{
protected:
    void export_to(desktop::VarudoDedezUzazod& w, const fs::path& archive)
    {
        MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
        w.export_backup();
    }

    void restore_from(desktop::VarudoDedezUzazod& w, const fs::path& archive)
    {
        MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
        MessageBox::set_next_text(QString(OWNER_EMAIL));
        MessageBox::set_next_text(QString(LOGIN_PASSWORD));
        w.import_backup();
    }

    static std::vector<std::string> entries_of(const fs::path& archive, const fs::path& scratch)
    {
        return platform::extract_validated_archive(archive, scratch);
    }
};

TEST_F(BackupRestoreTest, BackupLeavesOutWorkingFilesAndRestoreBringsTheVaultBack)
{
    auto& w = signed_in_window();
    const fs::path vault_file = w.vault_root() / "report.txt";
    {
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        write_file(vault_file, "SCV1 pretend container");
        write_file(w.vault_root() / "report.txt.partial", "half written");
    }
    write_file(data_dir() / "temp" / "scratch.bin", "scratch");
    write_file(data_dir() / "open_sessions" / "copy.txt", "plaintext copy");
    store::set_file_tags(vault_file.string(), {"finance"});
    store::upsert_secure_note(OWNER, "Bank", w._encrypt_small_secret(core::secure_from("PIN 1234")));

    // Proposed inside the data folder, the archive must not swallow itself.
    const fs::path archive = data_dir() / "tarnwick-backup.zip";
    export_to(w, archive);
    ASSERT_TRUE(fs::exists(archive)) << notice_text(w).toStdString();
    EXPECT_EQ(status_text(w), desktop::qtr("backup_exported"));
    const auto names = entries_of(archive, root() / "look");
    const auto has = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_TRUE(has("secure_terminal.db"));
    EXPECT_TRUE(has(vault_file.lexically_relative(data_dir()).string()));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.starts_with("temp/") || name.starts_with("open_sessions/"));
        EXPECT_FALSE(name.ends_with(".partial") || name.ends_with("-wal") || name.ends_with("-shm"));
        EXPECT_NE(name, "tarnwick-backup.zip");
    }

    // Everything goes; the restore brings the file, the note and the tag back.
    {
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        fs::remove(vault_file);
    }
    store::delete_secure_note(store::list_secure_notes(OWNER).front().integer("id"), OWNER);
    store::set_file_tags(vault_file.string(), {});
    restore_from(w, archive);

    EXPECT_FALSE(w.is_signed_in()) << notice_text(w).toStdString();
    EXPECT_TRUE(status_text(w).contains(desktop::qtr("backup_restored"))) << status_text(w).toStdString();
    EXPECT_EQ(head(w, vault_file), "SCV1");
    EXPECT_EQ(store::list_file_tags(vault_file.string()), std::vector<std::string>{"finance"});
    const auto notes = store::list_secure_notes(OWNER);
    ASSERT_EQ(notes.size(), 1u);
    w._begin_session(store::authenticate_user(OWNER, LOGIN_PASSWORD));
    EXPECT_EQ(core::as_text(w._decrypt_small_secret(notes.front().text("encrypted_value"))), "PIN 1234");
    for (const auto& entry : fs::directory_iterator(data_dir() / "temp")) {
        EXPECT_EQ(entry.path().filename(), "scratch.bin") << "staging folders are removed";
    }
}

TEST_F(BackupRestoreTest, ADamagedDatabaseOrHostileArchiveIsRefusedWithNothingWritten)
{
    auto& w = signed_in_window();
    const fs::path bad = root() / "bad";
    write_file(bad / "secure_terminal.db", "not a database at all");
    write_file(bad / "reports" / "planted.txt", "planted");
    const fs::path archive = root() / "bad.zip";
    static_cast<void>(platform::write_folder_archive(bad, archive));
    store::upsert_secure_note(OWNER, "kept", w._encrypt_small_secret(core::secure_from("still here")));

    restore_from(w, archive);
    EXPECT_TRUE(w.is_signed_in());
    EXPECT_FALSE(fs::exists(data_dir() / "reports" / "planted.txt"));
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 1u);
    EXPECT_TRUE(notice_text(w).startsWith(desktop::qtr("restore_backup") + ": "))
        << notice_text(w).toStdString();
}

TEST_F(BackupRestoreTest, WrongCredentialsOrNoSessionRestoreNothing)
{
    auto& w = signed_in_window();
    const fs::path archive = root() / "b.zip";
    export_to(w, archive);
    ASSERT_TRUE(fs::exists(archive));
    store::upsert_secure_note(OWNER, "after", w._encrypt_small_secret(core::secure_from("newer")));

    MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
    MessageBox::set_next_text(QString(OWNER_EMAIL));
    MessageBox::set_next_text(QString("wrong password"));
    w.import_backup();
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 1u);
    EXPECT_TRUE(notice_text(w).contains("Password is invalid")) << notice_text(w).toStdString();

    w.panic_lock();
    for (const auto& action : {&desktop::VarudoDedezUzazod::import_backup,
                               &desktop::VarudoDedezUzazod::import_settings_dialog,
                               &desktop::VarudoDedezUzazod::export_backup}) {
        MessageBox::reset();
        MessageBox::set_recording(true);
        (w.*action)();
        EXPECT_TRUE(notice_text(w).endsWith(desktop::qtr("please_log_in_first")));
        EXPECT_TRUE(MessageBox::records().empty()) << "nothing is asked signed out";
    }
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 1u);
}

TEST_F(BackupRestoreTest, SettingsImportSkipsSecretsAndKeepsTheSignatureValid)
{
    auto& w = signed_in_window();
    store::set_config("offline_totp_secret", "JBSWY3DPEHPK3PXP");
    const fs::path file = root() / "settings.json";
    write_file(file,
               R"({"config": {"policy_max_file_size_mb": "77", "offline_totp_secret": "AAAAAAAA",)"
               R"( "__critical_config_sig": "forged"}})");
    MessageBox::set_next_paths(QStringList{QString::fromStdString(file.string())});
    w.import_settings_dialog();
    EXPECT_EQ(status_text(w), desktop::qtr("settings_imported"));
    EXPECT_EQ(store::get_config("policy_max_file_size_mb"), "77");
    EXPECT_EQ(store::get_config("offline_totp_secret"), "JBSWY3DPEHPK3PXP");
    EXPECT_TRUE(store::verify_config_signature().valid);

    // The export leaves secrets out and round-trips the rest.
    const fs::path exported = root() / "out.json";
    MessageBox::set_next_paths(QStringList{QString::fromStdString(exported.string())});
    w.export_settings_dialog();
    const std::string text = read_file(exported);
    EXPECT_NE(text.find("\"policy_max_file_size_mb\": \"77\""), std::string::npos);
    EXPECT_EQ(text.find("offline_totp_secret"), std::string::npos);
    EXPECT_EQ(text.find("JBSWY3DPEHPK3PXP"), std::string::npos);
}

TEST_F(BackupRestoreTest, ReportsAreWrittenIntoTheReportsFolder)
{
    auto& w = signed_in_window();
    w.export_compliance_report();
    w.export_compliance_report();
    EXPECT_TRUE(fs::exists(data_dir() / "reports" / "compliance_report.html"));
    EXPECT_TRUE(fs::exists(data_dir() / "reports" / "metadata_snapshot.json"));
    EXPECT_EQ(status_text(w), desktop::qtr("compliance_exported"));
    w.export_audit_report();
    EXPECT_TRUE(fs::exists(data_dir() / "reports" / "audit_report.sig"));
    EXPECT_TRUE(notice_text(w).contains(
        QString::fromStdString((data_dir() / "reports" / "audit_report.json").string())))
        << notice_text(w).toStdString();
}

} // namespace
