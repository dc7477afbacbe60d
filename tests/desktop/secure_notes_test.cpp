/*
 * Tests the secure-notes and password-vault dialogs of a signed-in window, the secret clipboard
 * helper and the masked text editor. The controller opens its dialogs modally, so each test queues
 * the user's part first: text answers through MessageBox::set_next_text and a dialog handler
 * through set_next_dialog_handler, then calls the controller method that consumes them. The
 * fixture's static helpers wrap the common handlers: reading a list's text, saving a screenshot
 * and pressing a named button. Results are checked in the dialog's text and in the store rows,
 * whose values must be ciphertext.
 */
#include "core/random.h"
#include "desktop/notes/masked_text_edit.h"
#include "desktop/notes/notes_controller.h"
#include "desktop/notes/secret_clipboard.h"
#include "desktop/notes/secret_list_dialog.h"
#include "desktop/rules/ui_notes.h"
#include "desktop/text/qt_text.h"
#include "store/security_records.h"
#include "tests/desktop/vault_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

namespace {

using desktop::MessageBox;
using desktop::SecretListDialog;

// Builds on VaultWindowTest, which provides signed_in_window, OWNER and notice_text. Each helper
// only queues a handler, so it must be called before the notes() method that opens the dialog it
// is meant for.
class SecureNotesTest : public tests::VaultWindowTest
{
protected:
    /// Queues a handler that records what the dialog lists, with every value revealed through
    /// its Reveal button (or, with `reveal` false, as first shown), and closes it.
    static void read_list_into(QString& out, bool reveal = true)
    {
        // The handler holds `out` by reference, so the string must outlive the next dialog call;
        // every caller passes a local of the same test.
        MessageBox::set_next_dialog_handler([&out, reveal](QDialog& dialog) {
            // A reference dynamic_cast throws std::bad_cast if the next dialog is not a
            // SecretListDialog, so a wrong dialog fails loudly instead of being read as a list.
            auto& list = dynamic_cast<SecretListDialog&>(dialog);
            if (reveal) {
                auto* rows = dialog.findChild<QListWidget*>();
                // The button name comes from the dialog's object name: "secure_notes_dialog" gives
                // "secure_notes" + "_reveal_button". replace works on the copy objectName()
                // returns, so the dialog keeps its name.
                auto* button = dialog.findChild<QPushButton*>(dialog.objectName().replace("_dialog", "") +
                                                              "_reveal_button");
                // Each row is made current in turn and Reveal is clicked only while it is enabled,
                // so a row whose button is disabled keeps its first text.
                for (int row = 0; row < rows->count(); ++row) {
                    rows->setCurrentRow(row);
                    if (button->isEnabled()) {
                        button->click();
                    }
                }
            }
            // Read after the loop, so with `reveal` true the string holds the revealed values.
            out = list.list_text();
            dialog.reject();
            return int(QDialog::Rejected);
        });
    }

    /// Queues a handler that writes a screenshot of the dialog as shown and closes it.
    static void capture_next(const std::string& file_name)
    {
        // file_name is captured by value because the handler runs later, when the controller opens
        // its dialog.
        MessageBox::set_next_dialog_handler([file_name](QDialog& dialog) {
            // Shown before the grab so the picture has the laid-out dialog.
            dialog.show();
            capture(dialog, file_name);
            dialog.reject();
            return int(QDialog::Rejected);
        });
    }

