/*
 * Exercises the backup controller of a signed-in main window end to end, with scripted dialogs
 * standing in for the user. An exported backup must be sealed with a backup password and must
 * leave out working and temporary files. A restore must bring back the database, secure notes,
 * tags, tracked vault files, settings and keys. Each test fills the MessageBox queues before
 * calling the controller: the dialog handler, file paths, text answers and the question answer.
 * The controller consumes these in the order it asks, so the queued order must match the prompt
 * order. The refusal cases (bad archives, wrong credentials or backup password, a sign-out
 * mid-dialog, a cancelled confirmation) must leave the database and files as they were, with no
 * plain staging left behind.
 */
#include "core/container_format.h"
#include "desktop/backup/backup_controller.h"
#include "desktop/notes/notes_controller.h"
#include "desktop/rules/ui_notes.h"
#include "desktop/rules/ui_vault.h"
#include "desktop/text/catalogue.h"
#include "desktop/text/qt_text.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "platform/audit_report.h"
#include "platform/folder_archive.h"
#include "platform/structured_log.h"
#include "store/backup.h"
#include "store/catalogue.h"
#include "store/db.h"
#include "store/security_records.h"
#include "tests/desktop/vault_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

namespace {

namespace fs = std::filesystem;
using desktop::MessageBox;

// The fixture builds on the base window test and its folder, file and window helpers, adding
// export, restore and archive-inspection helpers that script every prompt the backup controller
// raises.
class BackupRestoreTest : public tests::VaultWindowTest
{
protected:
    // The export helpers seal archives with this password and entries_of opens them with it, so an
    // archive sealed with any other password cannot be inspected by these helpers.
    static constexpr const char* BACKUP_PASSWORD = "Backup-Password-1";

    /// Exports through the contents dialog, including the tracked vault files unless told not to.
    void export_to(desktop::MainWindow& w, const fs::path& archive, bool include_files = true)
    {
        // The handler answers the backup contents dialog. It sets the include-files check box and
        // accepts, so the export goes on to ask for a path and passwords.
        MessageBox::set_next_dialog_handler([include_files](QDialog& dialog) {
            dialog.findChild<QCheckBox*>("backup_include_files_check_box")->setChecked(include_files);
            return int(QDialog::Accepted);
        });
        // The queued answers are consumed in prompt order: the save path first, then the backup
        // password and its repeat. If the two differ, the export stops, as the mismatch test
        // shows.
        MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
        MessageBox::set_next_text(QString(BACKUP_PASSWORD));
        MessageBox::set_next_text(QString(BACKUP_PASSWORD));
        // export_backup runs synchronously, so the archive exists, or does not, as soon as this
        // returns.
        w.backup().export_backup();
    }

    /// Restores with the owner's credentials and, for a sealed archive, `backup_password`.
    void restore_from(desktop::MainWindow& w,
                      const fs::path& archive,
                      std::optional<QString> backup_password = QString(BACKUP_PASSWORD),
                      const QString& email = OWNER_EMAIL,
                      const QString& login_password = LOGIN_PASSWORD)
    {
        // The restore asks for the archive path, the owner email and the login password. It asks
        // for the backup password only for a sealed archive, so callers pass nullopt for plain
        // archives made with write_folder_archive.
        MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
        MessageBox::set_next_text(email);
        MessageBox::set_next_text(login_password);
        if (backup_password) {
            MessageBox::set_next_text(*backup_password);
        }
        // What the restore replaces is confirmed.
        MessageBox::set_next_answer(MessageBox::Button::Yes);
        // Every answer must be queued before this call, because the controller reads them while it
        // runs.
        w.backup().import_backup();
    }

    /// The entries of a sealed archive, opened with the backup password.
    std::vector<std::string> entries_of(const fs::path& archive, const fs::path& scratch)
    {
        // The decrypted zip is placed beside the extraction folder; for example, root()/look gives
        // root()/look.zip.
        const fs::path plain = scratch.string() + ".zip";
        static_cast<void>(engine::decrypt_stream_to_path(archive, BACKUP_PASSWORD, plain));
        // The returned names are archive-relative entries such as "secure_terminal.db". The tests
        // below search them by prefix and suffix.
        return platform::extract_validated_archive(plain, scratch);
    }

    /// Nothing of a backup's plain form stays in the temporary area.
    void expect_no_staging_left()
    {
        // The error_code overload makes a missing temp folder yield no entries instead of
        // throwing.
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(data_dir() / "temp", ec)) {
            // Only the scratch.bin planted by the first test is tolerated. Any other entry,
            // including a leftover empty staging folder, fails the check.
            EXPECT_EQ(entry.path().filename(), "scratch.bin") << entry.path();
        }
    }
};

