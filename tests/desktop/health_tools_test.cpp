/*
 * Tests of the health tools reached through the window's health() controller: the health-check
 * dialog, the log viewer, onboarding, the diagnostics export and the update check. Each dialog is
 * answered ahead of time by a handler queued with MessageBox::set_next_dialog_handler, which reads
 * widgets by object name before closing the dialog. Message texts are read back afterwards from
 * MessageBox::records() through last_record. UpdateCheckTest serves a manifest, its Ed25519
 * signature and a package from a loopback HttpTestServer, and SetUp writes the matching public key
 * under the program's release folder. publish must run before check_for_updates so that
 * /version.json has a response.
 */
#include "core/crypto.h"
#include "core/encoding.h"
#include "desktop/admin/health_controller.h"
#include "platform/structured_log.h"
#include "store/db.h"
#include "store/security_records.h"
#include "tests/desktop/vault_test_support.h"
#include "tests/support/http_test_server.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <memory>

namespace {
namespace fs = std::filesystem;
using desktop::MessageBox;

// Lets unique_ptr release an OpenSSL key through EVP_PKEY_free, so the fixture's m_key is freed
// when the fixture goes away.
struct PkeyDeleter
{
    void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;

std::string public_pem(EVP_PKEY* key)
{
    // The memory BIO collects the PEM text and is freed through BIO_free when the function
    // returns.
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    EXPECT_EQ(PEM_write_bio_PUBKEY(bio.get(), key), 1);
    char* data = nullptr;
    // BIO_get_mem_data only points into the BIO's own buffer, so the text is copied into the
    // returned string before the BIO is freed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(len));
}

// Ed25519 takes no separate digest, so EVP_DigestSignInit gets null for the digest and the whole
// message goes to one EVP_DigestSign call.
std::string ed25519_sign(EVP_PKEY* key, std::string_view message)
{
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key), 1);
    // An Ed25519 signature is 64 bytes, so the buffer is sized up front; length goes in as the
    // capacity and comes back as the written size.
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EXPECT_EQ(EVP_DigestSign(ctx.get(),
                             reinterpret_cast<unsigned char*>(signature.data()),
                             &length,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()),
              1);
    return signature;
}

// The text of the one read-only box of a dialog run by the window.
QString dialog_text(QDialog& dialog, const char* name)
{
    auto* box = dialog.findChild<QPlainTextEdit*>(name);
    // A missing box gives an empty string, so the caller's comparison fails instead of
    // dereferencing null.
    return box != nullptr ? box->toPlainText() : QString();
}

// The rows of a list of a dialog, top to bottom, each as its column texts.
std::vector<QStringList> tree_rows(QDialog& dialog, const char* name)
{
    std::vector<QStringList> rows;
    auto* tree = dialog.findChild<QTreeWidget*>(name);
    if (tree == nullptr) {
        // With no tree of that name there are no rows, and the callers' size checks report it.
        return rows;
    }
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        const QTreeWidgetItem* item = tree->topLevelItem(i);
        QStringList columns;
        for (int c = 0; c < tree->columnCount(); ++c) {
            columns << item->text(c);
        }
        // Column 0's Qt::UserRole data is appended after the visible columns, so its index equals
        // the tree's column count. The health tree's mark and text columns put the pass/warn/fail
        // state at index 2.
        columns << item->data(0, Qt::UserRole).toString();
        rows.push_back(columns);
    }
    return rows;
}

class HealthToolsTest : public tests::VaultWindowTest
{
protected:
    // The text of the last recorded message of `kind`, or empty.
    static QString last_record(const QString& kind, QString* title = nullptr)
    {
        // Walks from the newest record back, so the latest message of that kind wins; title is
        // only written on a match.
        for (auto it = MessageBox::records().rbegin(); it != MessageBox::records().rend(); ++it) {
            if (it->kind == kind) {
                if (title != nullptr) {
                    *title = it->title;
                }
                return it->text;
            }
        }
        return {};
    }
};

