/*
 * Drives the main window's share controller end to end: building a password-protected .svshare
 * package with its JSON metadata and README from a selected vault file, opening packages in the
 * viewer, revoking and restoring them, and managing trusted recipients. SetUp points the scratch
 * directory and the opener's log into the test root, creates the "admin" user and switches to a
 * small KDF policy and a manual clock. vault_file encrypts a file and selects it, share answers
 * the share dialog through a queued handler, and view answers the viewer's prompts and returns the
 * path the opener logged. Failures are read back from recorded "critical" messages or from the
 * notice label.
 */
#include "desktop/dialogs/message_box.h"
#include "desktop/rules/ui_share.h"
#include "desktop/share/share_controller.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/encryption.h"
#include "engine/messages.h"
#include "engine/password_rules.h"
#include "store/accounts.h"
#include "store/config.h"
#include "store/security_records.h"
#include "tests/desktop/window_test_support.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::MessageBox;

// The login password belongs to "admin", the vault password encrypts the files, the share password
// protects packages by default, and CONTENT is the plain body the viewer round trips compare
// against.
constexpr const char* LOGIN_PASSWORD = "Str0ng!Pass";
constexpr const char* VAULT_PASSWORD = "Vault!Pass#2026x";
constexpr const char* SHARE_PASSWORD = "Share!Pass#77";
constexpr const char* CONTENT = "quarterly numbers\n";

// Reads the whole file in binary mode.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Uses TARNWICK_SCREENSHOT_DIR from the environment when set and non-empty, else the macro of the
// same name, and creates the folder each call so the save finds it.
fs::path screenshot_dir()
{
    const char* configured = std::getenv("TARNWICK_SCREENSHOT_DIR");
    fs::path dir = configured != nullptr && *configured != '\0' ? configured : TARNWICK_SCREENSHOT_DIR;
    fs::create_directories(dir);
    return dir;
}

// An ASSERT here only returns from this helper; the calling test goes on after a failed capture.
void capture(QDialog& dialog, const std::string& file_name)
{
    dialog.show();
    ASSERT_TRUE(tests::wait_until([&dialog] { return dialog.isVisible(); }));
    ASSERT_TRUE(dialog.grab().save(QString::fromStdString((screenshot_dir() / file_name).string()), "PNG"));
}

// The defaults, SHARE_PASSWORD and expiry "7" with the rest empty, are what share({}) submits.
struct ShareForm
{
    QString name;
    QString email;
    QString password = SHARE_PASSWORD;
    QString expiry = "7";
    QString note;
};

class ShareTest : public tests::WindowTest
{
protected:
    // The ScopedEnv objects are kept in m_env until TearDown, so the scratch directory and the
    // opener's log point into this test's root for its whole run.
    void SetUp() override
    {
        WindowTest::SetUp();
        m_env.push_back(std::make_unique<tests::ScopedEnv>("SECURE_RAMDISK_DIR", (root() / "ram").string()));
        m_env.push_back(std::make_unique<tests::ScopedEnv>("TARNWICK_EXTERNAL_OPEN_TIMEOUT", std::nullopt));
        m_env.push_back(std::make_unique<tests::ScopedEnv>("TARNWICK_FAKE_XDG_OPEN_APPEND", std::nullopt));
        m_env.push_back(
            std::make_unique<tests::ScopedEnv>("TARNWICK_FAKE_XDG_OPEN_LOG", log_path().string()));
        MessageBox::set_recording(true);
        use_small_kdf_policy();
        (void)store::create_user("admin", LOGIN_PASSWORD);
        use_manual_clock();
        fs::create_directories(root() / "files");
    }

    void TearDown() override
    {
        // The window goes before the environment is restored, so its teardown still runs under the
        // test's variables.
        m_window.reset();
        m_env.clear();
        WindowTest::TearDown();
    }

    fs::path log_path() const { return root() / "xdg-open.log"; }
    fs::path shares() const { return data_dir() / "shares"; }
    // Viewer copies go under temp_share_view and build scratch files under temp_share, both
    // beneath this folder.
    fs::path temp_root() const { return root() / "ram" / "open_sessions"; }

    // Signs in only when no session is open, so a call after a panic lock starts a new one; the
    // vault password field is set on every call.
    desktop::MainWindow& signed_in_window()
    {
        auto& w = window();
        if (!w.is_signed_in()) {
            w.begin_session(store::authenticate_user("admin", LOGIN_PASSWORD));
        }
        w.findChild<QLineEdit*>("vault_password_line_edit")->setText(VAULT_PASSWORD);
        return w;
    }