// Backs up a vault with working files around it, wipes the file, note and tag, then restores and
// checks that all three come back.
TEST_F(BackupRestoreTest, BackupLeavesOutWorkingFilesAndRestoreBringsTheVaultBack)
{
    auto& w = signed_in_window();
    const fs::path vault_file = w.vault_root() / "report.txt";
    {
        // Vault files are written and removed only while both the container and vault roots are
        // unlocked by this scope.
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        write_file(vault_file, "SCV1 pretend container");
        // A half-written working file beside the real one; the archive must not include anything
        // ending in .partial.
        write_file(w.vault_root() / "report.txt.partial", "half written");
    }
    // The temp and open_sessions folders hold transient copies that must stay out of the archive.
    write_file(data_dir() / "temp" / "scratch.bin", "scratch");
    write_file(data_dir() / "open_sessions" / "copy.txt", "plaintext copy");
    // The tag and the encrypted note are state that lives only in the database, so their return
    // proves the database itself was restored.
    store::set_file_tags(vault_file.string(), {"finance"});
    store::upsert_secure_note(OWNER, "Bank", w.notes().encrypt_small_secret(core::secure_from("PIN 1234")));

    // Proposed inside the data folder, the archive must not swallow itself.
    const fs::path archive = data_dir() / "tarnwick-backup.zip";
    // The archive path lies inside the data folder being archived, so the exporter must skip its
    // own output.
    export_to(w, archive);
    ASSERT_TRUE(fs::exists(archive)) << notice_text(w).toStdString();
    EXPECT_EQ(status_text(w), desktop::qtr("backup_exported"));
    // The archive is decrypted to root()/look.zip and its entries are extracted into root()/look.
    const auto names = entries_of(archive, root() / "look");
    const auto has = [&](const std::string& name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    EXPECT_TRUE(core::is_encrypted_file(archive));
    // No leftover ".part" file may remain beside the finished archive.
    EXPECT_FALSE(fs::exists(archive.string() + ".part"));
    EXPECT_TRUE(has("secure_terminal.db"));
    EXPECT_TRUE(has("backup-secrets.json"));
    // The vault file is stored at its path relative to the data folder, so the restore can put it
    // back in the same place.
    EXPECT_TRUE(has(vault_file.lexically_relative(data_dir()).string()));
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(name.starts_with("temp/") || name.starts_with("open_sessions/"));
        // Database side files ending in -wal or -shm are excluded, as are working .partial files.
        EXPECT_FALSE(name.ends_with(".partial") || name.ends_with("-wal") || name.ends_with("-shm"));
        EXPECT_NE(name, "tarnwick-backup.zip");
    }

    // Everything goes; the restore brings the file, the note and the tag back.
    {
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        fs::remove(vault_file);
    }
    // front() assumes the single note created above; it is deleted by id for the owner.
    store::delete_secure_note(store::list_secure_notes(OWNER).front().integer("id"), OWNER);
    store::set_file_tags(vault_file.string(), {});
    restore_from(w, archive);

    // A successful restore ends the session, so the window is expected to be signed out.
    EXPECT_FALSE(w.is_signed_in()) << notice_text(w).toStdString();
    EXPECT_TRUE(status_text(w).contains(desktop::qtr("backup_restored"))) << status_text(w).toStdString();
    // head returns the file's leading bytes, which must match the container prefix written before
    // the backup.
    EXPECT_EQ(head(w, vault_file), "SCV1");
    EXPECT_EQ(store::list_file_tags(vault_file.string()), std::vector<std::string>{"finance"});
    const auto notes = store::list_secure_notes(OWNER);
    ASSERT_EQ(notes.size(), 1u);
    // A new session is started because the restore signed the window out. The restored note
    // ciphertext is then decrypted with it to show that it still opens.
    w.begin_session(store::authenticate_user(OWNER, LOGIN_PASSWORD));
    EXPECT_EQ(core::as_text(w.notes().decrypt_small_secret(notes.front().text("encrypted_value"))),
              "PIN 1234");
    expect_no_staging_left();
}

// Builds a plain archive whose database entry is not a database and that carries an extra report
// file; the restore must refuse it before touching anything.
TEST_F(BackupRestoreTest, ADamagedDatabaseOrHostileArchiveIsRefusedWithNothingWritten)
{
    auto& w = signed_in_window();
    const fs::path bad = root() / "bad";
    write_file(bad / "secure_terminal.db", "not a database at all");
    write_file(bad / "reports" / "planted.txt", "planted");
    const fs::path archive = root() / "bad.zip";
    // write_folder_archive produces an unsealed zip, so no backup password is queued for its
    // restore.
    static_cast<void>(platform::write_folder_archive(bad, archive));
    store::upsert_secure_note(OWNER, "kept", w.notes().encrypt_small_secret(core::secure_from("still here")));

    restore_from(w, archive, std::nullopt);
    // Staying signed in shows that the restore stopped before any swap, since a completed restore
    // signs the window out.
    EXPECT_TRUE(w.is_signed_in());
    EXPECT_FALSE(fs::exists(data_dir() / "reports" / "planted.txt"));
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 1u);
    // Failure notices start with the restore title followed by ": " and then the reason.
    EXPECT_TRUE(notice_text(w).startsWith(desktop::qtr("restore_backup") + ": "))
        << notice_text(w).toStdString();
}