    /// Queues a handler that presses `button` (after the answers queued for its prompts).
    static void press(const QString& button)
    {
        // Returns whatever result the click left on the dialog, so the controller sees the same
        // outcome as a real press.
        MessageBox::set_next_dialog_handler([button](QDialog& dialog) {
            dialog.findChild<QPushButton*>(button)->click();
            return dialog.result();
        });
    }
};

// The title "  Bank  " is stored trimmed as "Bank", and "Door" is added with empty content. The
// list is read twice: masked first, then with every value revealed.
TEST_F(SecureNotesTest, NotesAreAddedReplacedListedAndDeleted)
{
    auto& w = signed_in_window();
    MessageBox::set_next_text("  Bank  ");
    MessageBox::set_next_text("PIN 1234\nsecond line");
    press("secure_notes_add_button");
    MessageBox::set_next_text("Door");
    MessageBox::set_next_text("");
    press("secure_notes_add_button");
    QString masked;
    read_list_into(masked, /*reveal=*/false);
    w.notes().manage_secure_notes();
    QString listed;
    read_list_into(listed);
    w.notes().manage_secure_notes();
    // Until revealed, every value shows the same mask, whatever its length.
    EXPECT_FALSE(masked.contains("PIN")) << masked.toStdString();
    // Exactly two masks, one per note, although one value has two lines and the other is empty.
    EXPECT_EQ(masked.count(desktop::to_qstring(desktop::MASKED_SECRET)), 2) << masked.toStdString();

    // Newest first: rows[0] is "Door", added last, and rows[1] is "Bank", matching the order the
    // list text shows.
    const store::Rows rows = store::list_secure_notes(OWNER);
    ASSERT_EQ(rows.size(), 2u);
    // The store keeps only ciphertext.
    EXPECT_EQ(rows[1].text("title"), "Bank");
    EXPECT_EQ(rows[1].text("encrypted_value").find("PIN"), std::string::npos);
    EXPECT_TRUE(
        listed.startsWith(QString::fromStdString(std::to_string(rows[0].integer("id")) + " | Door | ")));
    // Entries are separated by a blank line and start "id | title | "; the revealed value follows,
    // so Bank's two-line content ends the text.
    EXPECT_TRUE(listed.contains("\n\n" + QString::number(rows[1].integer("id")) + " | Bank | "));
    EXPECT_TRUE(listed.endsWith("\nPIN 1234\nsecond line"));
    capture_next("secure_notes_dialog.png");
    w.notes().manage_secure_notes();

    // The same title replaces the content and moves the note to the top; then it is deleted.
    MessageBox::set_next_text("Bank");
    MessageBox::set_next_text("PIN 9999");
    press("secure_notes_add_button");
    read_list_into(listed);
    w.notes().manage_secure_notes();
    EXPECT_EQ(store::list_secure_notes(OWNER).size(), 2u);
    // The second line of the text is the value right after the top entry's header, so "PIN 9999"
    // there shows Bank moved to the top with its new content.
    EXPECT_TRUE(listed.section('\n', 1, 1) == "PIN 9999") << listed.toStdString();

    // The delete prompt takes "id | title" as the list shows it; the id read before the
    // replacement still names the Bank row, so replacing kept that row.
    MessageBox::set_next_text(QString::number(rows[1].integer("id")) + " | Bank");
    press("secure_notes_delete_button");
    read_list_into(listed);
    w.notes().manage_secure_notes();
    ASSERT_EQ(store::list_secure_notes(OWNER).size(), 1u);
    EXPECT_FALSE(listed.contains("PIN"));
}

// Four notes: two sealed with the session's key, one sealed with an unrelated random key and one
// whose stored value is not base64. Both bad ones show as "[unavailable]" while both good ones
// still show their values.
TEST_F(SecureNotesTest, AValueUnderAnotherKeyIsUnavailableWhileItsNeighboursShow)
{
    auto& w = signed_in_window();
    const core::SecureBytes other = core::random_secret(core::KEY_LEN);
    store::upsert_secure_note(
        OWNER, "first", w.notes().encrypt_small_secret(core::secure_from("visible one")));
    store::upsert_secure_note(OWNER, "foreign", desktop::seal_small_secret(core::view(other), "hidden"));
    store::upsert_secure_note(OWNER, "damaged", "not*base64");
    store::upsert_secure_note(
        OWNER, "last", w.notes().encrypt_small_secret(core::secure_from("visible two")));
    QString listed;
    read_list_into(listed);
    w.notes().manage_secure_notes();
    EXPECT_TRUE(listed.contains("visible one"));
    EXPECT_TRUE(listed.contains("visible two"));
    EXPECT_FALSE(listed.contains("hidden"));
    EXPECT_EQ(listed.count("[unavailable]"), 2);
}

// Items are unique per type and label: " mail " is trimmed to "mail", so the third add replaces
// the first password, while the token with the same label stays a separate row.
TEST_F(SecureNotesTest, PasswordItemsAreUniquePerTypeAndLabel)
{
    auto& w = signed_in_window();
    // Queues type, label and secret in the order the add button prompts for them, then the click.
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
    w.notes().manage_password_vault();

    const store::Rows rows = store::list_secure_items(OWNER);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(listed.contains(" | password | mail | "));
    EXPECT_TRUE(listed.contains(" | token | mail | "));
    EXPECT_TRUE(listed.contains("second-pass"));
    EXPECT_TRUE(listed.contains("tok_-123"));
    EXPECT_FALSE(listed.contains("first-pass"));

    capture_next("password_vault_dialog.png");
    w.notes().manage_password_vault();
}

// Signed out, the notes dialog is not opened (no MessageBox record), the notice names the feature,
// and encrypt_small_secret throws core::Error.
TEST_F(SecureNotesTest, SignedOutTheDialogsRefuseAndTheCodecAsksForSignIn)
{
    auto& w = window();
    w.notes().manage_secure_notes();
    EXPECT_EQ(notice_text(w), "Secure Notes: " + desktop::qtr("please_log_in_first"));
    EXPECT_TRUE(MessageBox::records().empty());
    EXPECT_THROW(static_cast<void>(w.notes().encrypt_small_secret(core::secure_from("x"))), core::Error);
}

// panic_lock runs inside the handler, while the vault dialog is open: afterwards the dialog must
// be hidden and its list text empty, so no revealed value outlives the lock.
TEST_F(SecureNotesTest, ALockClosesTheOpenDialogAndEmptiesIt)
{
    auto& w = signed_in_window();
    store::upsert_secure_item(
        OWNER, "password", "bank", w.notes().encrypt_small_secret(core::secure_from("s3cret")));
    QString before;
    QString after;
    bool visible_after = true;
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        dialog.show();
        // Reveals row 0 directly so the text before the lock holds the secret to compare with.
        dynamic_cast<SecretListDialog&>(dialog).set_revealed(0, true);
        before = dynamic_cast<SecretListDialog&>(dialog).list_text();
        w.panic_lock();
        visible_after = dialog.isVisible();
        after = dynamic_cast<SecretListDialog&>(dialog).list_text();
        return dialog.result();
    });
    w.notes().manage_password_vault();
    EXPECT_TRUE(before.contains("s3cret"));
    EXPECT_FALSE(visible_after);
    EXPECT_TRUE(after.isEmpty());
    EXPECT_FALSE(w.is_signed_in());
}