    // A vault file at files/<name> holding `content`, selected in the list.
    fs::path vault_file(const std::string& name, const std::string& content = CONTENT)
    {
        // Writes the plain file, encrypts it with VAULT_PASSWORD for "admin" and makes it the
        // only, selected item of the list, with its full path in Qt::UserRole. EXPECT, not ASSERT,
        // so a failed encryption is reported but the test continues.
        const fs::path path = root() / "files" / name;
        tests::write_file(path, content);
        EXPECT_TRUE(
            engine::encrypt_file(path, VAULT_PASSWORD, store::authenticate_user("admin", LOGIN_PASSWORD)));
        auto* list = window().findChild<QListWidget*>("vault_file_list");
        list->clear();
        // addItem gives the list ownership of the new item.
        auto* item = new QListWidgetItem(QString::fromStdString(name));
        item->setData(Qt::UserRole, QString::fromStdString(path.string()));
        list->addItem(item);
        list->setCurrentItem(item);
        item->setSelected(true);
        return path;
    }

    // Answers the share dialog with `form` (a screenshot first when named) and builds the package.
    void share(const ShareForm& form, const std::string& screenshot = {})
    {
        // Fills every field from the form and returns Accepted without clicking, so the controller
        // goes on as if the dialog were confirmed.
        MessageBox::set_next_dialog_handler([form, screenshot](QDialog& dialog) {
            dialog.findChild<QLineEdit*>("recipient_name_line_edit")->setText(form.name);
            dialog.findChild<QLineEdit*>("recipient_email_line_edit")->setText(form.email);
            dialog.findChild<QLineEdit*>("share_password_line_edit")->setText(form.password);
            dialog.findChild<QLineEdit*>("expiry_days_line_edit")->setText(form.expiry);
            dialog.findChild<QPlainTextEdit*>("delivery_note_text_edit")->setPlainText(form.note);
            if (!screenshot.empty()) {
                capture(dialog, screenshot);
            }
            return static_cast<int>(QDialog::Accepted);
        });
        signed_in_window().share().share_selected_file();
    }

    // Opens `package` in the viewer; returns the plain copy handed to the default program, or
    // the message of the failure.
    std::string view(const fs::path& package, const QString& password, std::optional<QString> email = {})
    {
        // Clears the previous view's log, viewer copy and message-box queue and records, so only
        // this call's messages and log line count.
        fs::remove(log_path());
        window().share().discard_share_view_copy();
        MessageBox::reset();
        MessageBox::set_unattended(true);
        MessageBox::set_recording(true);
        // The queued answers go to the prompts in order: package path, then the e-mail when given,
        // then the password.
        MessageBox::set_next_paths(QStringList{QString::fromStdString(package.string())});
        if (email) {
            MessageBox::set_next_text(*email);
        }
        MessageBox::set_next_text(password);
        window().share().open_share_viewer();
        // Any critical message counts as a failure and its text is returned after "error: ".
        for (const MessageBox::Record& record : MessageBox::records()) {
            if (record.kind == "critical") {
                return "error: " + record.text.toStdString();
            }
        }
        // The stand-in opener appends its line after creating the log: wait for the whole line.
        const auto logged = [this] {
            const std::string text = fs::exists(log_path()) ? read_file(log_path()) : std::string();
            return !text.empty() && text.back() == '\n';
        };
        // Polls for up to 20000 ms; with no complete line, "nothing opened" is returned, as for a
        // bound package viewed without an e-mail.
        if (!tests::wait_until(logged, 20000)) {
            return "nothing opened";
        }
        std::string handed = read_file(log_path());
        // Trailing newlines are dropped so the result is the bare path.
        while (!handed.empty() && handed.back() == '\n') {
            handed.pop_back();
        }
        return handed;
    }

    QString notice() { return window().findChild<QLabel*>("NoticeLabel")->text(); }

    std::vector<std::unique_ptr<tests::ScopedEnv>> m_env;
};