// Forces a restore to fail after one entry is already placed, and checks that both the files and
// the database are rolled back.
TEST_F(BackupRestoreTest, AFailurePartWayPutsTheDatabaseAndTheFilesBack)
{
    auto& w = signed_in_window();
    const fs::path good = root() / "good";
    fs::create_directories(good);
    // A live snapshot makes the archive's database valid, so the failure must come from file
    // placement and not from validation.
    store::snapshot_database(good / "secure_terminal.db");
    // Entry aaa/placed.txt is meant to go in before zzz/blocked.txt fails, so the rollback has an
    // already replaced file to undo.
    write_file(good / "aaa" / "placed.txt", "from the backup");
    write_file(good / "zzz" / "blocked.txt", "never placed");
    const fs::path archive = root() / "good.zip";
    static_cast<void>(platform::write_folder_archive(good, archive));

    // Taken after the snapshot, so only the live database holds it.
    store::upsert_secure_note(OWNER, "later", w.notes().encrypt_small_secret(core::secure_from("kept")));
    // This content must survive because the restore's placement of aaa/placed.txt has to be
    // reversed.
    write_file(data_dir() / "aaa" / "placed.txt", "before the restore");
    // A file where the archive needs a folder: the second entry cannot go in.
    write_file(data_dir() / "zzz", "in the way");

    restore_from(w, archive, std::nullopt);
    EXPECT_TRUE(notice_text(w).startsWith(desktop::qtr("restore_backup") + ": "))
        << notice_text(w).toStdString();
    EXPECT_TRUE(w.is_signed_in());
    // Both files keep their pre-restore content after the rollback.
    EXPECT_EQ(read_file(data_dir() / "aaa" / "placed.txt"), "before the restore");
    EXPECT_EQ(read_file(data_dir() / "zzz"), "in the way");
    // The snapshot held no notes, so exactly one note titled "later" proves that the live database
    // was kept.
    ASSERT_EQ(store::list_secure_notes(OWNER).size(), 1u);
    EXPECT_EQ(store::list_secure_notes(OWNER).front().text("title"), "later");
    expect_no_staging_left();
}

// Checks that a wrong login password and a signed-out window both stop the restore and the other
// backup actions before any change.
TEST_F(BackupRestoreTest, WrongCredentialsOrNoSessionRestoreNothing)
{
    auto& w = signed_in_window();
    const fs::path archive = root() / "b.zip";
    export_to(w, archive);
    ASSERT_TRUE(fs::exists(archive));
    store::upsert_secure_note(OWNER, "after", w.notes().encrypt_small_secret(core::secure_from("newer")));

    // Only the path, email and a wrong password are queued, because the restore stops at the
    // credential check before asking for more.
    MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
    MessageBox::set_next_text(QString(OWNER_EMAIL));
    MessageBox::set_next_text(QString("wrong password"));
    w.backup().import_backup();
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 1u);
    EXPECT_TRUE(notice_text(w).contains("Password is invalid")) << notice_text(w).toStdString();

    // panic_lock ends the session, so every action after it must refuse.
    w.panic_lock();
    // Pointers to member functions let the same checks run against import, settings import and
    // export.
    for (const auto& action : {&desktop::BackupController::import_backup,
                               &desktop::BackupController::import_settings_dialog,
                               &desktop::BackupController::export_backup}) {
        // The queues and records are cleared per action so prompts from one action cannot satisfy
        // or pollute the next.
        MessageBox::reset();
        MessageBox::set_recording(true);
        (w.backup().*action)();
        EXPECT_TRUE(notice_text(w).endsWith(desktop::qtr("please_log_in_first")));
        // An empty record list shows that the refusal happens before any dialog is raised.
        EXPECT_TRUE(MessageBox::records().empty()) << "nothing is asked signed out";
    }
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 1u);
}

// Checks that a session ending while the contents dialog is open stops the export.
TEST_F(BackupRestoreTest, ASignOutWhileABackupIsAskedForWritesNothing)
{
    auto& w = signed_in_window();
    const fs::path archive = root() / "late.zip";
    // The session ends (a lock) while the contents dialog is open.
    MessageBox::set_next_dialog_handler([&w](QDialog&) {
        w.panic_lock();
        return int(QDialog::Accepted);
    });
    MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
    MessageBox::set_next_text(QString(BACKUP_PASSWORD));
    MessageBox::set_next_text(QString(BACKUP_PASSWORD));
    w.backup().export_backup();
    EXPECT_FALSE(w.is_signed_in());
    // The path and passwords were queued, yet no archive may be written.
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(notice_text(w).endsWith(desktop::qtr("please_log_in_first"))) << notice_text(w).toStdString();
    expect_no_staging_left();
}

