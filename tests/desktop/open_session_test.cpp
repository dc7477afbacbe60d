/*
 * Drives the main window end to end through previews, opens in the default program, relocks,
 * per-file locks, authenticator codes, version restores, startup hand-offs and every way of
 * quitting, and after each step counts the plain files left under the memory-backed temporary
 * root. The OpenSessionTest fixture creates the admin user, turns on air-gapped mode with an
 * offline authenticator secret and a manual clock, and points the temporary root into the test's
 * own directory. Each test queues answers on MessageBox before the window action that shows the
 * prompts, in the same order the prompts appear, and reads MessageBox's records afterwards.
 * QuitTest adds a helper that leaves one kind of open copy in place before the window is ended.
 */
#include "core/cipher_suite.h"
#include "core/container_format.h"
#include "core/kdf.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/open/open_copy_files.h"
#include "desktop/share/share_controller.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "mail/offline_totp.h"
#include "secrets/secret_store.h"
#include "store/accounts.h"
#include "store/catalogue.h"
#include "store/config.h"
#include "store/db.h"
#include "store/security_records.h"
#include "tests/desktop/window_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPdfWriter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::MessageBox;

// The admin account's sign-in password, created in SetUp.
constexpr const char* LOGIN_PASSWORD = "Str0ng!Pass";
// The password every test container is encrypted with, typed into the vault password field.
constexpr const char* VAULT_PASSWORD = "Vault!Pass#2026x";
// Differs from VAULT_PASSWORD and drives the failed-attempt counters.
constexpr const char* WRONG_PASSWORD = "Wrong!Pass#2026x";
// RFC 6238's SHA-1 seed "12345678901234567890" in base32.
constexpr const char* SECRET = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// The environment variable wins when it is set and non-empty; otherwise the compile-time default
// is used. The directory is created on each call.
fs::path screenshot_dir()
{
    const char* configured = std::getenv("TARNWICK_SCREENSHOT_DIR");
    fs::path dir = configured != nullptr && *configured != '\0' ? configured : TARNWICK_SCREENSHOT_DIR;
    fs::create_directories(dir);
    return dir;
}

// Counts regular files only, directories excluded, at any depth. A missing folder gives 0.
std::size_t regular_files_under(const fs::path& folder)
{
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        return 0;
    }
    std::size_t count = 0;
    // The error_code overloads are used so that an unreadable or vanishing entry ends the count
    // instead of throwing; the loop stops at the first error.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        count += it->is_regular_file() ? 1 : 0;
    }
    return count;
}

// Files under `folder` with content in them: the record kept beside a handed-out copy (the target's
// path and a digest) is not one.
std::size_t plain_files_under(const fs::path& folder)
{
    std::error_code ec;
    std::size_t count = 0;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Skips every file named OPEN_COPY_RECORD_NAME at any depth, so a session folder holding
        // only its record counts as empty.
        count += it->is_regular_file() && it->path().filename() != desktop::OPEN_COPY_RECORD_NAME ? 1 : 0;
    }
    return count;
}

class OpenSessionTest : public tests::WindowTest
{
protected:
    // WindowTest::SetUp runs first, then the environment is set up. Every ScopedEnv is kept in
    // m_env so that it is undone in TearDown.
    void SetUp() override
    {
        WindowTest::SetUp();
        // Every test gets its own memory-backed root, so parallel runs never share plain copies.
        m_env.push_back(std::make_unique<tests::ScopedEnv>("SECURE_RAMDISK_DIR", (root() / "ram").string()));
        m_env.push_back(std::make_unique<tests::ScopedEnv>("TARNWICK_EXTERNAL_OPEN_TIMEOUT", std::nullopt));
        m_env.push_back(std::make_unique<tests::ScopedEnv>("API_BASE_URL", std::nullopt));
        // The program that receives handed-out copies writes one line per path to this log; the
        // tests count its lines to know how many hand-overs happened.
        m_env.push_back(std::make_unique<tests::ScopedEnv>("TARNWICK_FAKE_XDG_OPEN_LOG",
                                                           (root() / "xdg-open.log").string()));
        // Every prompt is recorded, so tests can read the title and text of the last question or
        // text prompt.
        MessageBox::set_recording(true);
        use_small_kdf_policy();
        (void)store::create_user("admin", LOGIN_PASSWORD);
        // With air-gapped mode and this secret, codes are checked offline against SECRET; totp_now
        // computes the same codes.
        store::set_config("air_gapped_mode", "1");
        store::set_config("offline_totp_secret", SECRET);
        // From here on core::now only moves through advance_clock, which the code steps, the lock
        // expiry and the notice bar all follow.
        use_manual_clock();
        fs::create_directories(files_dir());
    }

    void TearDown() override
    {
        // The window goes first, while the test's environment is still in place, so whatever it
        // does on destruction uses the test's temporary root.
        m_window.reset();
        m_env.clear();
        WindowTest::TearDown();
    }

    fs::path files_dir() const { return root() / "files"; }
    // Lies under the "ram" directory given as SECURE_RAMDISK_DIR in SetUp.
    fs::path temp_root() const { return root() / "ram" / "open_sessions"; }

    // Signs in only when the window is signed out, but fills the vault password field on every
    // call, so a test may change that field and call this again.
    desktop::MainWindow& signed_in_window()
    {
        auto& w = window();
        if (!w.is_signed_in()) {
            w.begin_session(store::authenticate_user("admin", LOGIN_PASSWORD));
        }
        set_vault_password(VAULT_PASSWORD);
        return w;
    }

    void set_vault_password(const QString& password)
    {
        window().findChild<QLineEdit*>("vault_password_line_edit")->setText(password);
    }

    // A container at files/<name> holding `content`, its header naming `stored_name` when given.
    fs::path make_container(const std::string& name,
                            const std::string& content,
                            std::optional<std::string> stored_name = std::nullopt)
    {
        // The plaintext is written first and then encrypted where it lies, so the returned path
        // names the container. The watermark is the one the file information test later shows.
        const fs::path path = files_dir() / name;
        tests::write_file(path, content);
        engine::EncryptOptions options;
        options.watermark = "test-mark";
        options.name_override = std::move(stored_name);
        EXPECT_TRUE(engine::encrypt_file(path, VAULT_PASSWORD, owner_session(), options));
        return path;
    }

    // Rewrites a container as a machine with far stronger settings would have made it: eight times
    // this installation's Argon2id memory, the same password and content.
    static void make_costly(const fs::path& container, const std::string& password)
    {
        // Steps, in order: take the file out of protection, parse its header, keep the encrypted
        // body after it, raise the Argon2id memory eightfold, unwrap the data key with a key
        // derived from the original settings, and wrap it again with a key derived from the
        // costlier ones. The body is encrypted under the data key and is not touched, so the file
        // still decrypts to the same content.
        engine::unprotect_encrypted_path(container);
        const core::ParsedFile parsed = core::parse_new_format(container);
        const std::string body = tests::read_file(container).substr(parsed.header_size);
        core::EncryptionMetadata costly = parsed.metadata;
        ASSERT_TRUE(costly.kdf_params.has_value());
        costly.kdf_params->argon2_memory_mb *= 8;
        const core::Key32 old_key = core::derive_file_key(
            password, parsed.metadata.salt, parsed.metadata.kdf_profile, *parsed.metadata.kdf_params);
        const core::SecureBytes data_key = core::decrypt_with_algorithm(
            costly.algorithm, core::view(old_key), costly.user_wrap_nonce, costly.wrapped_user_key);
        const core::Key32 new_key =
            core::derive_file_key(password, costly.salt, costly.kdf_profile, *costly.kdf_params);
        // The same salt and nonce are kept; only the wrapping key differs.
        costly.wrapped_user_key = core::encrypt_with_algorithm(
            costly.algorithm, core::view(new_key), costly.user_wrap_nonce, core::view(data_key));
        // The header signature is keyed with the file key, so it must be recomputed with the new
        // key or the header would fail verification.
        costly.header_signature = core::compute_header_signature(core::view(new_key), costly);
        const core::Bytes prefix = core::build_container_prefix(costly);
        tests::write_file(container, std::string(prefix.begin(), prefix.end()) + body);
    }

    // The owner's session for writing test files (signing in costs a fixed scrypt run).
    const store::UserSession& owner_session()
    {
        // Authenticated once per test and cached, so making several containers does not pay for
        // the sign-in more than once.
        if (!m_owner_session) {
            m_owner_session = store::authenticate_user("admin", LOGIN_PASSWORD);
        }
        return *m_owner_session;
    }