// Cases: bound (binding on and an e-mail given), no e-mail (binding on but nothing to bind to) and
// binding off with an e-mail; an empty expiry is stored as 7 days.
TEST_F(ShareTest, BoundAndUnboundPackagesOpenInTheViewerAsTheSharedType)
{
    struct Case
    {
        const char* what;
        const char* bound_setting;
        ShareForm form;
        bool bound;
    };
    const Case cases[] = {
        {"bound to a recipient",
         "1",
         {"Jo | Team", " Jo@Example.org ", SHARE_PASSWORD, "3", "See page 2"},
         true},
        {"no e-mail", "1", {"", "", SHARE_PASSWORD, "", ""}, false},
        {"binding switched off", "0", {"Jo", "jo@example.org", SHARE_PASSWORD, "7", ""}, false},
    };
    // Each case rebuilds report.txt and the package of the same name, so the source is removed at
    // the end of each pass.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        store::set_config("recipient_bound_shares", c.bound_setting);
        const fs::path source = vault_file("report.txt");
        share(c.form);
        const fs::path package = shares() / "report.svshare";
        ASSERT_TRUE(fs::exists(package)) << notice().toStdString();
        const core::Json metadata = core::parse_json(read_file(shares() / "report.svshare.json"));
        EXPECT_EQ(metadata["source_name"], "report.txt");
        EXPECT_EQ(metadata["recipient_binding"], c.bound);
        EXPECT_EQ(metadata["expires_in_days"], c.form.expiry.isEmpty() ? 7 : c.form.expiry.toInt());
        const std::string email = c.form.email.trimmed().toLower().toStdString();
        EXPECT_EQ(metadata["recipient_email_hash"],
                  email.empty() ? "" : engine::hash_recipient_identifier(email));
        const std::string readme = read_file(shares() / "report-README.txt");
        EXPECT_NE(readme.find(email.empty() ? "Recipient email: Not specified"
                                            : "Recipient email: jo***@example.org"),
                  std::string::npos);
        // The build leaves nothing in its scratch folder.
        EXPECT_TRUE(fs::is_empty(temp_root() / "temp_share")) << "no scratch file stays behind";

        // Only a bound package gets the e-mail answer.
        const std::string handed =
            view(package, SHARE_PASSWORD, c.bound ? std::optional<QString>(c.form.email) : std::nullopt);
        const fs::path copy(handed);
        EXPECT_EQ(copy.filename(), "report.preview.txt") << handed;
        // The copy sits in its own subfolder of temp_share_view, hence the parent of its parent.
        EXPECT_EQ(copy.parent_path().parent_path(), temp_root() / "temp_share_view");
        EXPECT_EQ(read_file(copy), CONTENT);
        // The owner-write bit is cleared on the copy.
        EXPECT_EQ(fs::status(copy).permissions() & fs::perms::owner_write, fs::perms::none) << "read-only";
        EXPECT_EQ(window().share().share_view_copy(), copy);
        if (c.bound) {
            // Viewed again without the e-mail, a bound package opens nothing.
            EXPECT_EQ(view(package, SHARE_PASSWORD), "nothing opened")
                << "a bound package asks for the e-mail";
        }
        window().share().discard_share_view_copy();
        fs::remove(source);
    }
    // Cases one and three use the same address once normalised, so one recipient row remains,
    // named "Jo" from the later case; case two has no e-mail.
    const store::Rows recipients = store::list_trusted_recipients("admin");
    ASSERT_EQ(recipients.size(), 1u) << "both e-mails were the same address";
    EXPECT_EQ(recipients[0].text("recipient_name"), "Jo");
}