TEST_F(HealthToolsTest, HealthCheckReadsTheStoreAndHidesCountsSignedOut)
{
    // Seeds one user, one note, one password item, one extension policy and one trusted device
    // before the window is built, so the check has nonzero store contents to report.
    store::create_user(OWNER, LOGIN_PASSWORD);
    (void)store::upsert_secure_note(OWNER, "bank", "sealed");
    (void)store::upsert_secure_item(OWNER, "password", "mail", "sealed");
    store::set_extension_policy("PDF", "aesgcm");
    store::save_trusted_device(OWNER, "host|linux|x86_64", "host");
    // The trailing CRLF must be dropped by the check, since the update source line has to end
    // exactly at version.json.
    tests::write_file(store::get_app_dir() / "update_url.txt", "https://updates.example/version.json\r\n");
    auto& w = window();

    QString text;
    std::vector<QStringList> rows;
    // Only the text column of each row is joined into text; rows keeps every column for the mark
    // checks below.
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        dialog.show();
        rows = tree_rows(dialog, "health_check_tree");
        QStringList lines;
        for (const QStringList& row : rows) {
            lines << row.value(1);
        }
        text = lines.join('\n');
        capture(dialog, "health_check_dialog.png");
        dialog.findChild<QPushButton*>("close_button")->click();
        return dialog.result();
    });
    w.health().show_health_check();
    const QStringList lines = text.split('\n');
    // Signed out the report has 21 lines, and notes and password items read 0 although one of each
    // was stored, because counts are hidden without a session.
    ASSERT_EQ(lines.size(), 21) << text.toStdString();
    EXPECT_EQ(lines[1], "Database: initialized");
    EXPECT_EQ(lines[4], "Update source: https://updates.example/version.json");
    EXPECT_EQ(lines[8], "Trusted devices: 1");
    EXPECT_EQ(lines[9], "Extension policies: 1");
    EXPECT_EQ(lines[10], "Secure notes: 0");
    EXPECT_EQ(lines[11], "Password items: 0");
    EXPECT_EQ(lines[20], "Version: " TARNWICK_VERSION);
    // Each line carries its mark: no owner address yet is a warning, a valid signature a pass.
    ASSERT_EQ(rows.size(), 21U);
    EXPECT_EQ(rows[1].value(0), "WARN");
    EXPECT_EQ(rows[1].value(2), "warn");
    // Row 19 is the signature line: its state must be pass when its text ends in ": ok" and fail
    // otherwise, whatever the signature outcome is here.
    EXPECT_EQ(rows[19].value(2), rows[19].value(1).endsWith(": ok") ? "pass" : "fail")
        << rows[19].join(" | ").toStdString();

    w.begin_session(store::authenticate_user(OWNER, LOGIN_PASSWORD));
    // After sign-in the report is read directly as text, and the same indexes now show the stored
    // note and item.
    const QStringList signed_in = w.health().health_check_text().split('\n');
    EXPECT_EQ(signed_in[10], "Secure notes: 1");
    EXPECT_EQ(signed_in[11], "Password items: 1");
    EXPECT_NE(signed_in[5], "Secret store: unknown");
}