// Checks that a lock during a real settings file chooser stops the import from applying the chosen
// file.
TEST_F(BackupRestoreTest, ASignOutWhileASettingsFileIsChosenAppliesNothing)
{
    auto& w = signed_in_window();
    // The window is shown so a real modal file dialog can open over it.
    w.show();
    const fs::path file = root() / "settings.json";
    write_file(file, R"({"config": {"policy_max_file_size_mb": "77"}})");
    const std::string before = store::get_config("policy_max_file_size_mb");
    // Turning unattended mode off lets a real QFileDialog run instead of taking a queued path.
    MessageBox::set_unattended(false);
    bool chooser_seen = false;
    // A zero-delay timer fires once the modal dialog's event loop is running, when the chooser is
    // the active modal widget.
    QTimer::singleShot(0, [&] {
        auto* chooser = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        // A failed ASSERT here returns only from the lambda; chooser_seen then stays false and the
        // later check reports it.
        ASSERT_NE(chooser, nullptr);
        chooser_seen = true;
        // The session ends (a lock) while the chooser is open.
        w.panic_lock();
        chooser->selectFile(QString::fromStdString(file.string()));
        // Accepting through the QDialog base returns control to import_settings_dialog, which must
        // then see the ended session.
        static_cast<QDialog*>(chooser)->accept();
    });
    w.backup().import_settings_dialog();
    // Unattended mode is restored so the remaining prompts in the fixture use the queues again.
    MessageBox::set_unattended(true);
    EXPECT_TRUE(chooser_seen);
    EXPECT_FALSE(w.is_signed_in());
    EXPECT_EQ(store::get_config("policy_max_file_size_mb"), before);
    EXPECT_TRUE(notice_text(w).endsWith(desktop::qtr("please_log_in_first"))) << notice_text(w).toStdString();
}

// Moves a sealed backup to a fresh database and keyring with a different owner, and checks that
// settings secrets, signatures, audit keys and users all carry over.
TEST_F(BackupRestoreTest, SealedBackupRestoresOnAnotherMachineWithItsKeys)
{
    auto& w = signed_in_window();
    const fs::path vault_file = w.vault_root() / "plan.txt";
    {
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        write_file(vault_file, "SCV1 pretend container");
    }
    // The mail password must travel inside the archive but never appear in its bytes, which is
    // checked after export.
    store::set_config("mail_pass", "smtp secret");
    store::set_config("policy_max_file_size_mb", "77");
    // The audit report and its signature are read now so they can be compared byte for byte after
    // the restore on the other machine.
    w.backup().export_audit_report();
    const std::string report = read_file(data_dir() / "reports" / "audit_report.json");
    const std::string signature = read_file(data_dir() / "reports" / "audit_report.sig");
    ASSERT_FALSE(signature.empty());
    const fs::path archive = root() / "carried" / "tarnwick-backup.zip";
    fs::create_directories(archive.parent_path());
    export_to(w, archive);
    ASSERT_TRUE(core::is_encrypted_file(archive)) << notice_text(w).toStdString();
    EXPECT_EQ(read_file(archive).find("smtp secret"), std::string::npos);
    // The first window is torn down before the environment points at another database and keyring.
    m_window.reset();

    // Another machine: a data folder and a keyring of its own, and an owner of its own.
    const fs::path other = root() / "other";
    // Both scoped variables are restored when the test ends; the separate keyring means the
    // restored secrets can only come from the archive.
    const tests::ScopedEnv db("SECURE_DB_PATH", (other / "secure_terminal.db").string());
    const tests::ScopedEnv keyring("TARNWICK_FAKE_SECRET_DIR", (root() / "other-keyring").string());
    // Secrets cached from the first keyring are dropped so the fresh database uses the new
    // keyring.
    store::detail::forget_cached_secrets();
    store::init_database();
    store::create_user("newcomer", "Newcomer-Pass-1");
    store::set_owner_email("new@example.com");
    store::set_config("onboarding_seen", "1");
    auto& fresh = window();
    // The restore is authorised with the new machine's owner credentials, not the ones inside the
    // backup.
    fresh.begin_session(store::authenticate_user("newcomer", "Newcomer-Pass-1"));
    restore_from(fresh, archive, QString(BACKUP_PASSWORD), "new@example.com", "Newcomer-Pass-1");

    EXPECT_TRUE(status_text(fresh).contains(desktop::qtr("backup_restored")))
        << notice_text(fresh).toStdString();
    EXPECT_EQ(store::get_config("mail_pass"), "smtp secret");
    // The config signature verifies only if the signing secret arrived with the archive.
    EXPECT_TRUE(store::verify_config_signature().valid);
    EXPECT_EQ(read_file(other / "reports" / "audit_report.json"), report);
    // The HMAC of the report under the restored audit key must equal the old signature, which
    // shows the audit key was carried over.
    EXPECT_EQ(platform::hmac_hex(core::view(platform::audit_hmac_key()), report), signature);
    // The original owner from the backup can sign in on the new machine.
    EXPECT_NO_THROW(static_cast<void>(store::authenticate_user(OWNER, LOGIN_PASSWORD)));
    // The vault file lands at the same path relative to the new data folder.
    const fs::path moved = other / vault_file.lexically_relative(data_dir());
    EXPECT_EQ(head(fresh, moved), "SCV1");
    // The archive's key entry is consumed, not left behind as a file in the data folder.
    EXPECT_FALSE(fs::exists(other / "backup-secrets.json"));
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(other / "temp", ec)) {
        ADD_FAILURE() << "left in the temporary area: " << entry.path();
    }
    m_window.reset();
}