    // Replaces the whole list with one item carrying the full path in Qt::UserRole. The selection
    // change it makes is enough to clear an earlier image preview.
    void select(const fs::path& path)
    {
        auto* list = window().findChild<QListWidget*>("vault_file_list");
        list->clear();
        auto* item = new QListWidgetItem(QString::fromStdString(path.filename().string()));
        item->setData(Qt::UserRole, QString::fromStdString(path.string()));
        list->addItem(item);
        list->setCurrentItem(item);
        item->setSelected(true);
    }

    std::string totp_now()
    {
        const auto key = mail::detail::base32_decode(SECRET);
        // The manual clock floored to whole seconds, the time the window checks codes against.
        const auto now = std::chrono::floor<std::chrono::seconds>(core::now().time_since_epoch());
        return mail::detail::totp_code(core::view(key), now.count());
    }

    // Queues the next authenticator code; a new 30-second step each time, since a code is
    // accepted once.
    void answer_code()
    {
        // The lambda runs when the prompt appears. The clock is moved 31 s first, so each answer
        // lies in a fresh 30-second step; for example, two opens in a row use steps 62 s apart.
        MessageBox::set_next_text_from([this] {
            advance_clock(31s);
            return QString::fromStdString(totp_now());
        });
    }

    bool wait_idle()
    {
        // Waits up to 20 seconds for the background decryption or open job to end.
        return tests::wait_until([this] { return !window().has_background_task(); }, 20000);
    }

    void open_preview_of(const fs::path& path)
    {
        select(path);
        answer_code();
        window().open_selected();
        ASSERT_TRUE(wait_idle());
    }

    // True once the default program took the copy and the relock timer runs.
    bool wait_handed_over()
    {
        // Opens in the default program count as handed over only once external_open_timer is
        // running.
        return tests::wait_until([this] { return timer("external_open_timer")->isActive(); }, 20000);
    }

    QString notice() { return window().findChild<QLabel*>("NoticeLabel")->text(); }
    QString status() { return window().findChild<QLabel*>("StatusLabel")->text(); }
    QString preview_text() { return window().findChild<QPlainTextEdit*>("text_preview_edit")->toPlainText(); }
    QTimer* timer(const char* name) { return window().findChild<QTimer*>(name); }

    void show_window()
    {
        auto& w = window();
        w.resize(1500, 940);
        w.show();
        ASSERT_TRUE(tests::wait_until([&w] { return w.isVisible(); }));
    }

    // Showing the window and running the event loop for 50 ms lets layout and painting happen
    // before the grab; an unpainted page would save an empty image.
    void capture(const std::string& file_name)
    {
        auto& w = window();
        show_window();
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
        // The whole scrolled page: the preview area lies below the fold of the window.
        auto* page = w.findChild<QWidget*>("page_widget");
        ASSERT_NE(page, nullptr);
        const fs::path path = screenshot_dir() / file_name;
        ASSERT_TRUE(page->grab().save(QString::fromStdString(path.string()), "PNG"));
    }

    // Scoped environment changes from SetUp; cleared in TearDown after the window is gone.
    std::vector<std::unique_ptr<tests::ScopedEnv>> m_env;
    // The cached session used only to encrypt test files.
    std::optional<store::UserSession> m_owner_session;
};

TEST_F(OpenSessionTest, TextAndImagePreviewsShowTheContentAndLeaveNoCopy)
{
    auto& w = signed_in_window();
    // One undecodable byte in the middle: it is dropped, the text around it shown.
    const fs::path text = make_container("notes.txt", "first line\nsecond \xFF line\n");
    open_preview_of(text);
    // The two spaces around the dropped byte stay, so the text reads "second  line".
    EXPECT_EQ(preview_text(), "first line\nsecond  line\n");
    EXPECT_TRUE(w.findChild<QPlainTextEdit*>("text_preview_edit")->isVisibleTo(&w));
    EXPECT_EQ(w.findChild<QLabel*>("preview_info_label")->text(), "Previewing: notes.txt");
    EXPECT_EQ(status(), "Preview opened for notes.txt");
    // A text preview is shown from memory: no copy is named and none lies under the temporary
    // root.
    EXPECT_TRUE(w.open_temp_file().isEmpty());
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
    EXPECT_TRUE(core::is_encrypted_file(text)) << "the vault file is never decrypted in place";
    capture("preview_text.png");

    QImage picture(800, 600, QImage::Format_RGB32);
    picture.fill(QColor("#2a6f97"));
    QPainter painter(&picture);
    painter.fillRect(100, 100, 600, 400, QColor("#f4a259"));
    painter.end();
    const fs::path image = files_dir() / "photo.png";
    ASSERT_TRUE(picture.save(QString::fromStdString(image.string()), "PNG"));
    ASSERT_TRUE(engine::encrypt_file(image, VAULT_PASSWORD, owner_session(), {}));
    open_preview_of(image);
    const auto* label = w.findChild<QLabel*>("image_preview_label");
    ASSERT_TRUE(label->isVisibleTo(&w));
    // 800 x 600 is scaled by min(520/800, 420/600) = 0.65, giving 520 x 390.
    EXPECT_EQ(label->pixmap().size(), QSize(520, 390)) << "scaled to fit 520 x 420, aspect kept";
    EXPECT_FALSE(w.findChild<QPlainTextEdit*>("text_preview_edit")->isVisibleTo(&w));
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
    capture("preview_image.png");

    // Another file selected: the picture of the earlier one does not stay beside it.
    select(text);
    EXPECT_FALSE(label->isVisibleTo(&w));
    EXPECT_TRUE(label->pixmap().isNull());
}

TEST_F(OpenSessionTest, PolicyAndSizeLimitsBlockThePreviewButNotTheOpen)
{
    auto& w = signed_in_window();
    const fs::path csv = make_container("table.csv", "a,b\n1,2\n");
    // By default the .csv extension is not on the preview list, so the area shows the unavailable
    // text.
    open_preview_of(csv);
    EXPECT_EQ(w.findChild<QLabel*>("preview_info_label")->text(), "Preview blocked by policy: table.csv");
    EXPECT_EQ(preview_text(), desktop::qtr("preview_unavailable"));
    EXPECT_EQ(status(), "table.csv was not previewed: " + desktop::qtr("preview_unavailable"));

    // Adding .csv to the policy list is enough for the same file to preview.
    store::set_config("policy_preview_extensions", ".txt,.csv");
    open_preview_of(csv);
    EXPECT_EQ(preview_text(), "a,b\n1,2\n");
    EXPECT_EQ(status(), "Preview opened for table.csv");

    // Exactly the limit is shown; one byte more is refused.
    store::set_config("performance_ram_open_mb", "4");
    // 4 MiB, matching performance_ram_open_mb: 4 x 1024 x 1024 = 4,194,304 bytes.
    const std::size_t limit = 4u * 1024 * 1024;
    open_preview_of(make_container("exact.txt", std::string(limit, 'x')));
    EXPECT_EQ(preview_text().size(), static_cast<qsizetype>(limit));
    // One byte over the limit is refused, and the status reports the size limit instead of an
    // opened preview.
    open_preview_of(make_container("over.txt", std::string(limit + 1, 'x')));
    EXPECT_EQ(preview_text(), desktop::qtr("preview_size_limited"));
    EXPECT_FALSE(status().contains("Preview opened")) << status().toStdString();
    EXPECT_TRUE(status().contains(desktop::qtr("preview_size_limited"))) << status().toStdString();
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
}