TEST_F(HealthToolsTest, LogViewerShowsTheTailAndOnboardingItsSteps)
{
    auto& w = window();
    // Two status events in order; the viewer must list the later one first.
    platform::log_event("status", {{"message", "log viewer line"}});
    platform::log_event("status", {{"message", "the newest line"}});
    std::vector<QStringList> rows;
    int shown_after_filter = -1;
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        dialog.show();
        rows = tree_rows(dialog, "log_tree");
        capture(dialog, "log_viewer_dialog.png");
        // The filter is typed in upper case; one visible row means it matches "log viewer line"
        // without regard to case.
        dialog.findChild<QLineEdit*>("log_filter_line_edit")->setText("VIEWER LINE");
        auto* tree = dialog.findChild<QTreeWidget*>("log_tree");
        shown_after_filter = 0;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            shown_after_filter += tree->topLevelItem(i)->isHidden() ? 0 : 1;
        }
        dialog.reject();
        return dialog.result();
    });
    w.health().show_log_viewer();
    // Newest first, in time, event and message columns rather than raw JSON.
    ASSERT_GE(rows.size(), 2U);
    EXPECT_EQ(rows[0].value(1), "status");
    EXPECT_EQ(rows[0].value(2), "the newest line");
    EXPECT_FALSE(rows[0].value(0).isEmpty());
    EXPECT_EQ(rows[1].value(2), "log viewer line");
    EXPECT_EQ(shown_after_filter, 1) << "the filter keeps only the matching row";

    QString practices;
    MessageBox::set_next_dialog_handler([&](QDialog& dialog) {
        dialog.show();
        EXPECT_EQ(dialog.windowTitle(), "Getting Started");
        practices = dialog_text(dialog, "best_practices_text");
        capture(dialog, "onboarding_dialog.png");
        dialog.reject();
        return dialog.result();
    });
    w.health().show_onboarding();
    EXPECT_TRUE(practices.startsWith("Best practices:\n- Keep the recovery code outside the device."));
}

TEST_F(HealthToolsTest, DiagnosticsExportNeedsTheOwnerAndSignsTheBundle)
{
    auto& w = window();
    const fs::path target = root() / "out" / "diag.zip";
    // A save path is queued, but signed out the export must stop before asking for it, so the
    // answer stays pending and no file is written.
    MessageBox::set_next_paths(QStringList{QString::fromStdString(target.string())});
    w.health().export_diagnostics_dialog();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(MessageBox::pending_answers(), 1) << "no file may be asked for while signed out";
    // Clears the queued answer and records, turns unattended answering and recording back on, and
    // drops the signed-out window so signed_in_window builds a fresh one.
    MessageBox::reset();
    MessageBox::set_unattended(true);
    MessageBox::set_recording(true);
    m_window.reset();

    auto& owner = signed_in_window();
    MessageBox::set_next_paths(QStringList{QString::fromStdString(target.string())});
    owner.health().export_diagnostics_dialog();
    ASSERT_TRUE(fs::exists(target));
    // The information message names the bundle and the signature file written beside it with a
    // .sig suffix.
    EXPECT_EQ(last_record("information"),
              QString::fromStdString(target.string() + "\n\nSignature:\n" + target.string() + ".sig"));
    // 64 bytes is the size of one Ed25519 signature.
    EXPECT_EQ(tests::read_file(fs::path(target.string() + ".sig")).size(), 64U);
}

// The update check against a manifest served over loopback HTTP.
class UpdateCheckTest : public HealthToolsTest
{
protected:
    void SetUp() override
    {
        HealthToolsTest::SetUp();
        // A fresh Ed25519 key per test; only its public half is written to disk for the check to
        // verify against.
        m_key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
        ASSERT_TRUE(m_key);
        fs::create_directories(root() / "program" / "release");
        tests::write_file(root() / "program" / "release" / "update-public-key.pem", public_pem(m_key.get()));
        // A 300000-byte package served at a fixed path; its SHA-256 is what a correct manifest
        // names.
        m_package = std::string(300000, 'p');
        m_server.set_response("/pkg/tarnwick-next.bin", {200, {}, m_package});
        // Points the update check at the loopback server's manifest.
        tests::write_file(store::get_app_dir() / "update_url.txt", m_server.base_url() + "/version.json\n");
    }

    void publish(const std::string& version, const std::string& digest, bool signed_manifest)
    {
        // The manifest is built by plain concatenation, so version and digest go in unescaped and
        // must not contain quotes.
        const std::string manifest = "{\"desktop_version\": \"" + version +
                                     "\", \"release_notes\": [\"Faster\"], \"download_url_windows\": \"" +
                                     m_server.base_url() +
                                     "/pkg/tarnwick-next.bin\", \"desktop_sha256\": \"" + digest + "\"}";
        m_server.set_response("/version.json", {200, {}, manifest});
        // An unsigned manifest leaves /version.sig without a configured response.
        if (signed_manifest) {
            // The signature covers exactly the manifest bytes served, so any change to the
            // manifest text breaks verification.
            m_server.set_response("/version.sig", {200, {}, ed25519_sign(m_key.get(), manifest)});
        }
    }