// Checks that mismatched repeat passwords stop the export, and that a wrong backup password stops
// the restore with the keys untouched.
TEST_F(BackupRestoreTest, AWrongBackupPasswordOrMismatchedRepeatChangesNothing)
{
    auto& w = signed_in_window();
    const fs::path archive = root() / "b.zip";
    MessageBox::set_next_dialog_handler([](QDialog&) { return int(QDialog::Accepted); });
    MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
    MessageBox::set_next_text(QString(BACKUP_PASSWORD));
    // The repeat differs from the first entry, so no archive is written.
    MessageBox::set_next_text(QString("Backup-Password-2"));
    w.backup().export_backup();
    EXPECT_FALSE(fs::exists(archive));
    EXPECT_TRUE(notice_text(w).endsWith(desktop::qtr("backup_passwords_differ")));

    export_to(w, archive);
    ASSERT_TRUE(fs::exists(archive));
    store::upsert_secure_note(OWNER, "after", w.notes().encrypt_small_secret(core::secure_from("newer")));
    // The signing secret is read now so the failed restore can be shown to leave it unchanged.
    const auto keys_before = store::read_backup_secrets();
    restore_from(w, archive, QString("Not-The-Password-1"));
    // Still signed in and still one note: nothing was replaced.
    EXPECT_TRUE(w.is_signed_in());
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 1u);
    EXPECT_TRUE(notice_text(w).endsWith(desktop::qtr("backup_password_wrong")))
        << notice_text(w).toStdString();
    EXPECT_EQ(store::read_backup_secrets().signing_secret, keys_before.signing_secret);
    expect_no_staging_left();
}

// Checks that the backup password prompt masks its input.
TEST_F(BackupRestoreTest, TheBackupPasswordIsAskedMasked)
{
    auto& w = signed_in_window();
    w.show();
    const fs::path archive = root() / "shown.zip";
    MessageBox::set_unattended(false);
    MessageBox::set_next_dialog_handler([](QDialog&) { return int(QDialog::Accepted); });
    MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
    std::optional<QLineEdit::EchoMode> echo;
    // The first text prompt after the contents dialog and path is the backup password, so the
    // timer sees that input dialog.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget());
        ASSERT_NE(dialog, nullptr);
        // The echo mode is recorded inside the lambda and checked after the export returns.
        echo = dialog->textEchoMode();
        dialog->setTextValue(BACKUP_PASSWORD);
        capture(*dialog, "backup_password_prompt.png");
        // The repeat is answered from the queue.
        MessageBox::set_next_text(QString(BACKUP_PASSWORD));
        dialog->accept();
    });
    w.backup().export_backup();
    MessageBox::set_unattended(true);
    EXPECT_EQ(echo, QLineEdit::Password);
    EXPECT_TRUE(core::is_encrypted_file(archive)) << notice_text(w).toStdString();
}

// A plain archive still restores its data, but any key file inside it must not replace the
// machine's keys.
TEST_F(BackupRestoreTest, APlainZipStillRestoresButItsKeysAreIgnored)
{
    auto& w = signed_in_window();
    const auto keys_before = store::read_backup_secrets();
    // An archive as earlier versions wrote it, with keys planted beside the data.
    const fs::path old = root() / "old";
    fs::create_directories(old);
    store::snapshot_database(old / "secure_terminal.db");
    write_file(old / "reports" / "earlier.txt", "from the old backup");
    // A key file in the plain archive's folder, carrying a signing secret different from the
    // machine's own.
    write_file(old / "backup-secrets.json", R"({"format": 1, "settings_signing_secret": "cGxhbnRlZA=="})");
    const fs::path archive = root() / "old.zip";
    static_cast<void>(platform::write_folder_archive(old, archive));

    restore_from(w, archive, std::nullopt);
    // Being signed out shows that the restore completed.
    EXPECT_FALSE(w.is_signed_in()) << notice_text(w).toStdString();
    EXPECT_EQ(read_file(data_dir() / "reports" / "earlier.txt"), "from the old backup");
    EXPECT_FALSE(fs::exists(data_dir() / "backup-secrets.json"));
    // Cached secrets are cleared so the next read reflects what is actually stored now.
    store::detail::forget_cached_secrets();
    // The signing secret equals the one read before the restore, and the config signature still
    // verifies with it.
    EXPECT_EQ(store::read_backup_secrets().signing_secret, keys_before.signing_secret);
    EXPECT_TRUE(store::verify_config_signature().valid);
}