// With recording on, every prompt is logged; only prompts of kind "secret" are kept, and they must
// be exactly the secret and the note content, so type, label and title are asked as plain text.
TEST_F(SecureNotesTest, SecretsAreTypedMaskedAndEachDialogNamesWhatItDeletes)
{
    auto& w = signed_in_window();
    MessageBox::set_recording(true);
    MessageBox::set_next_text("password");
    MessageBox::set_next_text("bank");
    MessageBox::set_next_text("hunter2");
    press("password_vault_add_button");
    w.notes().manage_password_vault();
    MessageBox::set_next_text("Door");
    MessageBox::set_next_text("4711");
    press("secure_notes_add_button");
    w.notes().manage_secure_notes();
    QStringList secret_prompts;
    for (const auto& record : MessageBox::records()) {
        if (record.kind == "secret") {
            secret_prompts << record.text;
        }
    }
    EXPECT_EQ(secret_prompts, (QStringList{"Secret:", "Content:"}));

    // Pairs each dialog's object-name prefix with the translation key its delete button must show.
    const std::vector<std::pair<std::string, std::string>> dialogs = {{"password_vault", "delete_item"},
                                                                      {"secure_notes", "delete_note"}};
    for (const auto& [name, key] : dialogs) {
        QString caption;
        // Only reads the caption and returns Rejected, so nothing is deleted.
        MessageBox::set_next_dialog_handler([&caption, name](QDialog& dialog) {
            caption = dialog.findChild<QPushButton*>(QString::fromStdString(name + "_delete_button"))->text();
            return int(QDialog::Rejected);
        });
        name == "secure_notes" ? w.notes().manage_secure_notes() : w.notes().manage_password_vault();
        EXPECT_EQ(caption, desktop::qtr(key));
    }
    // Checks two French strings, then switches back to "en" so later text comparisons see English.
    desktop::set_current_language("fr");
    EXPECT_EQ(desktop::qtr("delete_note"), "Supprimer la note");
    EXPECT_EQ(desktop::qtr("delete_recipient"), "Supprimer le destinataire");
    desktop::set_current_language("en");
}