TEST_F(ShareTest, ViewerRefusesWrongRecipientRevokedAndExpiredPackages)
{
    vault_file("plan.md");
    // Expiry of one day, checked against the manual clock further down.
    share({"Sam", "sam@example.org", SHARE_PASSWORD, "1", ""}, "share_dialog.png");
    const fs::path package = shares() / "plan.svshare";
    ASSERT_TRUE(fs::exists(package)) << notice().toStdString();
    // Signed out on purpose: the viewer calls that follow must work without a session.
    window().panic_lock();
    ASSERT_FALSE(window().is_signed_in()) << "the viewer needs no sign-in";

    // A wrong e-mail and a wrong password give different messages.
    EXPECT_EQ(view(package, SHARE_PASSWORD, "other@example.org"),
              "error: The entered recipient email does not match this share package.");
    EXPECT_EQ(view(package, "Wrong!Pass#1", "sam@example.org"), "error: Invalid file password");

    // Revoke through the package list, then restore again.
    const auto toggle = [this](bool screenshot) {
        signed_in_window();
        MessageBox::set_next_dialog_handler([screenshot](QDialog& dialog) {
            if (screenshot) {
                capture(dialog, "share_packages.png");
            }
            EXPECT_EQ(dialog.findChild<QPlainTextEdit*>()->toPlainText().toStdString().substr(0, 28),
                      "plan.svshare | revoked=False");
            dialog.findChild<QPushButton*>("revoke_restore_button")->click();
            return dialog.result();
        });
        MessageBox::set_next_text(QString("plan.svshare"));
        MessageBox::set_next_dialog_handler([](QDialog& dialog) {
            dialog.findChild<QPushButton*>("close_button")->click();
            return dialog.result();
        });
        window().share().manage_share_packages();
    };
    toggle(/*screenshot=*/true);
    EXPECT_EQ(view(package, SHARE_PASSWORD, "sam@example.org"),
              "error: This share package has been revoked.");
    // While revoked, the metadata has revoked true and a 19-character revoked_at; restoring clears
    // revoked_at to "".
    const core::Json revoked = core::parse_json(read_file(shares() / "plan.svshare.json"));
    EXPECT_EQ(revoked["revoked"], true);
    EXPECT_EQ(revoked["revoked_at"].get<std::string>().size(), 19u);

    MessageBox::reset();
    MessageBox::set_unattended(true);
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        dialog.findChild<QPushButton*>("revoke_restore_button")->click();
        return dialog.result();
    });
    MessageBox::set_next_text(QString("plan.svshare"));
    window().share().manage_share_packages();
    EXPECT_EQ(core::parse_json(read_file(shares() / "plan.svshare.json"))["revoked_at"], "");

    advance_clock(24h);
    EXPECT_EQ(fs::path(view(package, SHARE_PASSWORD, " SAM@example.org")).filename(), "plan.preview.md")
        << "open until the same time a day later";
    advance_clock(1s);
    EXPECT_EQ(view(package, SHARE_PASSWORD, "sam@example.org"), "error: This share package has expired.");

    // Without its metadata a bound package still needs the e-mail: its key depends on it.
    fs::remove(shares() / "plan.svshare.json");
    EXPECT_EQ(view(package, SHARE_PASSWORD), "error: Invalid file password");
    // A folder with the metadata's name makes reading fail; rfind at 0 checks the message starts
    // with that text.
    fs::create_directory(shares() / "plan.svshare.json");
    EXPECT_EQ(view(package, SHARE_PASSWORD).rfind("error: The share package metadata cannot be read", 0), 0u);
}

// Both builds share the stem "notes", so the second targets the same three files as the first.
TEST_F(ShareTest, AFailedSecondBuildKeepsTheFirstPackage)
{
    vault_file("notes.txt");
    share({"", "", SHARE_PASSWORD, "7", "first"});
    const std::array<fs::path, 3> files = {
        shares() / "notes.svshare", shares() / "notes.svshare.json", shares() / "notes-README.txt"};
    std::array<std::string, 3> first;
    for (std::size_t i = 0; i < files.size(); ++i) {
        ASSERT_TRUE(fs::exists(files[i])) << files[i];
        first[i] = read_file(files[i]);
    }

    // The same stem again, refused by an extension policy that does not list the package's.
    vault_file("notes.md", "second content\n");
    // This extension list does not include the package's own extension, so the second build is
    // refused.
    store::set_config("policy_allowed_extensions", ".md,.txt");
    share({"", "", "Another!Pass#2", "7", "second"});
    EXPECT_TRUE(notice().contains(QString::fromUtf8(engine::EXTENSION_NOT_ALLOWED_MESSAGE.data())))
        << notice().toStdString();
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(read_file(files[i]), first[i]) << files[i];
    }
    std::vector<std::string> names;
    // Exactly the first build's three files are left: nothing staged stays behind.
    for (const auto& entry : fs::directory_iterator(shares())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names.size(), 3u) << "no staged file stays behind";
    EXPECT_TRUE(fs::is_empty(temp_root() / "temp_share"));
    // The first package still opens with its own password.
    EXPECT_EQ(fs::path(view(files[0], SHARE_PASSWORD)).filename(), "notes.preview.txt");

    // With the policy lifted the second build replaces the first.
    store::set_config("policy_allowed_extensions", "");
    vault_file("notes.md", "second content\n");
    share({"", "", "Another!Pass#2", "7", "second"});
    EXPECT_EQ(read_file(fs::path(view(files[0], "Another!Pass#2"))), "second content\n");
}