// Restores a sealed backup from the first-run setup dialog on a new machine. The setup restore
// asks only for the archive and backup password.
TEST_F(BackupRestoreTest, TheSetupDialogRestoresOntoAFreshMachineWithoutACredentialPrompt)
{
    auto& w = signed_in_window();
    const fs::path vault_file = w.vault_root() / "minutes.txt";
    {
        const desktop::UnlockScope scope({w.container_root(), w.vault_root()});
        write_file(vault_file, "minutes of the meeting");
        // The file is encrypted with the vault password and the owner's session, so opening it
        // later needs the restored account key.
        ASSERT_TRUE(engine::encrypt_file(
            vault_file, VAULT_PASSWORD, store::authenticate_user(OWNER, LOGIN_PASSWORD)));
    }
    const fs::path archive = root() / "carried.zip";
    export_to(w, archive);
    ASSERT_TRUE(core::is_encrypted_file(archive)) << notice_text(w).toStdString();
    m_window.reset();

    // A new machine: an empty data folder, a keyring of its own, nobody to ask for credentials.
    const fs::path other = root() / "other";
    const tests::ScopedEnv db("SECURE_DB_PATH", (other / "secure_terminal.db").string());
    const tests::ScopedEnv keyring("TARNWICK_FAKE_SECRET_DIR", (root() / "other-keyring").string());
    store::detail::forget_cached_secrets();
    // Turning the skip off makes window() run the first-run setup dialog, which the handler below
    // drives.
    m_skip_first_run_setup = false;
    MessageBox::reset();
    MessageBox::set_unattended(true);
    MessageBox::set_recording(true);
    // The handler queues only a path and the backup password before clicking restore, so any
    // credential prompt would find no answer.
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        auto* restore = dialog.findChild<QPushButton*>("restore_backup_button");
        if (restore == nullptr) {
            ADD_FAILURE() << "no restore button";
            return int(QDialog::Rejected);
        }
        dialog.show();
        // The button is scrolled into view so the screenshot shows it.
        dialog.findChild<QScrollArea*>("setup_scroll_area")->ensureWidgetVisible(restore);
        capture(dialog, "setup_restore_button.png");
        MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
        MessageBox::set_next_text(QString(BACKUP_PASSWORD));
        restore->click();
        // The dialog's result after the click is returned as the handler's result.
        return dialog.result();
    });
    auto& fresh = window();

    ASSERT_FALSE(fresh.startup_cancelled());
    // No recorded prompt may ask for the owner email.
    for (const auto& record : MessageBox::records()) {
        EXPECT_NE(record.text, desktop::qtr("owner_email")) << "no credential prompt";
    }
    // The owner email comes from the restored database.
    EXPECT_EQ(fresh.owner_email(), OWNER_EMAIL);
    EXPECT_FALSE(fresh.is_signed_in());
    // The window is left signed out, with its sign-in button visible.
    EXPECT_TRUE(fresh.findChild<QPushButton*>("sign_in")->isVisibleTo(&fresh));
    EXPECT_TRUE(store::verify_config_signature().valid);

    // Signing in as the restored owner yields the account key that the vault file needs.
    store::UserSession session = store::authenticate_user(OWNER, LOGIN_PASSWORD);
    const fs::path moved = other / vault_file.lexically_relative(data_dir());
    const fs::path opened = root() / "opened.txt";
    {
        const desktop::UnlockScope scope({fresh.container_root(), fresh.vault_root()});
        // Decryption takes both the vault password and the restored account key, so it proves the
        // key moved with the backup.
        static_cast<void>(
            engine::decrypt_stream_to_path(moved, VAULT_PASSWORD, opened, core::view(session.account_key)));
    }
    EXPECT_EQ(read_file(opened), "minutes of the meeting");
    fresh.begin_session(std::move(session));
    EXPECT_TRUE(fresh.is_signed_in());
    m_window.reset();
}

// Checks that a settings import applies plain values but skips secrets and the stored signature,
// and that export leaves secrets out.
TEST_F(BackupRestoreTest, SettingsImportSkipsSecretsAndKeepsTheSignatureValid)
{
    auto& w = signed_in_window();
    store::set_config("offline_totp_secret", "JBFHX9CSUMMI2IFV");
    const fs::path file = root() / "settings.json";
    // The file tries to overwrite a secret and to set the signature entry directly; both must be
    // ignored.
    write_file(file,
               R"({"config": {"policy_max_file_size_mb": "77", "offline_totp_secret": "AAAAAAAA",)"
               R"( "__critical_config_sig": "forged"}})");
    MessageBox::set_next_paths(QStringList{QString::fromStdString(file.string())});
    w.backup().import_settings_dialog();
    EXPECT_EQ(status_text(w), desktop::qtr("settings_imported"));
    EXPECT_EQ(store::get_config("policy_max_file_size_mb"), "77");
    // The secret keeps its earlier value.
    EXPECT_EQ(store::get_config("offline_totp_secret"), "JBFHX9CSUMMI2IFV");
    // The signature stays valid, so it was recomputed after the import and the forged entry had no
    // effect.
    EXPECT_TRUE(store::verify_config_signature().valid);

    // The export leaves secrets out and round-trips the rest.
    const fs::path exported = root() / "out.json";
    MessageBox::set_next_paths(QStringList{QString::fromStdString(exported.string())});
    w.backup().export_settings_dialog();
    const std::string text = read_file(exported);
    // Exported entries use the form "key": "value", so the policy value appears verbatim.
    EXPECT_NE(text.find("\"policy_max_file_size_mb\": \"77\""), std::string::npos);
    // Neither the secret's key nor its value appears in the export.
    EXPECT_EQ(text.find("offline_totp_secret"), std::string::npos);
    EXPECT_EQ(text.find("JBFHX9CSUMMI2IFV"), std::string::npos);
}