TEST_F(OpenSessionTest, PdfCopyLivesUntilItsTimerAndIsShownAgainWithoutACode)
{
    auto& w = signed_in_window();
    const fs::path pdf = files_dir() / "manual.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        QPainter painter(&writer);
        painter.setFont(QFont("Sans", 28));
        painter.drawText(QRect(400, 400, 8000, 2000), "Tarnwick preview of a PDF document");
    }
    ASSERT_TRUE(engine::encrypt_file(pdf, VAULT_PASSWORD, owner_session(), {}));

    open_preview_of(pdf);
    ASSERT_FALSE(w.open_temp_file().isEmpty()) << notice().toStdString();
    EXPECT_TRUE(fs::exists(w.open_temp_file().toStdString()));
    // Unlike text and images, a PDF preview needs a file on disk, so the copy and its record stay
    // while the preview session lasts.
    EXPECT_EQ(regular_files_under(temp_root()), 2u) << "the copy and the record of what was handed out";
    EXPECT_TRUE(w.findChild<QWidget*>("pdf_preview_view")->isVisibleTo(&w));
    EXPECT_TRUE(timer("preview_session_timer")->isActive());
    // The preview session lasts 30 seconds.
    EXPECT_EQ(timer("preview_session_timer")->interval(), 30000);
    // The view lays its pages out and renders them on a thread of its own once it is on screen:
    // the page must come to show its text.
    show_window();
    auto* view = w.findChild<QAbstractScrollArea*>("pdf_preview_view");
    // Treats the bounding box of all near-white pixels (gray 250 or more) as the page, then counts
    // dark pixels (gray below 128) inside it. With no white pixel the page rectangle is null, the
    // loops do not run and the count is 0.
    const auto dark_pixels = [view] {
        // The page is the white area of the viewport; its text is the ink on it.
        const QImage shot = view->viewport()->grab().toImage();
        QRect page;
        for (int y = 0; y < shot.height(); ++y) {
            for (int x = 0; x < shot.width(); ++x) {
                if (qGray(shot.pixel(x, y)) >= 250) {
                    page |= QRect(x, y, 1, 1);
                }
            }
        }
        int dark = 0;
        for (int y = page.top(); y <= page.bottom(); ++y) {
            for (int x = page.left(); x <= page.right(); ++x) {
                dark += qGray(shot.pixel(x, y)) < 128 ? 1 : 0;
            }
        }
        return dark;
    };
    // More than 20 dark pixels on the page means text was rendered; rendering happens on its own
    // thread, so the test polls for up to 10 seconds.
    EXPECT_TRUE(tests::wait_until([&] { return dark_pixels() > 20; }, 10000))
        << "the PDF page shows no text; dark pixels: " << dark_pixels();
    capture("preview_pdf.png");

    // Opened again: no code asked (none is queued), the deadline is not pushed back.
    const int prompts = MessageBox::pending_answers();
    w.open_selected();
    EXPECT_EQ(MessageBox::pending_answers(), prompts);
    EXPECT_FALSE(w.has_background_task());
    EXPECT_TRUE(w.findChild<QWidget*>("pdf_preview_view")->isVisibleTo(&w));

    // Emitting timeout directly stands for the 30 seconds passing, without waiting for them.
    ASSERT_TRUE(QMetaObject::invokeMethod(timer("preview_session_timer"), "timeout", Qt::DirectConnection));
    EXPECT_TRUE(w.open_temp_file().isEmpty());
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
    EXPECT_FALSE(w.findChild<QWidget*>("pdf_preview_view")->isVisibleTo(&w));
    EXPECT_EQ(status(), desktop::qtr("preview_session_expired"));
    EXPECT_TRUE(core::is_encrypted_file(pdf));

    // Built without Qt PDF: the copy goes at once and the area says the preview is unavailable.
    w.set_pdf_preview_available_for_testing(false);
    open_preview_of(pdf);
    EXPECT_TRUE(w.open_temp_file().isEmpty());
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
    EXPECT_EQ(preview_text(), desktop::qtr("preview_unavailable"));
}