    std::size_t package_requests() const
    {
        // Counts requests for the package path, showing whether a download was attempted.
        std::size_t count = 0;
        for (const auto& request : m_server.requests()) {
            count += request.path == "/pkg/tarnwick-next.bin" ? 1 : 0;
        }
        return count;
    }

    fs::path updates() const { return store::get_app_dir() / "updates"; }

    Pkey m_key;
    std::string m_package;
    tests::HttpTestServer m_server;
};

TEST_F(UpdateCheckTest, UpToDateShowsTheVersions)
{
    // Same version as the running build and an empty digest: the result is informational and the
    // package is never requested.
    publish(TARNWICK_VERSION, "", true);
    window().health().check_for_updates();
    QString title;
    const QString text = last_record("information", &title);
    EXPECT_EQ(title, "Check for Updates");
    EXPECT_TRUE(text.contains("Manifest version: " TARNWICK_VERSION)) << text.toStdString();
    EXPECT_TRUE(text.contains("Manifest signature verified: Yes"));
    EXPECT_EQ(package_requests(), 0U);
}

TEST_F(UpdateCheckTest, NewerSignedVersionIsDownloadedAfterItsDigestMatches)
{
    // Appending ".1" makes the manifest version newer, and the hex SHA-256 of the package lets
    // verification pass; the queued Yes accepts the download.
    publish(
        std::string(TARNWICK_VERSION) + ".1", core::to_hex(core::sha256(core::as_bytes(m_package))), true);
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    window().health().check_for_updates();
    QString title;
    EXPECT_TRUE(last_record("question", &title).contains("Manifest signature verified: Yes"));
    EXPECT_EQ(title, "Check for Updates");
    EXPECT_EQ(tests::read_file(updates() / "tarnwick-next.bin"), m_package);
    // A successful download leaves no partial file behind.
    EXPECT_FALSE(fs::exists(updates() / "tarnwick-next.bin.part"));
    EXPECT_TRUE(last_record("information", &title).contains("tarnwick-next.bin"));
    EXPECT_EQ(title, "Update Downloaded");
}

TEST_F(UpdateCheckTest, UnsignedManifestIsShownButNothingDownloaded)
{
    // Even with Yes queued, an unsigned manifest gives a warning and the package is never
    // requested.
    publish("9.0.0", core::to_hex(core::sha256(core::as_bytes(m_package))), false);
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    window().health().check_for_updates();
    const QString text = last_record("warning");
    EXPECT_TRUE(text.contains("Latest version: 9.0.0")) << text.toStdString();
    EXPECT_TRUE(text.contains("Manifest signature verified: No"));
    EXPECT_TRUE(text.contains("not downloaded"));
    EXPECT_EQ(package_requests(), 0U);
    EXPECT_FALSE(fs::exists(updates() / "tarnwick-next.bin"));
}

TEST_F(UpdateCheckTest, DigestMismatchDeletesTheDownload)
{
    // 64 hex digits is a well-formed digest that does not match the package, so it is fetched once
    // and then both the file and its partial copy are removed.
    publish("9.0.0", std::string(64, 'a'), true);
    MessageBox::set_next_answer(MessageBox::Button::Yes);
    window().health().check_for_updates();
    QString title;
    const QString text = last_record("critical", &title);
    EXPECT_EQ(title, "Check for Updates");
    EXPECT_TRUE(text.contains("Downloaded update hash verification failed")) << text.toStdString();
    EXPECT_EQ(package_requests(), 1U);
    EXPECT_FALSE(fs::exists(updates() / "tarnwick-next.bin"));
    EXPECT_FALSE(fs::exists(updates() / "tarnwick-next.bin.part"));
}

} // namespace