// Checks that the compliance and audit reports are written under the reports folder.
TEST_F(BackupRestoreTest, ReportsAreWrittenIntoTheReportsFolder)
{
    auto& w = signed_in_window();
    // Running the export twice checks that an existing report does not stop a second run.
    w.backup().export_compliance_report();
    w.backup().export_compliance_report();
    EXPECT_TRUE(fs::exists(data_dir() / "reports" / "compliance_report.html"));
    EXPECT_TRUE(fs::exists(data_dir() / "reports" / "metadata_snapshot.json"));
    EXPECT_EQ(status_text(w), desktop::qtr("compliance_exported"));
    w.backup().export_audit_report();
    EXPECT_TRUE(fs::exists(data_dir() / "reports" / "audit_report.sig"));
    // The notice names the audit report's full path.
    EXPECT_TRUE(notice_text(w).contains(
        QString::fromStdString((data_dir() / "reports" / "audit_report.json").string())))
        << notice_text(w).toStdString();
}

// Checks how tracked files outside the data folder are offered, archived, named before overwrite
// and put back.
TEST_F(BackupRestoreTest, TrackedVaultFilesGoIntoTheBackupAndBackToTheirPlaces)
{
    auto& w = signed_in_window();
    const fs::path outside = root() / "elsewhere";
    const fs::path kept = outside / "letter.txt";
    const fs::path gone = outside / "deep" / "photo.png";
    write_file(kept, "SCV1 the letter as backed up");
    write_file(gone, "SCV1 the photo");
    store::upsert_tracked_file(kept.string());
    store::upsert_tracked_file(gone.string());
    // A tracked path with no file behind it is counted as missing and is not offered.
    store::upsert_tracked_file((outside / "vanished.txt").string());
    // Only the two existing files add to the size shown in the offer text.
    const std::uintmax_t total = fs::file_size(kept) + fs::file_size(gone);

    // The dialog says what the backup holds and offers the two files that exist, ticked.
    QString offer;
    QString missing;
    bool ticked = false;
    // The handler reads the offer text, the check box state and the missing label, then accepts.
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        offer = dialog.findChild<QCheckBox*>("backup_include_files_check_box")->text();
        ticked = dialog.findChild<QCheckBox*>("backup_include_files_check_box")->isChecked();
        missing = dialog.findChild<QLabel*>("backup_missing_label")->text();
        dialog.show();
        capture(dialog, "backup_contents_dialog.png");
        return int(QDialog::Accepted);
    });
    const fs::path archive = root() / "with-files.zip";
    MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
    MessageBox::set_next_text(QString(BACKUP_PASSWORD));
    MessageBox::set_next_text(QString(BACKUP_PASSWORD));
    w.backup().export_backup();
    ASSERT_TRUE(core::is_encrypted_file(archive)) << notice_text(w).toStdString();
    EXPECT_TRUE(ticked);
    EXPECT_EQ(offer.toStdString(),
              desktop::tr_format("backup_include_files",
                                 {{"count", 2}, {"size", desktop::format_size(static_cast<double>(total))}}));
    EXPECT_EQ(missing.toStdString(), desktop::tr_format("backup_files_missing", {{"count", 1}}));
    const auto names = entries_of(archive, root() / "look");
    std::size_t carried = 0;
    for (const auto& name : names) {
        // Tracked files are stored under the vault-files/ prefix; there are two, one per existing
        // file.
        carried += name.starts_with("vault-files/") ? 1 : 0;
    }
    EXPECT_EQ(carried, 2u);

    // Without the files, the backup holds none of them.
    const fs::path bare = root() / "bare.zip";
    // With the box unticked, no vault-files/ entry may appear.
    export_to(w, bare, /*include_files=*/false);
    for (const auto& name : entries_of(bare, root() / "look-bare")) {
        EXPECT_FALSE(name.starts_with("vault-files/")) << name;
    }

    // One file changed, one deleted: the restore names what it overwrites, then puts both back.
    write_file(kept, "SCV1 changed since");
    fs::remove(gone);
    fs::remove(gone.parent_path());
    MessageBox::set_recording(true);
    restore_from(w, archive);
    EXPECT_TRUE(status_text(w).contains(desktop::qtr("backup_restored"))) << notice_text(w).toStdString();
    EXPECT_EQ(read_file(kept), "SCV1 the letter as backed up");
    EXPECT_EQ(read_file(gone), "SCV1 the photo");
    // The vault-files staging folder must not remain in the data folder.
    EXPECT_FALSE(fs::exists(data_dir() / "vault-files"));
    for (const auto& entry : fs::recursive_directory_iterator(outside)) {
        // No ".restore-old" copy made during the swap may be left beside the restored files.
        EXPECT_FALSE(entry.path().string().ends_with(".restore-old")) << entry.path();
    }
    QString question;
    // The last question titled with the restore title is the confirmation listing what will be
    // overwritten.
    for (const auto& record : MessageBox::records()) {
        if (record.kind == "question" && record.title == desktop::qtr("restore_backup")) {
            question = record.text;
        }
    }
    EXPECT_TRUE(question.contains(QString::fromStdString(kept.string()))) << question.toStdString();
    // A file that no longer exists is not listed, since nothing is overwritten there.
    EXPECT_FALSE(question.contains(QString::fromStdString(gone.string()))) << "not there, not overwritten";
    expect_no_staging_left();
}