TEST_F(SecureNotesTest, CopyMarksTheSecretAndClearsOnlyItsOwnCopy)
{
    auto& w = signed_in_window();
    store::upsert_secure_item(
        OWNER, "password", "bank", w.notes().encrypt_small_secret(core::secure_from("s3cret")));
    // Cleared first so the text read back can only come from the copy button.
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->clear();
    QString copied;
    QByteArray hint;
    QString note;
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        dialog.findChild<QPushButton*>("password_vault_copy_button")->click();
        copied = clipboard->text();
        // Besides the text, the copy carries an extra MIME format named by
        // PASSWORD_MANAGER_HINT_FORMAT whose data is "secret".
        hint = clipboard->mimeData()->data(
            QString::fromStdString(std::string(desktop::PASSWORD_MANAGER_HINT_FORMAT)));
        note = dialog.findChild<QLabel*>("password_vault_copied_label")->text();
        return int(QDialog::Rejected);
    });
    w.notes().manage_password_vault();
    EXPECT_EQ(copied, "s3cret");
    EXPECT_EQ(hint, "secret");
    EXPECT_EQ(note, desktop::qtr("secret_copied"));

    // Cleared when the time is up...
    desktop::copy_secret_to_clipboard(core::secure_from("first"), 50);
    EXPECT_TRUE(tests::wait_until([&] { return clipboard->text().isEmpty(); }, 3000));
    // ...but never what the owner copied after it.
    desktop::copy_secret_to_clipboard(core::secure_from("second"), 50);
    // The owner writes over the copy before its 50 ms run out; after 200 ms the owner's text must
    // still be there, so the clear removes only the secret it placed.
    clipboard->setText("owner's own text");
    QTest::qWait(200);
    EXPECT_EQ(clipboard->text(), "owner's own text");
}

// secret_text keeps what was typed, including the line break from Return, while toPlainText shows
// only masked() of it.
TEST(MaskedTextEditTest, ShowsBulletsWhileKeepingWhatWasTyped)
{
    desktop::MaskedTextEdit edit;
    edit.show();
    QTest::keyClicks(&edit, "pa");
    QTest::keyClick(&edit, Qt::Key_Return);
    QTest::keyClicks(&edit, "ss");
    EXPECT_EQ(edit.secret_text(), "pa\nss");
    EXPECT_EQ(edit.toPlainText(), desktop::MaskedTextEdit::masked("pa\nss"));
    EXPECT_FALSE(edit.toPlainText().contains('p'));

    // An edit in the middle, a bullet typed among bullets and a deletion land where the cursor is.
    QTest::keyClick(&edit, Qt::Key_Home, Qt::ControlModifier);
    QTest::keyClick(&edit, Qt::Key_Right);
    // Typed (or pasted) at the cursor like any other character.
    edit.insertPlainText(QString(QChar(0x2022)));
    EXPECT_EQ(edit.secret_text(), QString("p") + QChar(0x2022) + "a\nss");
    // Backspace removes that bullet and "X" goes in its place, giving "pXa\nss"; Ctrl+End and
    // Backspace then drop the last "s", giving "pXa\ns".
    QTest::keyClick(&edit, Qt::Key_Backspace);
    QTest::keyClicks(&edit, "X");
    QTest::keyClick(&edit, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(&edit, Qt::Key_Backspace);
    EXPECT_EQ(edit.secret_text(), "pXa\ns") << edit.secret_text().toStdString();

    // Copying a masked selection gives nothing away; revealed, the text is shown and editable.
    edit.selectAll();
    // Copying while masked must not put the real text on the clipboard.
    edit.copy();
    EXPECT_FALSE(QApplication::clipboard()->text().contains("ss"));
    // Revealed, the real text is shown and "!" typed at the end joins the secret; masking again
    // keeps "pXa\ns!".
    edit.set_revealed(true);
    EXPECT_EQ(edit.toPlainText(), "pXa\ns");
    QTest::keyClick(&edit, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClicks(&edit, "!");
    edit.set_revealed(false);
    EXPECT_EQ(edit.secret_text(), "pXa\ns!");
    EXPECT_EQ(edit.toPlainText(), desktop::MaskedTextEdit::masked("pXa\ns!"));
    // wipe clears the kept secret.
    edit.wipe();
    EXPECT_TRUE(edit.secret_text().isEmpty());
}

} // namespace