TEST_F(OpenSessionTest, StoredNamesCannotPlaceTheCopyOutsideItsSessionFolder)
{
    auto& w = signed_in_window();
    // A PDF copy stays until its timer, so where it landed can be looked at.
    const std::string content = "%PDF-1.4\n% not a real document\n";
    struct Case
    {
        const char* stored;
        const char* expected;
    };
    // Stored names that try to climb out of the session folder, an absolute path, and names with
    // no usable file name part.
    const std::vector<Case> cases = {
        {"../x.pdf", "x.pdf"},
        {"a/../../b.pdf", "b.pdf"},
        {"..", "c3.pdf"},
        {".", "c4.pdf"},
        {"", "c5.pdf"},
        {"/abs/x.pdf", "x.pdf"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        // File names c1.pdf to c6.pdf, so each case has its own container.
        const std::string file = "c" + std::to_string(++n) + ".pdf";
        const fs::path target = make_container(file, content, std::string(c.stored));
        open_preview_of(target);
        // The document does not parse: nothing is kept, but the copy was made where it belongs
        // and is gone again; nothing landed next to the session folders.
        EXPECT_TRUE(w.open_temp_file().isEmpty());
        // Counts under the "ram" directory itself, so a copy that landed beside the session
        // folders would be caught as well as one left inside them.
        EXPECT_EQ(regular_files_under(temp_root().parent_path()), 0u);
        EXPECT_FALSE(fs::exists(root() / "ram" / "x.pdf"));
        EXPECT_FALSE(fs::exists(temp_root() / "x.pdf"));
    }
    // With a document that loads, the kept copy's place is visible.
    const fs::path pdf = files_dir() / "real.pdf";
    {
        QPdfWriter writer(QString::fromStdString(pdf.string()));
        QPainter painter(&writer);
        painter.drawText(QRect(400, 400, 4000, 1000), "x");
    }
    engine::EncryptOptions options;
    // A real PDF whose stored name tries to climb two levels; only its last component, escape.pdf,
    // is used, in a session folder directly under the temporary root.
    options.name_override = "../../escape.pdf";
    ASSERT_TRUE(engine::encrypt_file(pdf, VAULT_PASSWORD, owner_session(), options));
    open_preview_of(pdf);
    ASSERT_FALSE(w.open_temp_file().isEmpty()) << notice().toStdString();
    const fs::path copy = w.open_temp_file().toStdString();
    EXPECT_EQ(copy.filename(), "escape.pdf");
    EXPECT_EQ(copy.parent_path().parent_path(), temp_root());
    EXPECT_TRUE(copy.parent_path().filename().string().starts_with("session-"));
}

TEST_F(OpenSessionTest, FiveWrongPasswordsLockTheFileUntilTheClockPassesTheLock)
{
    auto& w = signed_in_window();
    const fs::path target = make_container("locked.txt", "behind the lock");
    const std::string key = store::resolve_target_path(target);
    set_vault_password(WRONG_PASSWORD);
    // Five previews with the wrong password; each failure is counted globally and for this device.
    for (int attempt = 1; attempt <= 5; ++attempt) {
        SCOPED_TRACE(attempt);
        open_preview_of(target);
        EXPECT_EQ(notice(), "Preview: " + desktop::qtr("wrong_file_password"));
        w.notice_bar().hide_notice();
        advance_clock(2s); // past the notice bar's de-duplication
    }
    const auto global = store::get_file_access_attempt(target);
    ASSERT_TRUE(global.has_value());
    EXPECT_EQ(global->integer("failed_attempts"), 5);
    const store::Rows audits = store::list_audit_logs(50);
    // The first matching row is taken as the fifth attempt, which holds only if list_audit_logs
    // returns the newest rows first.
    const auto fifth = std::find_if(audits.begin(), audits.end(), [](const store::Row& row) {
        return row.text("action") == "file_open_attempt";
    });
    ASSERT_NE(fifth, audits.end());
    EXPECT_EQ(fifth->text("status"), "failed");
    EXPECT_NE(fifth->text("details").find("Total: 5"), std::string::npos) << fifth->text("details");
    EXPECT_NE(fifth->text("details").find("locked for 5 minutes"), std::string::npos)
        << fifth->text("details");
    EXPECT_NE(fifth->text("details").find("on this device for 5 minutes"), std::string::npos);

    // The sixth try, now with the right password, stops at the lock: nothing is derived or
    // counted, nothing decrypted.
    set_vault_password(VAULT_PASSWORD);
    open_preview_of(target);
    // The lock began at the fifth failure and the clock then moved 2 s, so 4 minutes and 58
    // seconds remain and the message reads "4 minutes".
    EXPECT_TRUE(notice().startsWith("Preview: This file is temporarily locked. Try again in 4 minutes"))
        << notice().toStdString();
    // The count is still 5, showing that the correct password was not even tried.
    EXPECT_EQ(store::get_file_access_attempt(target)->integer("failed_attempts"), 5);
    EXPECT_TRUE(preview_text().isEmpty());
    // A refused open creates no session folder, not even an empty one.
    EXPECT_EQ(regular_files_under(temp_root()), 0u) << "a failed open leaves no session folder";
    capture("preview_locked_notice.png");

    // Moving the clock 5 minutes ends the lock, so the same password now opens the file.
    advance_clock(5min);
    w.notice_bar().hide_notice();
    open_preview_of(target);
    EXPECT_EQ(preview_text(), "behind the lock") << notice().toStdString();
    // Opening successfully removes the attempt record altogether, not just resets it.
    EXPECT_FALSE(store::get_file_access_attempt(target).has_value()) << "a successful open clears the count";
}

TEST_F(OpenSessionTest, GlobalAndDeviceLocksAreCheckedApart)
{
    auto& w = window();
    const fs::path target = files_dir() / "x.txt";
    const QString path = QString::fromStdString(target.string());
    const std::string this_device = w.this_device_fingerprint().toStdString();
    struct Case
    {
        const char* label;
        int global_failures;
        int this_device_failures;
        int other_device_failures;
        const char* message_start;
    };
    // Four failures stay below the lock; five on another device do not lock this one; when both
    // the global and this device's counters are locked, the global message is the one shown.
    const std::vector<Case> cases = {
        {"nothing", 0, 0, 0, nullptr},
        {"four everywhere", 4, 4, 4, nullptr},
        {"another device locked", 0, 0, 5, nullptr},
        {"global", 5, 0, 0, "This file is temporarily locked. Try again in 4 minutes and 59 seconds."},
        {"this device", 0, 5, 0, "This file is temporarily locked on this device. Try again in 4 minutes"},
        {"both: global first", 5, 5, 0, "This file is temporarily locked. Try again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The global count is cleared before each case; device counts are cleared at the end of
        // each case.
        store::clear_file_access_attempts(target);
        for (int i = 0; i < c.global_failures; ++i) {
            (void)store::record_file_access_failure(target);
        }
        for (int i = 0; i < c.other_device_failures; ++i) {
            (void)store::record_device_file_access_failure(target, "other-host|Linux|arm64");
        }
        for (int i = 0; i < c.this_device_failures; ++i) {
            (void)store::record_device_file_access_failure(target, this_device);
        }
        std::optional<std::string> message;
        // Moves time past the failures so the remaining lock time is whole seconds below five
        // minutes.
        advance_clock(1s);
        try {
            w.check_file_not_locked(path);
        } catch (const std::exception& error) {
            message = error.what();
        }
        if (c.message_start == nullptr) {
            EXPECT_EQ(message, std::nullopt);
        } else {
            ASSERT_TRUE(message.has_value());
            EXPECT_TRUE(message->starts_with(c.message_start)) << *message;
        }
        store::clear_device_file_access_attempts(target, this_device);
        store::clear_device_file_access_attempts(target, "other-host|Linux|arm64");
    }
}

TEST_F(OpenSessionTest, PanicDuringAPreviewJobLeavesNoPlaintextAndShowsNothing)
{
    auto& w = signed_in_window();
    ASSERT_TRUE(secrets::load_secret("admin").has_value());
    // 6 MiB is large enough that decryption is still running when panic_lock is called, as the
    // next assertion checks.
    const fs::path target = make_container("big.txt", std::string(6u * 1024 * 1024, 'p'));
    select(target);
    answer_code();
    w.open_selected();
    ASSERT_TRUE(w.has_background_task()) << notice().toStdString();
    w.panic_lock();

    EXPECT_FALSE(w.is_signed_in());
    // The panic lock removes the account's secret, not only the window's session.
    EXPECT_FALSE(secrets::load_secret("admin").has_value()) << "the account key left the secret store";
    EXPECT_TRUE(w.findChild<QLineEdit*>("vault_password_line_edit")->text().isEmpty());
    ASSERT_TRUE(wait_idle());
    // Let any late callback run.
    EXPECT_FALSE(tests::wait_until([this] { return !preview_text().isEmpty(); }, 300));
    EXPECT_TRUE(preview_text().isEmpty());
    EXPECT_TRUE(w.open_temp_file().isEmpty());
    // The whole "ram" directory is counted, not only the session folders.
    EXPECT_EQ(regular_files_under(root() / "ram"), 0u) << "no plain copy under the temporary root";
    EXPECT_EQ(status(), desktop::qtr("panic_completed"));
    EXPECT_TRUE(core::is_encrypted_file(target));
}

TEST_F(OpenSessionTest, ExternalOpenEditsAreRelockedAsANewVersionAndUnchangedCopiesAddNone)
{
    auto& w = signed_in_window();
    const fs::path target = make_container("plan.md", "version one\n");
    const std::string key = store::resolve_target_path(target);
    // Queues Yes for the warning first and then one code, in the order the window asks for them;
    // no answer may be left over.
    const auto external_open = [&] {
        select(target);
        MessageBox::set_next_answer(MessageBox::Button::Yes); // the warning
        answer_code();                                        // one code for the whole open
        w.open_external();
        ASSERT_TRUE(wait_idle());
        ASSERT_TRUE(wait_handed_over()) << notice().toStdString();
        EXPECT_EQ(MessageBox::pending_answers(), 0);
    };
    // Waits until the log holds exactly this many lines, one per hand-over.
    const auto handed_over = [&](int calls) {
        return tests::wait_until([&] {
            std::ifstream log(root() / "xdg-open.log");
            int lines = 0;
            for (std::string line; std::getline(log, line);) {
                ++lines;
            }
            return lines == calls;
        });
    };

    // With this set, the program that receives the copy appends the text to it, as an editor
    // saving would.
    tests::ScopedEnv edit("TARNWICK_FAKE_XDG_OPEN_APPEND", "edited outside\n");
    external_open();
    ASSERT_TRUE(handed_over(1)) << notice().toStdString();
    const fs::path copy = w.open_temp_file().toStdString();
    EXPECT_EQ(copy.parent_path().parent_path(), temp_root());
    // The log names the session folder's copy, so that is the file the program received.
    EXPECT_NE(tests::read_file(root() / "xdg-open.log").find(copy.string()), std::string::npos);
    EXPECT_EQ(tests::read_file(copy), "version one\nedited outside\n");
    EXPECT_TRUE(timer("external_open_timer")->isActive());
    // Opens in another program relock after 60 seconds, matching the audited "timeout=60".
    EXPECT_EQ(timer("external_open_timer")->interval(), 60000);
    EXPECT_EQ(status(), "External access started. The file will relock automatically in 60 seconds.");
    EXPECT_TRUE(preview_text().isEmpty()) << "a copy kept for another program is not previewed";
    const store::Rows audits = store::list_audit_logs(10);
    EXPECT_TRUE(std::any_of(audits.begin(), audits.end(), [](const store::Row& row) {
        return row.text("action") == "open_external" && row.text("details") == "timeout=60";
    }));

    // The timeout relocks the edited copy into the vault file and removes it.
    ASSERT_TRUE(QMetaObject::invokeMethod(timer("external_open_timer"), "timeout", Qt::DirectConnection));
    EXPECT_EQ(status(), desktop::qtr("external_auto_relock_done")) << notice().toStdString();
    EXPECT_TRUE(w.open_temp_file().isEmpty());
    EXPECT_EQ(plain_files_under(temp_root()), 0u);
    // After the relock the session folder is still watched for a late save.
    EXPECT_EQ(w.relocked_copy_folders(), std::vector<fs::path>{copy.parent_path()})
        << "the program may still save: its folder stays watched";
    // The edit added one version to the history.
    EXPECT_EQ(store::list_file_versions(key).size(), 1u);
    const fs::path check = root() / "check.md";
    (void)engine::decrypt_stream_to_path(target, VAULT_PASSWORD, check);
    EXPECT_EQ(tests::read_file(check), "version one\nedited outside\n");

    // The same file viewed outside but not changed: no version is pushed into the history.
    {
        tests::ScopedEnv no_edit("TARNWICK_FAKE_XDG_OPEN_APPEND", std::nullopt);
        external_open();
        ASSERT_TRUE(handed_over(2)) << notice().toStdString();
        // Relocked by hand inside the scope, before the environment variable comes back.
        w.relock_current();
    }
    EXPECT_EQ(status(), desktop::qtr("reencrypted_open_file"));
    EXPECT_EQ(plain_files_under(temp_root()), 0u);
    // The unchanged copy relocks without adding a version, so the history still holds one.
    EXPECT_EQ(store::list_file_versions(key).size(), 1u);

    // Restored: the first content is back, written in one step, and the restore was audited.
    const auto versions = store::list_file_versions(key);
    // The answer to the version list takes the form "id | created_at | text"; the first version
    // holds the content from before the edit.
    MessageBox::set_next_text(QString::fromStdString(std::to_string(versions.front().id) + " | " +
                                                     versions.front().created_at + " | x"));
    select(target);
    w.restore_version_dialog();
    EXPECT_EQ(status(), desktop::qtr("encrypted_version_restored")) << notice().toStdString();
    fs::remove(check);
    (void)engine::decrypt_stream_to_path(target, VAULT_PASSWORD, check);
    EXPECT_EQ(tests::read_file(check), "version one\n");
    // Counts every entry in the files folder other than the target, so a temporary file from the
    // restore would be caught.
    std::size_t beside = 0;
    for (const auto& entry : fs::directory_iterator(files_dir())) {
        beside += entry.path() == target ? 0 : 1;
    }
    EXPECT_EQ(beside, 0u) << "no temporary file is left beside the restored file";
}

TEST_F(OpenSessionTest, AFailedRelockKeepsTheCopyAndRestoreIsRefusedWhileItIsOpen)
{
    auto& w = signed_in_window();
    const fs::path target = make_container("draft.txt", "draft\n");
    tests::ScopedEnv edit("TARNWICK_FAKE_XDG_OPEN_APPEND", "more\n");
    select(target);
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    answer_code();
    w.open_external();
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(wait_handed_over()) << notice().toStdString();
    const fs::path copy = w.open_temp_file().toStdString();

    // The vault file's folder is gone: nothing can be written there.
    const fs::path moved = root() / "files-moved";
    // With the vault file's folder gone, the relock cannot write the new container.
    fs::rename(files_dir(), moved);
    ASSERT_TRUE(QMetaObject::invokeMethod(timer("external_open_timer"), "timeout", Qt::DirectConnection));
    EXPECT_TRUE(notice().startsWith("Relock: ")) << notice().toStdString();
    EXPECT_TRUE(notice().contains(desktop::qtr("relock_copy_kept")));
    EXPECT_NE(status(), desktop::qtr("external_auto_relock_done"));
    // The failed relock keeps the copy as the open file and stops its timer rather than retrying.
    EXPECT_EQ(w.open_temp_file(), QString::fromStdString(copy.string()));
    EXPECT_EQ(tests::read_file(copy), "draft\nmore\n");
    EXPECT_FALSE(timer("external_open_timer")->isActive());

    // Restoring a version now would be undone by the relock of the open copy.
    fs::rename(moved, files_dir());
    // This answer is never used: the restore is refused before the version list is shown.
    MessageBox::set_next_text(QStringLiteral("1 | x | y"));
    w.notice_bar().hide_notice();
    advance_clock(2s);
    select(target);
    w.restore_version_dialog();
    EXPECT_EQ(notice(), "Restore Version: " + desktop::qtr("restore_blocked_open_session"));
    EXPECT_EQ(MessageBox::pending_answers(), 1) << "the version list was never shown";
    // Leftover answers are cleared and prompts are answered unattended, so the relock below asks
    // nothing.
    MessageBox::reset();
    MessageBox::set_unattended(true);

    // With the folder back, a relock by hand succeeds and writes the edit.
    EXPECT_TRUE(w.relock_current());
    const fs::path check = root() / "check.txt";
    (void)engine::decrypt_stream_to_path(target, VAULT_PASSWORD, check);
    EXPECT_EQ(tests::read_file(check), "draft\nmore\n");
    EXPECT_EQ(plain_files_under(temp_root()), 0u);
}

// A stand-in for an editor: it keeps the copy open as an editor showing it does, saves (a new file
// renamed over the copy) and lets go when told, and saves once more when told again.
constexpr const char* EDITOR_STAND_IN = R"(
exec 3<"$1"
echo holding
read -r _ || exit 1
{ cat "$1"; printf 'saved late\n'; } >"$1.saving" && mv -f "$1.saving" "$1"
exec 3<&-
echo closed
read -r _ || exit 1
{ printf 'first\nsaved late\nsaved after the relock\n'; } >"$1.saving" && mv -f "$1.saving" "$1"
echo saved
)";

TEST_F(OpenSessionTest, AnEditorHoldingTheCopyPastTheTimeoutAndSavingLateLosesNoEdit)
{
    auto& w = signed_in_window();
    const fs::path target = make_container("notes.md", "first\n");
    const std::string key = store::resolve_target_path(target);
    select(target);
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    answer_code();
    w.open_external();
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(wait_handed_over()) << notice().toStdString();
    // The warning fires 15 seconds before the 60-second timeout: 60 - 15 = 45 seconds.
    EXPECT_EQ(timer("external_warning_timer")->interval(), 45000) << "15 s before the 60 s time-out";
    const fs::path copy = w.open_temp_file().toStdString();

    QProcess editor;
    // With bash -c the word "editor" becomes $0 and the copy's path becomes $1 in the script.
    editor.start("bash", {"-c", EDITOR_STAND_IN, "editor", QString::fromStdString(copy.string())});
    // Reads one line per poll and compares it with the word, so any other line read meanwhile is
    // dropped.
    const auto said = [&editor](const char* word) {
        return tests::wait_until(
            [&] {
                editor.waitForReadyRead(50);
                return editor.canReadLine() && editor.readLine().trimmed() == word;
            },
            20000);
    };
    ASSERT_TRUE(said("holding"));

    ASSERT_TRUE(QMetaObject::invokeMethod(timer("external_warning_timer"), "timeout", Qt::DirectConnection));
    EXPECT_TRUE(notice().contains("notes.md will be relocked in 15 seconds")) << notice().toStdString();

    // The time-out passes while the editor holds the copy: nothing is relocked or removed.
    ASSERT_TRUE(QMetaObject::invokeMethod(timer("external_open_timer"), "timeout", Qt::DirectConnection));
    EXPECT_TRUE(status().contains("still open in another program")) << status().toStdString();
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_EQ(w.open_temp_file(), QString::fromStdString(copy.string()));
    EXPECT_TRUE(timer("external_open_timer")->isActive()) << "it looks again shortly";
    timer("external_open_timer")->stop(); // the test says when it looks
    EXPECT_TRUE(store::list_file_versions(key).empty());

    // The editor saves and closes: the relock comes after a last warning.
    editor.write("save\n");
    ASSERT_TRUE(said("closed"));
    // Once the copy is free, the next timeout only gives a last warning and sets a 15-second
    // interval.
    ASSERT_TRUE(QMetaObject::invokeMethod(timer("external_open_timer"), "timeout", Qt::DirectConnection));
    EXPECT_TRUE(notice().contains("relocked in 15 seconds")) << notice().toStdString();
    EXPECT_EQ(timer("external_open_timer")->interval(), 15000);
    timer("external_open_timer")->stop();
    EXPECT_TRUE(fs::exists(copy));
    // The second timeout does the relock: the copy goes and the late save becomes one version.
    ASSERT_TRUE(QMetaObject::invokeMethod(timer("external_open_timer"), "timeout", Qt::DirectConnection));
    EXPECT_EQ(status(), desktop::qtr("external_auto_relock_done")) << notice().toStdString();
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(store::list_file_versions(key).size(), 1u);
    const fs::path check = root() / "check.md";
    (void)engine::decrypt_stream_to_path(target, VAULT_PASSWORD, check);
    EXPECT_EQ(tests::read_file(check), "first\nsaved late\n");

    // A save after the relock lands in the watched folder and becomes the next version.
    editor.write("save\n");
    ASSERT_TRUE(said("saved"));
    // The watched folder picks up the new file and relocks it as a second version without any
    // timer being triggered.
    ASSERT_TRUE(tests::wait_until([&] { return store::list_file_versions(key).size() == 2u; }, 20000))
        << notice().toStdString();
    EXPECT_TRUE(notice().contains("arrived after its relock")) << notice().toStdString();
    fs::remove(check);
    (void)engine::decrypt_stream_to_path(target, VAULT_PASSWORD, check);
    EXPECT_EQ(tests::read_file(check), "first\nsaved late\nsaved after the relock\n");
    EXPECT_EQ(plain_files_under(temp_root()), 0u);
    // The script exits after "saved"; waitForFinished covers the case where it has not yet ended.
    EXPECT_TRUE(editor.state() == QProcess::NotRunning || editor.waitForFinished(5000));

    // The session's end stops the watch and leaves nothing behind.
    w.panic_lock();
    EXPECT_TRUE(w.relocked_copy_folders().empty());
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
}

TEST_F(OpenSessionTest, ADefaultProgramThatFailsToOpenIsAnErrorAndRemovesTheCopy)
{
    auto& w = signed_in_window();
    const fs::path target = make_container("photo.xyz", "not an image\n");
    // The program that receives the copy ends with status 4, so the open counts as failed.
    tests::ScopedEnv fail("TARNWICK_FAKE_XDG_OPEN_EXIT", "4");
    select(target);
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    answer_code();
    w.open_external();
    ASSERT_TRUE(wait_idle());
    // The copy is removed once the failure is seen, which can come after the background job ends.
    ASSERT_TRUE(tests::wait_until([&] { return w.open_temp_file().isEmpty(); }, 20000))
        << status().toStdString();
    EXPECT_TRUE(notice().contains("could not be started (xdg-open ended with status 4)"))
        << notice().toStdString();
    EXPECT_FALSE(status().contains("External access started")) << status().toStdString();
    EXPECT_FALSE(timer("external_open_timer")->isActive());
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
    const store::Rows audits = store::list_audit_logs(10);
    // Only a failed open_external row may be logged, never a successful one.
    EXPECT_TRUE(std::none_of(audits.begin(), audits.end(), [](const store::Row& row) {
        return row.text("action") == "open_external" && row.text("status") == "success";
    }));
    EXPECT_TRUE(std::any_of(audits.begin(), audits.end(), [](const store::Row& row) {
        return row.text("action") == "open_external" && row.text("status") == "failed";
    }));
}

TEST_F(OpenSessionTest, CodePromptsNameTheirCodeAndActionAndAStepServesEachPurposeOnce)
{
    auto& w = window();
    const fs::path first = make_container("photo.txt", "first file\n");
    const fs::path second = make_container("other.txt", "second file\n");
    // Signing in spends the current step for sign-in only.
    const QString code = QString::fromStdString(totp_now());
    MessageBox::set_next_text(code);
    // Answers the trust-device question that follows the code at sign-in.
    MessageBox::set_next_answer(MessageBox::Button::No); // do not trust this device
    // The second AuthInput field takes the sign-in password.
    w.findChildren<QLineEdit*>("AuthInput")[1]->setText(LOGIN_PASSWORD);
    w.login();
    ASSERT_TRUE(w.is_signed_in()) << notice().toStdString();
    // The newest text prompt, or an empty record when there has been none.
    const auto last_prompt = [] {
        for (auto it = MessageBox::records().rbegin(); it != MessageBox::records().rend(); ++it) {
            if (it->kind == "text") {
                return *it;
            }
        }
        return MessageBox::Record{};
    };
    EXPECT_EQ(last_prompt().title, "Authenticator code to sign in");
    EXPECT_TRUE(last_prompt().text.contains("authenticator app")) << last_prompt().text.toStdString();

    set_vault_password(VAULT_PASSWORD);
    select(first);
    // The step already used for sign-in is still accepted for a preview, a different purpose.
    MessageBox::set_next_text(code);
    w.open_selected();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(last_prompt().title, "Authenticator code to preview photo.txt");
    EXPECT_EQ(preview_text(), "first file\n") << notice().toStdString();

    // The same step for the same purpose again is a replay.
    select(second);
    // The same step for another preview is refused as a replay, even though the file differs.
    MessageBox::set_next_text(code);
    w.open_selected();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(notice(), "Preview: The opening other.txt code is invalid.");
    EXPECT_NE(preview_text(), "second file\n");
}

TEST_F(OpenSessionTest, RestoreAcceptsOnlyCopiesInTheVersionsFolder)
{
    auto& w = signed_in_window();
    const fs::path target = make_container("v.txt", "current\n");
    const std::string key = store::resolve_target_path(target);
    const fs::path foreign = root() / "foreign.version";
    tests::write_file(foreign, "not ours");
    // The recorded version path lies outside the versions folder; 8 is the length of "not ours".
    store::add_file_version("admin", key, foreign.string(), 8);
    select(target);
    const auto versions = store::list_file_versions(key);
    ASSERT_EQ(versions.size(), 1u);
    MessageBox::set_next_text(QString::fromStdString(std::to_string(versions.front().id) + " | x | y"));
    // Selected again right before the dialog, after the version list was read.
    select(target);
    w.restore_version_dialog();
    EXPECT_TRUE(notice().contains("not in the versions folder")) << notice().toStdString();
    // The refused restore leaves the vault file encrypted.
    EXPECT_TRUE(core::is_encrypted_file(target));
}

TEST_F(OpenSessionTest, PermanentDecryptionOfALockedFileFailsBeforeAnyPassword)
{
    auto& w = signed_in_window();
    const fs::path target = make_container("final.txt", "final text\n");
    // Five global failures lock the file before any attempt.
    for (int i = 0; i < 5; ++i) {
        (void)store::record_file_access_failure(target);
    }
    select(target);
    // The lock is checked first: no code or password is asked and no job starts.
    w.decrypt_selected_file();
    EXPECT_TRUE(notice().startsWith("Decrypt File: This file is temporarily locked."))
        << notice().toStdString();
    EXPECT_FALSE(w.has_background_task());

    store::clear_file_access_attempts(target);
    w.notice_bar().hide_notice();
    select(target);
    answer_code();
    w.decrypt_selected_file();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(status(), desktop::qtr("decrypt_completed")) << notice().toStdString();
    // Permanent decryption writes the plaintext over the container in place.
    EXPECT_EQ(tests::read_file(target), "final text\n");
}

// A file made where key derivation is far costlier (a share from someone else, a file copied in)
// is opened only once the owner, told the time and memory it takes, agrees; the same password and
// code then go on without being asked again.
TEST_F(OpenSessionTest, ACostlyFileOpensOnlyOnceTheOwnerAgreesToItsTimeAndMemory)
{
    auto& w = signed_in_window();
    // The newest question prompt's text, or an empty string when there was none.
    const auto last_question = [] {
        const auto& records = MessageBox::records();
        const auto it = std::find_if(records.rbegin(), records.rend(), [](const MessageBox::Record& r) {
            return r.kind == "question";
        });
        return it == records.rend() ? QString() : it->text;
    };
    // The question must name the file and the "Argon2id memory of 8 MiB" text, and give an
    // estimate in seconds and MiB.
    const auto names_its_cost = [](const QString& question, const char* name) {
        return question.contains(name) && question.contains("Argon2id memory of 8 MiB") &&
               question.contains(QRegularExpression(R"(would take about [0-9.]+ s and \S+ MiB of memory)"));
    };

    const fs::path far = make_container("far.txt", "made elsewhere\n");
    make_costly(far, VAULT_PASSWORD);
    select(far);
    answer_code();
    // Declining stops before any password is tried, so no attempt record is written.
    MessageBox::set_next_answer(MessageBox::Button::No);
    w.open_selected();
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(names_its_cost(last_question(), "far.txt")) << last_question().toStdString();
    EXPECT_TRUE(preview_text().isEmpty());
    EXPECT_TRUE(status().contains("far costlier")) << status().toStdString();
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
    EXPECT_FALSE(store::get_file_access_attempt(far).has_value()) << "no password was tried";

    // The question is the owner's language, like every other question.
    desktop::set_current_language("fr");
    select(far);
    answer_code();
    MessageBox::set_next_answer(MessageBox::Button::No);
    w.open_selected();
    const bool idle = wait_idle();
    // The language is set back before the assertion, so a failed check does not leave the language
    // changed for later tests.
    desktop::set_current_language("en");
    ASSERT_TRUE(idle);
    // The question's own wording follows the language, while the memory text stays as checked.
    EXPECT_TRUE(last_question().contains("far.txt demande une derivation de cle") &&
                last_question().contains("Argon2id memory of 8 MiB"))
        << last_question().toStdString();

    select(far);
    answer_code();
    // Agreeing previews the file; the password field and the one code serve without another
    // prompt.
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    w.open_selected();
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(preview_text(), "made elsewhere\n") << notice().toStdString();
    EXPECT_EQ(MessageBox::pending_answers(), 0);

    const fs::path kept = make_container("kept.txt", "to keep plain\n");
    make_costly(kept, VAULT_PASSWORD);
    select(kept);
    answer_code();
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    // Permanent decryption asks the same cost question before writing the plaintext.
    w.decrypt_selected_file();
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(names_its_cost(last_question(), "kept.txt")) << last_question().toStdString();
    EXPECT_EQ(tests::read_file(kept), "to keep plain\n") << notice().toStdString();

    const fs::path package = files_dir() / "memo.svshare";
    tests::write_file(package, "shared memo\n");
    // The share package has its own password, passed to make_costly so the same password still
    // opens it.
    ASSERT_TRUE(engine::encrypt_file(package, "Share!Pass#2026", owner_session(), {}));
    make_costly(package, "Share!Pass#2026");
    // The answers are queued in prompt order: the file chooser's path, the share password, then
    // Yes to the cost question.
    MessageBox::set_next_paths(QStringList{QString::fromStdString(package.string())});
    MessageBox::set_next_text(QStringLiteral("Share!Pass#2026"));
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    w.share().open_share_viewer();
    EXPECT_TRUE(names_its_cost(last_question(), "memo.svshare")) << last_question().toStdString();
    ASSERT_FALSE(w.share().share_view_copy().empty()) << notice().toStdString();
    EXPECT_EQ(tests::read_file(w.share().share_view_copy()), "shared memo\n");
}

TEST_F(OpenSessionTest, StartupOpenOfAFolderFiltersAndOfAFileWaitsForTheSignIn)
{
    const fs::path folder = files_dir() / "Projects";
    fs::create_directories(folder);
    // Started with a folder path, the window filters the list by the folder's name instead of
    // opening anything.
    auto& w = window({"tarnwick", QString::fromStdString(folder.string())});
    ASSERT_TRUE(tests::wait_until([&] { return !w.startup_request().has_value(); }));
    EXPECT_EQ(w.findChild<QLineEdit*>("filter_line_edit")->text(), "Projects");
    ASSERT_FALSE(MessageBox::records().empty());
    EXPECT_TRUE(MessageBox::records().back().text.startsWith("Bu korumalı klasör"));
    EXPECT_EQ(status(), "Tarnwick folder handoff ready: Projects");
    // The first window is destroyed so the next start builds a fresh one.
    m_window.reset();

    // Signed out, the file waits; the sign-in hands it back and the empty vault password field
    // is asked for, with spaces around it as a person may type it.
    const fs::path file = make_container("letter.txt", "dear owner\n");
    // A file given with --open while signed out is held as a startup request.
    auto& again = window({"tarnwick", "--open", QString::fromStdString(file.string())});
    ASSERT_TRUE(tests::wait_until([this] { return notice().contains("opens once you have signed in"); }))
        << notice().toStdString();
    EXPECT_TRUE(again.startup_request().has_value()) << "nothing is dropped";
    // Queued in prompt order: the code for sign-in, No to trusting the device, the vault password,
    // the code for the open.
    answer_code();                                                  // the sign-in
    MessageBox::set_next_answer(MessageBox::Button::No);            // do not trust the device
    // Spaces around the password must be trimmed, or the open would fail.
    MessageBox::set_next_text(QString(" %1 ").arg(VAULT_PASSWORD)); // the vault password
    answer_code();                                                  // opening the file
    again.findChildren<QLineEdit*>("AuthInput")[1]->setText(LOGIN_PASSWORD);
    again.login();
    ASSERT_TRUE(again.is_signed_in()) << notice().toStdString();
    ASSERT_TRUE(tests::wait_until([this] { return !preview_text().isEmpty(); }, 20000))
        << notice().toStdString();
    EXPECT_EQ(preview_text(), "dear owner\n");
    EXPECT_EQ(status(), "Opened letter.txt with password verification");
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
    EXPECT_FALSE(again.startup_request().has_value());
}

TEST_F(OpenSessionTest, ALaterStartComesForwardAndWaitsItsTurn)
{
    const fs::path file = make_container("letter.txt", "dear owner\n");
    const fs::path folder = files_dir() / "Projects";
    fs::create_directories(folder);
    auto& w = window({"tarnwick", "--open", QString::fromStdString(file.string())});
    ASSERT_TRUE(tests::wait_until([this] { return notice().contains("opens once you have signed in"); }))
        << notice().toStdString();
    // Hidden, so the hand-off can show that it brings the window back.
    w.hide();

    // A second start arriving while a request waits.
    w.receive_hand_off({QString::fromStdString(folder.string())});
    EXPECT_TRUE(w.isVisible()) << "a later start brings the window forward";
    QCoreApplication::processEvents();
    // The folder request does not replace the waiting file request or jump ahead of it.
    EXPECT_EQ(w.startup_request()->path, file.string()) << "the waiting request keeps its place";
    EXPECT_TRUE(w.findChild<QLineEdit*>("filter_line_edit")->text().isEmpty());

    answer_code();
    MessageBox::set_next_answer(MessageBox::Button::No);
    MessageBox::set_next_text(QString::fromUtf8(VAULT_PASSWORD));
    answer_code();
    w.findChildren<QLineEdit*>("AuthInput")[1]->setText(LOGIN_PASSWORD);
    w.login();
    ASSERT_TRUE(w.is_signed_in()) << notice().toStdString();
    ASSERT_TRUE(tests::wait_until([this] { return !preview_text().isEmpty(); }, 20000))
        << notice().toStdString();
    // The folder filter is applied only after the file request ran.
    ASSERT_TRUE(tests::wait_until([&w] {
        return w.findChild<QLineEdit*>("filter_line_edit")->text() == "Projects";
    })) << "the later start's folder is shown after the first request ran";
    EXPECT_FALSE(w.startup_request().has_value());
}

// --- Every way out of the program ---------------------------------------------------------------

class QuitTest : public OpenSessionTest
{
protected:
    // The four kinds of open plain copy the quit tests end the window with.
    enum class Open { pdf_preview, external_unchanged, external_edited, share_viewer };

    // Leaves the window with `kind` open; returns the vault file concerned.
    fs::path open_one(Open kind)
    {
        auto& w = signed_in_window();
        const fs::path log = root() / "xdg-open.log";
        // The log is removed so that its appearing again marks this hand-over.
        fs::remove(log);
        if (kind == Open::pdf_preview) {
            const fs::path pdf = files_dir() / "manual.pdf";
            {
                QPdfWriter writer(QString::fromStdString(pdf.string()));
                QPainter painter(&writer);
                painter.drawText(QRect(400, 400, 8000, 2000), "A PDF");
            }
            EXPECT_TRUE(engine::encrypt_file(pdf, VAULT_PASSWORD, owner_session(), {}));
            open_preview_of(pdf);
            EXPECT_FALSE(w.open_temp_file().isEmpty()) << notice().toStdString();
            return pdf;
        }
        if (kind == Open::share_viewer) {
            const fs::path package = files_dir() / "memo.svshare";
            tests::write_file(package, "shared memo\n");
            EXPECT_TRUE(engine::encrypt_file(package, "Share!Pass#2026", owner_session(), {}));
            MessageBox::set_next_paths(QStringList{QString::fromStdString(package.string())});
            MessageBox::set_next_text(QStringLiteral("Share!Pass#2026"));
            // The share viewer decrypts the package and hands its copy to the default program,
            // shown by the log appearing.
            w.share().open_share_viewer();
            EXPECT_FALSE(w.share().share_view_copy().empty()) << notice().toStdString();
            EXPECT_TRUE(tests::wait_until([&log] { return fs::exists(log); }))
                << "handed to the default program";
            return package;
        }
        const fs::path target = make_container("plan.md", "version one\n");
        // Held in an optional so only the edited kind sets the variable; it lasts until the
        // function returns, after the hand-over was seen.
        std::optional<tests::ScopedEnv> edit;
        if (kind == Open::external_edited) {
            edit.emplace("TARNWICK_FAKE_XDG_OPEN_APPEND", "edited outside\n");
        }
        select(target);
        MessageBox::set_next_answer(MessageBox::Button::Yes);
        answer_code();
        w.open_external();
        EXPECT_TRUE(wait_idle());
        // The log line is written once the fake editor has saved; the timer runs once it ended.
        EXPECT_TRUE(tests::wait_until([&log] { return fs::exists(log); })) << notice().toStdString();
        EXPECT_TRUE(wait_handed_over()) << notice().toStdString();
        return target;
    }

    // Decrypts the vault file to check.out to show what it holds after a relock.
    std::string plain_text_of(const fs::path& container)
    {
        const fs::path check = root() / "check.out";
        fs::remove(check);
        (void)engine::decrypt_stream_to_path(container, VAULT_PASSWORD, check);
        return tests::read_file(check);
    }
};

TEST_F(QuitTest, EveryWayOutRelocksEditsAndLeavesNoPlainCopy)
{
    struct Way
    {
        const char* name;
        std::function<void(desktop::MainWindow&)> end;
    };
    // Installs the window's signal handlers, raises the signal in this process, then waits for the
    // window to report its shutdown done.
    const auto by_signal = [](int number) {
        return [number](desktop::MainWindow& w) {
            w.watch_termination_signals();
            ASSERT_EQ(std::raise(number), 0);
            ASSERT_TRUE(tests::wait_until([&w] { return w.shutdown_done(); }, 20000));
        };
    };
    const std::vector<Way> ways = {
        {"close", [](desktop::MainWindow& w) { EXPECT_TRUE(w.close()); }},
        {"quit", [](desktop::MainWindow& w) { w.quit_program(); }},
        {"SIGTERM", by_signal(SIGTERM)},
        {"SIGHUP", by_signal(SIGHUP)},
        {"session end", [](desktop::MainWindow& w) { w.end_of_desktop_session(); }},
    };
    const std::vector<std::pair<const char*, Open>> states = {
        {"PDF preview", Open::pdf_preview},
        {"external copy unchanged", Open::external_unchanged},
        {"external copy edited", Open::external_edited},
        {"share viewer", Open::share_viewer},
    };
    for (const Way& way : ways) {
        for (const auto& [state_name, state] : states) {
            SCOPED_TRACE(std::string(way.name) + " with " + state_name);
            // Each pair of way and state starts with a new window and an empty files folder.
            m_window.reset();
            fs::remove_all(files_dir());
            fs::create_directories(files_dir());
            const fs::path target = open_one(state);
            ASSERT_GT(regular_files_under(temp_root()), 0u) << "something plain is open";
            // The version count from before the window ends, to compare with afterwards.
            const std::size_t versions = store::list_file_versions(store::resolve_target_path(target)).size();
            way.end(window());
            EXPECT_TRUE(window().shutdown_done());
            EXPECT_EQ(regular_files_under(temp_root()), 0u) << "no file under the temporary root";
            EXPECT_TRUE(window().share().share_view_copy().empty());
            // An edited copy must be relocked as exactly one new version; an unchanged one must
            // add none.
            if (state == Open::external_edited) {
                EXPECT_EQ(plain_text_of(target), "version one\nedited outside\n") << "the edit is kept";
                EXPECT_EQ(store::list_file_versions(store::resolve_target_path(target)).size(), versions + 1)
                    << "as a new version";
            } else if (state == Open::external_unchanged) {
                EXPECT_EQ(store::list_file_versions(store::resolve_target_path(target)).size(), versions);
            }
        }
    }
}

TEST_F(QuitTest, OnScreenTheOwnerIsAskedBeforeAnEditIsRelockedAtQuit)
{
    const fs::path target = open_one(Open::external_edited);
    auto& w = window();
    show_window();
    const fs::path copy(w.open_temp_file().toStdString());

    // Cancel on the quit question keeps the window open and the copy in place.
    MessageBox::set_next_answer(MessageBox::Button::Cancel);
    EXPECT_FALSE(w.close()) << "Cancel keeps the program and the open copy";
    EXPECT_TRUE(w.isVisible());
    EXPECT_TRUE(fs::exists(copy));
    EXPECT_FALSE(w.shutdown_done());
    const MessageBox::Record& asked = MessageBox::records().back();
    EXPECT_EQ(asked.kind, "question");
    EXPECT_TRUE(asked.text.contains("plan.md")) << asked.text.toStdString();

    // Unchanged copies are not asked about: only edits are at stake.
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    EXPECT_TRUE(w.close());
    EXPECT_FALSE(fs::exists(copy));
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
    EXPECT_EQ(plain_text_of(target), "version one\nedited outside\n");
}

TEST_F(QuitTest, LeftoversOfAKilledRunAreSortedAtStartAndEditsRelockedAtSignIn)
{
    // An edited copy, as a run that ended without its shutdown leaves it (the destructor keeps
    // edits): fresh.
    const fs::path edited_target = open_one(Open::external_edited);
    const std::size_t versions = store::list_file_versions(store::resolve_target_path(edited_target)).size();
    // Destroying the window without a shutdown leaves the edited copy and its record.
    m_window.reset();
    ASSERT_EQ(regular_files_under(temp_root()), 2u) << "the edited copy and its record stay";

    // Copies an older run handed out: unchanged and changed, both long past any age limit.
    const auto plant = [this](const std::string& folder_name, const fs::path& target, bool change) {
        const fs::path folder = temp_root() / folder_name;
        fs::create_directories(folder);
        tests::write_file(folder / "old.txt", "as handed out\n");
        desktop::write_open_copy_record(folder,
                                        {target, "old.txt", desktop::file_sha256(folder / "old.txt")});
        if (change) {
            tests::write_file(folder / "old.txt", "as handed out\nand changed\n");
        }
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
        fs::last_write_time(folder / "old.txt", old);
        fs::last_write_time(folder, old);
        return folder;
    };
    const fs::path old_target = make_container("old.txt", "as handed out\n");
    const fs::path unchanged = plant("session-0123456789ab", old_target, false);
    const fs::path changed = plant("session-ba9876543210", old_target, true);
    tests::write_file(temp_root() / "temp_search" / "stray.txt", "found text");

    // Building the window sorts leftovers: unchanged copies and scratch folders go, copies with
    // edits stay and are listed.
    auto& w = window();
    EXPECT_FALSE(fs::exists(unchanged)) << "an untouched copy goes at once, whatever its age";
    EXPECT_FALSE(fs::exists(temp_root() / "temp_search"));
    ASSERT_TRUE(fs::exists(changed)) << "a copy with edits is never deleted silently";
    // The fresh edited copy of plan.md and the changed old.txt.
    ASSERT_EQ(w.leftover_copies().size(), 2u);
    EXPECT_TRUE(notice().contains("plan.md")) << notice().toStdString();
    EXPECT_TRUE(notice().contains("old.txt")) << notice().toStdString();

    // The next sign-in relocks them, asking once for the vault password.
    answer_code();
    MessageBox::set_next_answer(MessageBox::Button::No);
    MessageBox::set_next_text(QString::fromUtf8(VAULT_PASSWORD));
    w.findChildren<QLineEdit*>("AuthInput")[1]->setText(LOGIN_PASSWORD);
    w.login();
    ASSERT_TRUE(w.is_signed_in()) << notice().toStdString();
    EXPECT_TRUE(w.leftover_copies().empty()) << notice().toStdString();
    EXPECT_EQ(regular_files_under(temp_root()), 0u);
    EXPECT_EQ(plain_text_of(edited_target), "version one\nedited outside\n");
    EXPECT_EQ(store::list_file_versions(store::resolve_target_path(edited_target)).size(), versions + 1);
    EXPECT_EQ(plain_text_of(old_target), "as handed out\nand changed\n");
    EXPECT_TRUE(notice().contains("saved as new versions")) << notice().toStdString();
}

TEST_F(QuitTest, DeletingAnOpenFileClosesItsCopyOrRefusesWhileItHoldsEdits)
{
    auto& w = signed_in_window();
    store::set_owner_email("owner@example.com");
    // Three answers: Yes to the deletion, the owner's email and the sign-in password.
    const auto credentials = [] {
        MessageBox::set_next_answer(MessageBox::Button::Yes);
        MessageBox::set_next_text(QStringLiteral("owner@example.com"));
        MessageBox::set_next_text(QString::fromUtf8(LOGIN_PASSWORD));
    };
    const fs::path edited = open_one(Open::external_edited);
    select(edited);
    credentials();
    w.delete_selected_file();
    EXPECT_TRUE(notice().contains("holds edits")) << notice().toStdString();
    EXPECT_TRUE(fs::exists(edited)) << "nothing deleted";
    // All three answers are still queued, so the deletion was refused before any prompt.
    EXPECT_EQ(MessageBox::pending_answers(), 3) << "refused before any question";
    MessageBox::reset();
    MessageBox::set_unattended(true);
    MessageBox::set_recording(true);
    // The edited copy is relocked before the next open, which clears it from the window.
    ASSERT_TRUE(w.relock_current());

    const fs::path unchanged = open_one(Open::external_unchanged);
    const fs::path copy(w.open_temp_file().toStdString());
    select(unchanged);
    credentials();
    w.delete_selected_file();
    EXPECT_FALSE(fs::exists(unchanged)) << notice().toStdString();
    EXPECT_FALSE(fs::exists(copy)) << "its open copy was wiped";
    EXPECT_TRUE(w.open_temp_file().isEmpty());
    EXPECT_TRUE(w.is_signed_in()) << "no sign-out is needed for it";
    // No relock writes the deleted file back.
    EXPECT_FALSE(w.relock_current());
    EXPECT_FALSE(fs::exists(unchanged));
    EXPECT_EQ(plain_files_under(temp_root()), 0u);

    // Several at once: the open one among them is closed and wiped the same way.
    const fs::path open_again = open_one(Open::external_unchanged);
    const fs::path beside = make_container("beside.txt", "beside\n");
    auto* list = w.findChild<QListWidget*>("vault_file_list");
    list->clear();
    // Both files are added and selected, so the bulk deletion takes the open one and the other
    // together.
    for (const fs::path& path : {open_again, beside}) {
        auto* item = new QListWidgetItem(QString::fromStdString(path.filename().string()));
        item->setData(Qt::UserRole, QString::fromStdString(path.string()));
        list->addItem(item);
        item->setSelected(true);
    }
    credentials();
    w.bulk_delete_selected_files();
    EXPECT_FALSE(fs::exists(open_again)) << notice().toStdString();
    EXPECT_FALSE(fs::exists(beside));
    EXPECT_TRUE(w.open_temp_file().isEmpty());
    EXPECT_FALSE(w.relock_current());
    EXPECT_FALSE(fs::exists(open_again));
    EXPECT_EQ(plain_files_under(temp_root()), 0u);
}

TEST_F(QuitTest, FileInformationShowsSealedFieldsOnlyOnceTheFileWasOpened)
{
    auto& w = signed_in_window();
    const fs::path target = make_container("notes.txt", "text\n");
    select(target);
    w.refresh_file_info();
    const auto info = [&w] { return w.findChild<QPlainTextEdit*>("file_info_text_edit")->toPlainText(); };
    // Before the file is opened in this session, the watermark and creation time show as sealed.
    EXPECT_TRUE(info().contains("Watermark: sealed")) << info().toStdString();
    EXPECT_TRUE(info().contains("Created: sealed")) << info().toStdString();
    EXPECT_FALSE(info().contains("Watermark: -"));

    open_preview_of(target);
    select(target);
    w.refresh_file_info();
    EXPECT_TRUE(info().contains("Watermark: test-mark")) << info().toStdString();
    // After a preview the real watermark and creation time appear.
    EXPECT_TRUE(std::regex_search(info().toStdString(), std::regex(R"(Created: \d{4}-\d\d-\d\dT)")))
        << info().toStdString();

    // A panic lock and a new session forget what was opened, so the fields are sealed again.
    w.panic_lock();
    w.begin_session(store::authenticate_user("admin", LOGIN_PASSWORD));
    select(target);
    w.refresh_file_info();
    EXPECT_TRUE(info().contains("Watermark: sealed")) << "a new session has not opened it";
}

} // namespace