TEST_F(ShareTest, BuildFailuresAreReportedAndWrongVaultPasswordsCounted)
{
    const fs::path source = vault_file("a.txt");
    // A password of spaces counts as missing, and an expiry of 400 is out of range.
    share({"", "", "   ", "7", ""});
    EXPECT_TRUE(notice().endsWith(QString::fromStdString(desktop::tr_text("share_password_required"))))
        << notice().toStdString();
    share({"", "", SHARE_PASSWORD, "400", ""});
    EXPECT_TRUE(notice().endsWith(QString::fromStdString(desktop::tr_text("expiry_range"))))
        << notice().toStdString();
    // The vault password no longer matches the file's, so the build fails on decryption.
    window().findChild<QLineEdit*>("vault_password_line_edit")->setText("Other!Vault#99");
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        dialog.findChild<QLineEdit*>("share_password_line_edit")->setText(SHARE_PASSWORD);
        return static_cast<int>(QDialog::Accepted);
    });
    window().share().share_selected_file();
    EXPECT_TRUE(notice().endsWith(QString::fromStdString(desktop::tr_text("wrong_file_password"))))
        << notice().toStdString();
    // That failure is counted once against the source file, and no package is written.
    const auto attempt = store::get_file_access_attempt(source);
    ASSERT_TRUE(attempt.has_value());
    EXPECT_EQ(attempt->integer("failed_attempts"), 1);
    EXPECT_FALSE(fs::exists(shares() / "a.svshare"));
}

TEST_F(ShareTest, ViewerCopyGoesAtTheTimeOutThePanicLockAndWhenTheWindowCloses)
{
    vault_file("memo.txt");
    share({});
    const fs::path package = shares() / "memo.svshare";
    // The three ways a viewer copy must go: the share view timer, a panic lock and closing the
    // window.
    const std::function<void()> ends[] = {
        [this] {
            auto* timer = window().findChild<QTimer*>("share_view_timer");
            ASSERT_TRUE(timer->isActive());
            // Restarted with 1 ms so it fires at once; the wait ends when the timer has stopped.
            timer->start(1);
            ASSERT_TRUE(tests::wait_until([timer] { return !timer->isActive(); }));
        },
        [this] { window().panic_lock(); },
        [this] { window().close(); },
    };
    for (const auto& end : ends) {
        const fs::path copy(view(package, SHARE_PASSWORD));
        ASSERT_TRUE(fs::exists(copy)) << copy;
        end();
        EXPECT_FALSE(fs::exists(copy));
        // The copy's folder is removed along with it.
        EXPECT_FALSE(fs::exists(copy.parent_path())) << "its folder goes too";
        EXPECT_TRUE(window().share().share_view_copy().empty());
    }
}

TEST_F(ShareTest, RecipientsAreAddedAndDeletedByTheirRow)
{
    auto& w = signed_in_window();
    store::upsert_trusted_recipient("admin", "Ann | c@x.org", "ann@x.org");
    store::upsert_trusted_recipient("admin", "Cy", "c@x.org");
    // Add, then delete the row whose name looks like another recipient's line.
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        dialog.findChild<QPushButton*>("add_update_button")->click();
        return dialog.result();
    });
    MessageBox::set_next_text(QString("Dee"));
    MessageBox::set_next_text(QString(" Dee@X.org "));
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        EXPECT_EQ(dialog.findChild<QPlainTextEdit*>()->toPlainText(),
                  "Dee | dee@x.org\nCy | c@x.org\nAnn | c@x.org | ann@x.org");
        dialog.findChild<QPushButton*>("delete_recipient_button")->click();
        return dialog.result();
    });
    MessageBox::set_next_text(QString("Ann | c@x.org | ann@x.org"));
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        dialog.findChild<QPushButton*>("close_button")->click();
        return dialog.result();
    });
    // The three queued handlers are used in turn, so the dialog comes back after the add and after
    // the delete until close is clicked.
    w.share().manage_trusted_recipients();
    QStringList left;
    for (const store::Row& row : store::list_trusted_recipients("admin")) {
        left << QString::fromStdString(row.text("recipient_email"));
    }
    EXPECT_EQ(left, (QStringList{"dee@x.org", "c@x.org"}));

    // Signed out, the dialog is refused with a notice.
    w.panic_lock();
    w.share().manage_trusted_recipients();
    EXPECT_TRUE(notice().endsWith(QString::fromStdString(desktop::tr_text("please_log_in_first"))))
        << notice().toStdString();
}