// Checks the restore's prompt sequence and that answering Cancel to the confirmation changes
// nothing.
TEST_F(BackupRestoreTest, RestoreAsksForTheLoginPasswordAndChangesNothingUnlessConfirmed)
{
    auto& w = signed_in_window();
    const fs::path archive = root() / "b.zip";
    export_to(w, archive);
    ASSERT_TRUE(fs::exists(archive));
    store::upsert_secure_note(OWNER, "after", w.notes().encrypt_small_secret(core::secure_from("newer")));

    // Only the restore's own prompts are recorded.
    MessageBox::reset();
    MessageBox::set_unattended(true);
    MessageBox::set_recording(true);
    MessageBox::set_next_paths(QStringList{QString::fromStdString(archive.string())});
    MessageBox::set_next_text(QString(OWNER_EMAIL));
    MessageBox::set_next_text(QString(LOGIN_PASSWORD));
    MessageBox::set_next_text(QString(BACKUP_PASSWORD));
    // Cancel at the confirmation must abort after every input has been gathered.
    MessageBox::set_next_answer(MessageBox::Button::Cancel);
    w.backup().import_backup();
    EXPECT_TRUE(w.is_signed_in());
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 1u);
    std::vector<QString> asked;
    for (const auto& record : MessageBox::records()) {
        if (record.kind == "text" || record.kind == "question") {
            // Only the first line of each prompt is compared, since the confirmation text goes on
            // to list paths.
            asked.push_back(record.kind + ": " + record.text.section('\n', 0, 0));
        }
    }
    // The expected order is email, login password, backup password, then the confirmation
    // question.
    const std::vector<QString> expected = {
        "text: " + desktop::qtr("owner_email"),
        "text: " + desktop::qtr("login_password"),
        "text: " + desktop::qtr("backup_password_open"),
        "question: " + desktop::qtr("restore_replaces").section('\n', 0, 0),
    };
    EXPECT_EQ(asked, expected);
    expect_no_staging_left();
}

// Checks that after a restore, logging and the audit store write into the restored files rather
// than into replaced ones.
TEST_F(BackupRestoreTest, AfterARestoreTheLogAndTheStoreContinueInTheRestoredFiles)
{
    auto& w = signed_in_window();
    platform::log_event("before_backup");
    const fs::path archive = root() / "b.zip";
    export_to(w, archive);
    restore_from(w, archive);
    ASSERT_TRUE(status_text(w).contains(desktop::qtr("backup_restored"))) << notice_text(w).toStdString();

    // No handle of the process still points at a file the restore replaced.
    std::error_code ec;
    // On Linux each /proc/self/fd entry is a symlink to an open file. The kernel adds " (deleted)"
    // to the target once that file has been unlinked.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        // Only handles under the data folder matter; a failed readlink sets ec and that entry is
        // skipped.
        if (!ec && target.starts_with(data_dir().string())) {
            EXPECT_FALSE(target.ends_with("(deleted)")) << target;
        }
    }
    // What the Log Viewer reads keeps growing, and the audit trail takes new rows.
    platform::log_event("after_restore_probe");
    // The last of the five lines read must be the probe just logged.
    const auto lines = platform::tail_logs(5);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("after_restore_probe"), std::string::npos) << lines.back();
    store::log_audit(OWNER, "after_restore_probe", "", "success", "");
    // The audit entry must reach the file that get_log_path now names.
    EXPECT_NE(read_file(platform::get_log_path()).find("after_restore_probe"), std::string::npos);
}

// Checks that a plain archive's manifest cannot direct a tracked file to a path outside the data
// folder.
TEST_F(BackupRestoreTest, APlainArchiveCannotPlaceFilesOutsideTheDataFolder)
{
    auto& w = signed_in_window();
    const fs::path planted = root() / "planted" / "evil.txt";
    const fs::path old = root() / "old";
    fs::create_directories(old);
    store::snapshot_database(old / "secure_terminal.db");
    write_file(old / "vault-files" / "0" / "evil.txt", "planted");
    // The manifest maps a vault-files entry to a path outside the data folder.
    write_file(
        old / "backup-manifest.json",
        R"({"format": 1, "data_dir": "/nowhere", "tracked_files": [{"entry": "vault-files/0/evil.txt", "path": ")" +
            planted.string() + R"("}]})");
    const fs::path archive = root() / "plain.zip";
    static_cast<void>(platform::write_folder_archive(old, archive));

    restore_from(w, archive, std::nullopt);
    EXPECT_FALSE(w.is_signed_in()) << notice_text(w).toStdString();
    // Nothing is written at the planted path, and no vault-files staging folder is left in the
    // data folder.
    EXPECT_FALSE(fs::exists(planted));
    EXPECT_FALSE(fs::exists(data_dir() / "vault-files"));
}

} // namespace
