#include "core/random.h"
#include "desktop/dialogs/secret_list_dialog.h"
#include "desktop/qt_text.h"
#include "desktop/ui_notes.h"
#include "store/security_records.h"
#include "tests/desktop/vault_test_support.h"

#include <gtest/gtest.h>

#include <QPushButton>

namespace {

using desktop::MessageBox;
using desktop::SecretListDialog;

class SecureNotesTest : public tests::VaultWindowTest
{
protected:
    /// Queues a handler that records what the dialog lists and closes it.
    static void read_list_into(QString& out)
    {
        MessageBox::set_next_dialog_handler([&out](QDialog& dialog) {
            out = dynamic_cast<SecretListDialog&>(dialog).list_text();
            dialog.reject();
            return int(QDialog::Rejected);
        });
    }

    /// Queues a handler that writes a screenshot of the dialog as shown and closes it.
    static void capture_next(const std::string& file_name)
    {
        MessageBox::set_next_dialog_handler([file_name](QDialog& dialog) {
            dialog.show();
            capture(dialog, file_name);
            dialog.reject();
            return int(QDialog::Rejected);
        });
    }

    /// Queues a handler that presses `button` (after the answers queued for its prompts).
    static void press(const QString& button)
    {
        MessageBox::set_next_dialog_handler([button](QDialog& dialog) {
            dialog.findChild<QPushButton*>(button)->click();
            return dialog.result();
        });
    }
};

TEST_F(SecureNotesTest, NotesAreAddedReplacedListedAndDeleted)
{
    auto& w = signed_in_window();
    MessageBox::set_next_text("  Bank  ");
    MessageBox::set_next_text("PIN 1234\nsecond line");
    press("secure_notes_add_button");
    MessageBox::set_next_text("Door");
    MessageBox::set_next_text("");
    press("secure_notes_add_button");
    QString listed;
    read_list_into(listed);
    w.manage_secure_notes();

    const store::Rows rows = store::list_secure_notes(OWNER);
    ASSERT_EQ(rows.size(), 2u);
    // The store keeps only ciphertext.
    EXPECT_EQ(rows[1].text("title"), "Bank");
    EXPECT_EQ(rows[1].text("encrypted_value").find("PIN"), std::string::npos);
    EXPECT_TRUE(
        listed.startsWith(QString::fromStdString(std::to_string(rows[0].integer("id")) + " | Door | ")));
    EXPECT_TRUE(listed.contains("\n\n" + QString::number(rows[1].integer("id")) + " | Bank | "));
    EXPECT_TRUE(listed.endsWith("\nPIN 1234\nsecond line"));
    capture_next("secure_notes_dialog.png");
    w.manage_secure_notes();

    // The same title replaces the content and moves the note to the top; then it is deleted.
    MessageBox::set_next_text("Bank");
    MessageBox::set_next_text("PIN 9999");
    press("secure_notes_add_button");
    read_list_into(listed);
    w.manage_secure_notes();
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 2u);
    EXPECT_TRUE(listed.section('\n', 1, 1) == "PIN 9999") << listed.toStdString();

    MessageBox::set_next_text(QString::number(rows[1].integer("id")) + " | Bank");
    press("secure_notes_delete_button");
    read_list_into(listed);
    w.manage_secure_notes();
    ASSERT_EQ(store::list_secure_notes(OWNER).size(), 1u);
    EXPECT_FALSE(listed.contains("PIN"));
}

TEST_F(SecureNotesTest, AValueUnderAnotherKeyIsUnavailableWhileItsNeighboursShow)
{
    auto& w = signed_in_window();
    const core::SecureBytes other = core::random_secret(core::KEY_LEN);
    store::upsert_secure_note(OWNER, "first", w._encrypt_small_secret(core::secure_from("visible one")));
    store::upsert_secure_note(OWNER, "foreign", desktop::seal_small_secret(core::view(other), "hidden"));
    store::upsert_secure_note(OWNER, "damaged", "not*base64");
    store::upsert_secure_note(OWNER, "last", w._encrypt_small_secret(core::secure_from("visible two")));
    QString listed;
    read_list_into(listed);
    w.manage_secure_notes();
    EXPECT_TRUE(listed.contains("visible one"));
    EXPECT_TRUE(listed.contains("visible two"));
    EXPECT_FALSE(listed.contains("hidden"));
    EXPECT_EQ(listed.count("[unavailable]"), 2);
}

TEST_F(SecureNotesTest, PasswordItemsAreUniquePerTypeAndLabel)
{
    auto& w = signed_in_window();
    const auto add = [](const QString& type, const QString& label, const QString& secret) {
        MessageBox::set_next_text(type);
        MessageBox::set_next_text(label);
        MessageBox::set_next_text(secret);
        press("password_vault_add_button");
    };
    add("password", "mail", "first-pass");
    add("token", "mail", "tok_-123");
    add("password", " mail ", "second-pass");
    QString listed;
    read_list_into(listed);
    w.manage_password_vault();

    const store::Rows rows = store::list_secure_items(OWNER);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(listed.contains(" | password | mail | "));
    EXPECT_TRUE(listed.contains(" | token | mail | "));
    EXPECT_TRUE(listed.contains("second-pass"));
    EXPECT_TRUE(listed.contains("tok_-123"));
    EXPECT_FALSE(listed.contains("first-pass"));

    capture_next("password_vault_dialog.png");
    w.manage_password_vault();
}

TEST_F(SecureNotesTest, SignedOutTheDialogsRefuseAndTheCodecAsksForSignIn)
{
    auto& w = window();
    w.manage_secure_notes();
    EXPECT_EQ(notice_text(w), "Secure Notes: " + desktop::qtr("please_log_in_first"));
    EXPECT_TRUE(MessageBox::records().empty());
    EXPECT_THROW(static_cast<void>(w._encrypt_small_secret(core::secure_from("x"))), core::Error);
}

TEST_F(SecureNotesTest, ALockClosesTheOpenDialogAndEmptiesIt)
{
    auto& w = signed_in_window();
    store::upsert_secure_item(
        OWNER, "password", "bank", w._encrypt_small_secret(core::secure_from("s3cret")));
    QString before;
    QString after;
    bool visible_after = true;
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        dialog.show();
        before = dynamic_cast<SecretListDialog&>(dialog).list_text();
        w.panic_lock();
        visible_after = dialog.isVisible();
        after = dynamic_cast<SecretListDialog&>(dialog).list_text();
        return dialog.result();
    });
    w.manage_password_vault();
    EXPECT_TRUE(before.contains("s3cret"));
    EXPECT_FALSE(visible_after);
    EXPECT_TRUE(after.isEmpty());
    EXPECT_FALSE(w.is_signed_in());
}

} // namespace