// Each click on create with bad input must keep the dialog open with the typed values and show the
// fault in its error label; the last, valid click builds the package into the folder picked
// through the chooser.
TEST_F(ShareTest, TheFormIsCheckedInPlaceAndSavedWhereTheOwnerChooses)
{
    vault_file("budget.txt");
    const fs::path chosen = root() / "outbox";
    QString default_folder;
    std::vector<std::string> faults;
    bool kept_typing = true;
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        auto* email = dialog.findChild<QLineEdit*>("recipient_email_line_edit");
        auto* password = dialog.findChild<QLineEdit*>("share_password_line_edit");
        auto* expiry = dialog.findChild<QLineEdit*>("expiry_days_line_edit");
        auto* note = dialog.findChild<QPlainTextEdit*>("delivery_note_text_edit");
        auto* create = dialog.findChild<QPushButton*>("share_create_button");
        auto* error = dialog.findChild<QLabel*>("share_error_label");
        default_folder = dialog.findChild<QLineEdit*>("share_folder_line_edit")->text();
        dialog.findChild<QLineEdit*>("recipient_name_line_edit")->setText("Bob");
        email->setText("not-an-email");
        password->setText(SHARE_PASSWORD);
        note->setPlainText("for the meeting");
        // An empty string is recorded when the error label is hidden, so the final entry "" means
        // no fault.
        const auto press_create = [&] {
            create->click();
            faults.push_back(error->isHidden() ? std::string() : error->text().toStdString());
        };
        press_create();
        kept_typing = kept_typing && email->text() == "not-an-email" && password->text() == SHARE_PASSWORD &&
                      note->toPlainText() == "for the meeting";
        email->setText(" Bob@Example.org ");
        expiry->setText("400");
        press_create();
        expiry->setText("3");
        password->clear();
        press_create();
        password->setText(SHARE_PASSWORD);
        dialog.show();
        capture(dialog, "share_dialog_error.png");
        // The folder comes from the chooser.
        MessageBox::set_next_paths(QStringList{QString::fromStdString(chosen.string())});
        dialog.findChild<QPushButton*>("share_choose_folder_button")->click();
        press_create();
        return dialog.result();
    });
    signed_in_window().share().share_selected_file();

    EXPECT_EQ(default_folder, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    const std::vector<std::string> expected = {
        desktop::tr_format("recipient_email_invalid", {{"email", "not-an-email"}}),
        desktop::tr_text("expiry_range"),
        desktop::tr_text("share_password_required"),
        "",
    };
    EXPECT_EQ(faults, expected);
    EXPECT_TRUE(kept_typing) << "a refused form keeps what was typed";
    // Each of the three files exists in the chosen folder with the same bytes as in the shares
    // folder.
    for (const char* name : {"budget.svshare", "budget.svshare.json", "budget-README.txt"}) {
        EXPECT_TRUE(fs::exists(chosen / name)) << name << ": " << notice().toStdString();
        EXPECT_EQ(read_file(chosen / name), read_file(shares() / name)) << name;
    }
    EXPECT_TRUE(notice().contains(QString::fromStdString((chosen / "budget.svshare").string())))
        << notice().toStdString();
    EXPECT_EQ(
        fs::path(view(chosen / "budget.svshare", SHARE_PASSWORD, QString("bob@example.org"))).filename(),
        "budget.preview.txt");
    // The recipient is saved with the address trimmed and lower-cased.
    const store::Rows recipients = store::list_trusted_recipients("admin");
    ASSERT_EQ(recipients.size(), 1u);
    EXPECT_EQ(recipients[0].text("recipient_email"), "bob@example.org");
}

// An address that is not an e-mail is refused: nothing is stored and the notice names the address;
// the delete button's caption is checked on the way.
TEST_F(ShareTest, ATrustedRecipientNeedsARealAddress)
{
    auto& w = signed_in_window();
    MessageBox::set_next_dialog_handler([](QDialog& dialog) {
        EXPECT_EQ(dialog.findChild<QPushButton*>("delete_recipient_button")->text(),
                  desktop::qtr("delete_recipient"));
        dialog.findChild<QPushButton*>("add_update_button")->click();
        return dialog.result();
    });
    MessageBox::set_next_text(QString("Nobody"));
    MessageBox::set_next_text(QString("not-an-email"));
    w.share().manage_trusted_recipients();
    EXPECT_TRUE(store::list_trusted_recipients("admin").empty());
    EXPECT_TRUE(notice().contains("not-an-email")) << notice().toStdString();
}

} // namespace
