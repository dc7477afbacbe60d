/*
 * Turns a selected vault file into a share package and manages what follows from it. A build
 * decrypts the vault file into a scratch folder and re-encrypts a copy with a package password.
 * That password is derived from the recipient's email when recipient binding applies. It writes
 * metadata and instructions beside the package, swaps all three into the "shares" folder through
 * staging names, then copies them to the owner's folder. The package list toggles revocation in
 * the metadata files. The viewer checks that metadata, decrypts into a temp folder and hands the
 * copy to the default program. It keeps one copy in `m_share_view_copy`, which a single-shot timer
 * or `discard_share_view_copy` removes before the next copy is made.
 */
#include "desktop/share/share_controller.h"

#include "core/encoding.h"
#include "core/environment.h"
#include "core/errors.h"
#include "core/random.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/open/open_copy_files.h"
#include "desktop/rules/ui_open.h"
#include "desktop/rules/ui_share.h"
#include "desktop/share/share_dialog.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/cipher_policy.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/file_protection.h"
#include "engine/password_rules.h"
#include "platform/structured_log.h"
#include "store/db.h"
#include "store/security_records.h"
#include "store/settings.h"

#include <QDialog>
#include <QDir>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStandardPaths>
#include <QTimer>
#include <QVBoxLayout>

#include <array>
#include <exception>
#include <fstream>
#include <iterator>

namespace desktop {

namespace fs = std::filesystem;

namespace {

// Subfolder names under the window's external temp root: one for package builds, one for viewer
// copies.
constexpr std::string_view TEMP_SHARE_DIR = "temp_share";
constexpr std::string_view TEMP_SHARE_VIEW_DIR = "temp_share_view";
// The name the viewer decrypts to before the recorded name is known.
constexpr std::string_view INCOMING_COPY_NAME = ".incoming";
// Combined with a leading dot and a random tag to name the staged files in "shares".
constexpr std::string_view STAGING_SUFFIX = ".staging";
// Metadata is a few hundred bytes; anything far larger is not ours.
constexpr std::uintmax_t MAX_METADATA_BYTES = 1 << 20;
// Pixel sizes handed to `QDialog::resize` for the package list and the recipient list.
constexpr int PACKAGES_WIDTH = 760;
constexpr int PACKAGES_HEIGHT = 460;
constexpr int RECIPIENTS_WIDTH = 680;
constexpr int RECIPIENTS_HEIGHT = 420;

// Creates the folder on every call; an existing folder is no error, and only a real failure
// throws.
fs::path shares_folder()
{
    const fs::path folder = store::get_app_dir() / SHARES_DIR_NAME;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw core::Error("Could not create " + folder.string() + ": " + ec.message());
    }
    return folder;
}

// Appends the metadata suffix to the whole name rather than replacing the extension, so
// "a.svshare" keeps ".svshare" and gains the suffix after it.
fs::path metadata_path_of(const fs::path& package)
{
    return fs::path(package.string() + std::string(SHARE_METADATA_SUFFIX));
}

// Truncates any earlier content; the stream state is checked after the flush, so a failed open and
// a failed write both throw.
void write_text_file(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
        throw core::Error("Could not write " + path.string());
    }
}

// The metadata file's text; nullopt when there is none. A file that is there but cannot be read
// (or is no plain file, or is far too large) throws: its checks must not be skipped.
std::optional<std::string> read_metadata_file(const fs::path& path)
{
    // `symlink_status` does not follow links, so a link in the metadata's place counts as no
    // regular file and throws below. An error while reading the status is treated like no file at
    // all.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        return std::nullopt;
    }
    // `file_size` runs only for a regular file, and its `ec` is tested after it, so a size that
    // cannot be read also throws.
    if (!fs::is_regular_file(status) || fs::file_size(path, ec) > MAX_METADATA_BYTES || ec) {
        throw core::Error("The share package metadata cannot be read: " + path.string());
    }
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A stream that failed to open is neither good nor at end of file, so it throws instead of
    // yielding an empty text.
    if (!in.good() && !in.eof()) {
        throw core::Error("The share package metadata cannot be read: " + path.string());
    }
    return text;
}

// What a package build needs from the window, taken once the dialog is answered.
struct ShareBuild
{
    // The encrypted vault file that is decrypted with `vault_password` and the session's account
    // key.
    fs::path vault_file;
    std::string vault_name;
    core::SecureBytes vault_password;
    // Either the typed share password or a value derived from it and the recipient's email; it is
    // the only key the package is encrypted with.
    core::SecureBytes package_password;
    std::string algorithm;
    // Days written into the watermark, the metadata and the instructions; `share_selected_file`
    // replaces the default with the dialog's parsed value.
    int expiry_days = DEFAULT_SHARE_EXPIRY_DAYS;
    std::string metadata_text;
    std::string readme_text;
    // Held in an `UnlockScope` only while the vault file is decrypted.
    std::vector<fs::path> container_folders;
};

// The three package files at their final names: package, metadata, instructions.
std::array<fs::path, 3> final_paths(const fs::path& shares, const std::string& vault_name)
{
    // The stem comes from the vault name, so each vault file has one fixed set of names, and a new
    // build for it replaces the previous set.
    const std::string stem = share_package_stem(vault_name);
    const std::string package = stem + std::string(SHARE_PACKAGE_SUFFIX);
    return {shares / package,
            metadata_path_of(shares / package),
            shares / (stem + std::string(SHARE_README_SUFFIX))};
}

/**
 * Decrypts the vault file into `scratch`, encrypts a copy of it as the package and writes the
 * metadata and instructions beside it; then moves the three into "shares" under staging names and
 * renames them over the finals only once all three are there, so a failed build leaves an earlier
 * package of the same name whole. Returns the package path.
 */
fs::path
build_share_package(const ShareBuild& build, const store::UserSession& session, const fs::path& scratch)
{
    // The plain copy keeps the vault file's own name inside the scratch folder.
    const fs::path plain = scratch / build.vault_name;
    {
        // The scope lives only for the decryption block and ends at the closing brace, before any
        // package file is made. The metadata `decrypt_stream_to_path` returns is not needed here.
        const UnlockScope scope(build.container_folders);
        static_cast<void>(engine::decrypt_stream_to_path(
            build.vault_file, core::as_text(build.vault_password), plain, core::view(session.account_key)));
    }
    // Computing the finals also creates "shares" if missing, so a folder error surfaces before any
    // encryption work.
    const std::array<fs::path, 3> finals = final_paths(shares_folder(), build.vault_name);
    const fs::path package = scratch / finals[0].filename();
    std::error_code ec;
    // The copy takes the package's final filename and keeps the plain file's modification time. An
    // error in the copy or in either time call is reported as a copy failure.
    fs::copy_file(plain, package, fs::copy_options::overwrite_existing, ec);
    if (!ec) {
        fs::last_write_time(package, fs::last_write_time(plain, ec), ec);
    }
    if (ec) {
        throw core::Error("Could not copy " + build.vault_name + " for the package: " + ec.message());
    }
    // The plain decryption is no longer needed once copied, so it goes before the encryption
    // starts.
    engine::best_effort_secure_delete(plain);
    engine::EncryptOptions options;
    // A seven-day expiry gives the watermark "share:7d".
    options.watermark = "share:" + std::to_string(build.expiry_days) + "d";
    options.algorithm = build.algorithm;
    options.bind_to_account = false;
    // The viewer names its copy after this, so the recipient's program sees the file's type.
    options.name_override = build.vault_name;
    options.scratch_copy = true;
    // The encryption works on `package` itself; that same path is moved into "shares" as the
    // package below.
    if (!engine::encrypt_file(package, core::as_text(build.package_password), session, options)) {
        throw core::Error("Could not encrypt the share package for " + build.vault_name);
    }
    const std::array<fs::path, 3> made = {
        package, scratch / finals[1].filename(), scratch / finals[2].filename()};
    write_text_file(made[1], build.metadata_text);
    write_text_file(made[2], build.readme_text);

    // Four random bytes give eight hex characters. The staged package becomes "." + final name +
    // "." + tag + the staging suffix, which keeps it apart from the finals and from a staging set
    // of another build.
    const std::string tag = core::to_hex(core::random_bytes(4));
    std::array<fs::path, 3> staged;
    for (std::size_t i = 0; i < finals.size(); ++i) {
        staged[i] = finals[i].parent_path() /
                    ("." + finals[i].filename().string() + "." + tag + std::string(STAGING_SUFFIX));
    }
    // If any move fails, every staged path is deleted, including ones not yet made, and the finals
    // in "shares" are untouched.
    try {
        for (std::size_t i = 0; i < finals.size(); ++i) {
            move_file(made[i], staged[i]);
        }
    } catch (...) {
        for (const fs::path& path : staged) {
            engine::best_effort_secure_delete(path);
        }
        throw;
    }
    // Renames go in order: package, metadata, instructions. If the third rename fails, the package
    // and metadata already renamed over their finals are deleted with the staged files. Only the
    // instructions file that was already there remains.
    for (std::size_t i = 0; i < finals.size(); ++i) {
        fs::rename(staged[i], finals[i], ec);
        if (ec) {
            // Half a set would pair a package with the wrong metadata: none is better.
            const std::string reason = ec.message();
            for (std::size_t j = 0; j < finals.size(); ++j) {
                engine::best_effort_secure_delete(staged[j]);
                if (j < i) {
                    engine::best_effort_secure_delete(finals[j]);
                }
            }
            throw core::Error("Could not put the share package in place: " + reason);
        }
    }
    // The package's path inside "shares", which `deliver_share_package` copies from.
    return finals[0];
}

/**
 * Copies the three package files from "shares" into `folder` (made when missing), replacing
 * files of the same names there, and returns the delivered package's path. A package saved in
 * "shares" itself is left where it is. A failure removes the copies made so far.
 */
fs::path deliver_share_package(const fs::path& package, const fs::path& folder)
{
    // Creating the folder first means a typed path that does not exist yet is accepted; a path
    // that exists but is no folder throws.
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder)) {
        throw core::Error("Could not save the share package in " + folder.string() + ": " +
                          (ec ? ec.message() : std::string("not a folder")));
    }
    // When the owner picked "shares" itself, nothing is copied, so no file is copied onto itself.
    if (fs::equivalent(folder, package.parent_path(), ec)) {
        return package;
    }
    // The instructions file is found through the package name less its last extension. This
    // matches the stem `final_paths` used when the package suffix is a single extension.
    const std::string stem = package.stem().string();
    const std::array<fs::path, 3> sources = {package,
                                             metadata_path_of(package),
                                             package.parent_path() /
                                                 (stem + std::string(SHARE_README_SUFFIX))};
    std::vector<fs::path> made;
    // Copies are made in package, metadata, instructions order. On a failure, only the copies
    // already made are removed. Files those copies replaced are not brought back.
    for (const fs::path& source : sources) {
        const fs::path target = folder / source.filename();
        fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
        if (ec) {
            const std::string reason = ec.message();
            for (const fs::path& copy : made) {
                fs::remove(copy, ec);
            }
            throw core::Error("Could not save the share package in " + folder.string() + ": " + reason);
        }
        made.push_back(target);
    }
    return folder / package.filename();
}

// A read-only text list and a row of buttons; the caller adds the buttons.
struct ListDialog
{
    QDialog dialog;
    QPlainTextEdit* text = nullptr;
    QHBoxLayout* buttons = nullptr;

    // The text edit and the button row are children of `dialog`, which owns and deletes them with
    // itself.
    ListDialog(QWidget* parent, const QString& name, const QString& title, int width, int height)
        : dialog(parent)
    {
        dialog.setObjectName(name);
        dialog.setWindowTitle(title);
        dialog.resize(width, height);
        auto* layout = new QVBoxLayout(&dialog);
        text = new QPlainTextEdit(&dialog);
        text->setObjectName(name + "_text_edit");
        text->setReadOnly(true);
        text->setAccessibleName(title);
        layout->addWidget(text);
        buttons = new QHBoxLayout();
        buttons->addStretch();
        layout->addLayout(buttons);
    }

    // A button that closes the dialog with `code`.
    QPushButton* add_button(const QString& object_name, const QString& caption, int code)
    {
        // The lambda captures the `ListDialog`; this holds because the button is a child of
        // `dialog` and cannot outlive the struct.
        auto* button = new QPushButton(caption, &dialog);
        button->setObjectName(object_name);
        buttons->addWidget(button);
        // `done(code)` ends `exec` with `code`, which is how the caller tells which button was
        // pressed.
        QObject::connect(button, &QPushButton::clicked, &dialog, [this, code] { dialog.done(code); });
        return button;
    }
};

// Result codes of the list dialogs beyond Accepted and Rejected.
constexpr int ACTION_ONE = 2;
// The values 2 and 3 are chosen to sit above `Rejected` (0) and `Accepted` (1), so they cannot be
// confused with them.
constexpr int ACTION_TWO = 3;

} // namespace

// The timer is parented to the controller, so Qt deletes it with the controller.
ShareController::ShareController(MainWindow& window, QObject* parent)
    : QObject(parent)
    , m_window(window)
    , m_share_view_timer(new QTimer(this))
{
    m_share_view_timer->setObjectName("share_view_timer");
    // Single-shot: each viewer copy gets one removal, and a new `start` replaces the pending
    // time-out.
    m_share_view_timer->setSingleShot(true);
    connect(m_share_view_timer, &QTimer::timeout, this, &ShareController::discard_share_view_copy);
}

void ShareController::register_actions(std::map<QString, std::function<void()>>& handlers)
{
    // Assignment replaces any handler already registered under the same key.
    handlers["share_file"] = [this] { share_selected_file(); };
    handlers["share_packages"] = [this] { manage_share_packages(); };
    handlers["share_viewer"] = [this] { open_share_viewer(); };
    handlers["trusted_recipients"] = [this] { manage_trusted_recipients(); };
}

// --- Making a package ---------------------------------------------------------------------------

void ShareController::share_selected_file()
{
    m_window.touch_activity();
    // Declared outside the `try` so the handler can tell whether a wrong-password error concerns
    // the selected file.
    QString target;
    try {
        // The guards run in this order and each throws into the handler below, so no dialog opens
        // when one fails.
        m_window.ensure_runtime_safe_for_sensitive_ops();
        m_window.require_session();
        m_window.ensure_feature_allowed("allow_share_exports", "share_file");
        target = m_window.selected_vault_file();
        m_window.check_file_not_locked(target);
        ShareBuild build;
        // The vault password is checked before the dialog, so a wrong one ends the action before
        // any answers are typed.
        build.vault_password = m_window.validate_vault_password();

        std::vector<std::pair<QString, QString>> recipients;
        for (const store::Row& row : store::list_trusted_recipients(m_window.session()->username)) {
            recipients.emplace_back(to_qstring(row.text("recipient_name")),
                                    to_qstring(row.text("recipient_email")));
        }
        // Taken before the modal dialog, so a lock and re-login during it can be detected
        // afterwards.
        const quint64 generation = m_window.session_generation();
        // The dialog's suggested save folder falls back to the home folder when no Documents
        // location is known.
        QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        if (documents.isEmpty()) {
            documents = QDir::homePath();
        }
        ShareDialog dialog(recipients, documents, &m_window);
        const int answer = MessageBox::exec_dialog(dialog);
        // The password is copied out and the dialog's field cleared before the answer is judged,
        // so a cancelled dialog is cleared too.
        core::SecureBytes share_password = typed_password(dialog.share_password());
        dialog.clear_password();
        // A lock while the dialog was up ended the session the vault password belongs to.
        if (answer != QDialog::Accepted || !m_window.session_is_current(generation) || !m_window.session()) {
            return;
        }
        if (share_password.empty()) {
            throw core::Error(tr_text("share_password_required"));
        }
        // Parsing happens only after acceptance; a bad value throws into the handler like any
        // other failure.
        build.expiry_days = parse_share_expiry_days(to_std(dialog.expiry_days()));
        const std::string email = core::to_lower_ascii(core::trim(to_std(dialog.recipient_email())));
        // The dialog refuses these in place; a form answered past it is held to the same rules.
        if (!email.empty() && !is_valid_recipient_email(email)) {
            throw core::Error(tr_format("recipient_email_invalid", {{"email", email}}));
        }
        const fs::path save_folder(to_std(dialog.save_folder()));
        if (save_folder.empty()) {
            throw core::Error(tr_text("share_folder_required"));
        }
        const std::string name = std::string(core::trim(to_std(dialog.recipient_name())));
        const std::string note = std::string(core::trim(to_std(dialog.delivery_note())));
        // Binding needs both the enterprise control and an email. With the control on but no
        // email, the package takes the typed share password unchanged.
        const bool bound = store::get_enterprise_controls().recipient_bound_shares && !email.empty();
        build.package_password =
            bound ? engine::derive_recipient_package_password(core::as_text(share_password), email)
                  : std::move(share_password);

        build.vault_file = fs::path(to_std(target));
        // Only the filename is used for naming and for the scratch copy, never the folder it came
        // from.
        build.vault_name = build.vault_file.filename().string();
        build.algorithm = engine::choose_algorithm(std::string_view(to_std(m_window.algorithm_field())));
        build.container_folders = m_window.active_container_folders();
        // Built the same way as `final_paths` builds its package name, so the audit entry and the
        // instructions name the file that is written.
        const std::string package_name =
            share_package_stem(build.vault_name) + std::string(SHARE_PACKAGE_SUFFIX);
        ShareMetadataFields fields;
        fields.source_name = build.vault_name;
        fields.created_at = share_time_text(core::now());
        fields.expires_in_days = build.expiry_days;
        fields.recipient_name = name;
        fields.recipient_email_masked = mask_recipient_email(email);
        // With no email, the metadata carries an empty hash, which the viewer's
        // `check.recipient_hash.empty()` test accepts without a comparison.
        fields.recipient_email_hash =
            email.empty() ? std::string() : engine::hash_recipient_identifier(email);
        fields.recipient_binding = bound;
        fields.delivery_note = note;
        build.metadata_text = share_metadata_json(fields);
        build.readme_text = share_readme_text(package_name,
                                              build.vault_name,
                                              name,
                                              fields.recipient_email_masked,
                                              build.expiry_days,
                                              bound,
                                              note);

        // The scratch folder is wiped whether the build succeeds or throws, and before delivery,
        // so no plain data outlives the build.
        const fs::path scratch = create_session_folder(m_window.external_temp_root() / TEMP_SHARE_DIR);
        fs::path package;
        try {
            package = build_share_package(build, *m_window.session(), scratch);
        } catch (...) {
            wipe_tree(scratch);
            throw;
        }
        wipe_tree(scratch);
        // The set in "shares" is the one the package list revokes and restores; the owner
        // delivers the copy from the folder of their choice.
        package = deliver_share_package(package, save_folder);

        // The recipient is remembered under the name typed, or under the email when no name was
        // given.
        if (!email.empty()) {
            store::upsert_trusted_recipient(m_window.session()->username, name.empty() ? email : name, email);
        }
        // Logged only after the package is built and delivered, so a failed export leaves no
        // success entry.
        store::log_audit(m_window.session()->username,
                         "share_export",
                         build.vault_file.string(),
                         "success",
                         "share=" + package_name);
        const QString path = to_qstring(package.string());
        // The last argument keys the notice by path, so the same package is announced once.
        m_window.show_notice_once(
            "info",
            qtr("share_file"),
            to_qstring(tr_format("share_package_created", {{"path", package.string()}})),
            "share-created:" + path);
        m_window.set_status(to_qstring(tr_format("share_created_for", {{"name", build.vault_name}})));
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        // A wrong-password message is routed to the window's wrong-password handling only when a
        // file was selected. Any other failure is shown as its own text.
        if (!target.isEmpty() && is_wrong_password_message(to_std(message))) {
            m_window.handle_wrong_file_password(target);
            m_window.show_notice_once(
                "critical", qtr("share_file"), qtr("wrong_file_password"), "share-password:" + target);
        } else {
            m_window.show_notice_once("critical", qtr("share_file"), message, "share-file:" + message);
        }
    }
}

// --- Package list and revocation ----------------------------------------------------------------

void ShareController::manage_share_packages()
{
    m_window.touch_activity();
    try {
        // Without a session the list is refused up front, with no exception.
        if (!m_window.session()) {
            m_window.show_notice_once("critical", qtr("share_packages"), qtr("please_log_in_first"));
            return;
        }
        // Each round re-reads "shares" and the metadata, so after a toggle the list shows the new
        // state.
        for (;;) {
            const fs::path shares = shares_folder();
            std::vector<std::pair<std::string, core::Json>> packages;
            std::error_code ec;
            // An error opening or advancing the iterator ends the listing quietly with what was
            // found so far.
            for (fs::directory_iterator it(shares, ec), end; !ec && it != end; it.increment(ec)) {
                const std::string name = it->path().filename().string();
                // Only regular files ending in the package suffix are listed; their metadata files
                // are read alongside, not listed.
                if (!name.ends_with(SHARE_PACKAGE_SUFFIX) || !it->is_regular_file()) {
                    continue;
                }
                core::Json metadata = core::Json::object();
                try {
                    if (const auto text = read_metadata_file(metadata_path_of(it->path()))) {
                        metadata = parse_share_metadata_or_empty(*text);
                    }
                } catch (const core::Error&) {
                    // The list shows what it can; an unreadable record counts as empty here.
                }
                packages.emplace_back(name, std::move(metadata));
            }
            // Sorted by filename so the listing and the later choice appear in a stable order.
            std::sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) {
                return a.first < b.first;
            });

            ListDialog list(
                &m_window, "share_packages_dialog", qtr("share_packages"), PACKAGES_WIDTH, PACKAGES_HEIGHT);
            list.text->setPlainText(to_qstring(share_package_list_text(packages)));
            list.add_button("revoke_restore_button", "Revoke / Restore", ACTION_ONE);
            list.add_button("close_button", qtr("close"), QDialog::Rejected);
            // The loop ends unless Revoke / Restore was pressed with at least one package and a
            // live session.
            if (MessageBox::exec_dialog(list.dialog) != ACTION_ONE || packages.empty() ||
                !m_window.session()) {
                return;
            }
            QStringList names;
            for (const auto& package : packages) {
                names << to_qstring(package.first);
            }
            const auto chosen =
                MessageBox::get_item(&m_window, qtr("share_packages"), "Share package:", names);
            // A name typed into the picker that matches no listed package ends the action.
            if (!chosen || !names.contains(*chosen)) {
                return;
            }
            const fs::path metadata_path = metadata_path_of(shares / to_std(*chosen));
            core::Json record = core::Json::object();
            // Unlike the listing, a toggle must not treat a damaged record as empty: an unreadable
            // file or a non-object throws.
            if (const auto text = read_metadata_file(metadata_path)) {
                record = core::parse_json(*text);
                if (!record.is_object()) {
                    throw core::Error("The share package metadata is not a record: " +
                                      metadata_path.string());
                }
            }
            // A package with no metadata file starts from an empty record, so the toggle creates
            // the file.
            write_text_file(metadata_path,
                            share_metadata_text(toggle_share_revocation(std::move(record), core::now())));
        }
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        m_window.show_notice_once("critical", qtr("share_packages"), message, "share-packages:" + message);
    }
}

// --- The share viewer ---------------------------------------------------------------------------

ShareViewerCheck ShareController::validate_share_metadata(const fs::path& package) const
{
    // A missing metadata file is passed on as nullopt; `check_share_metadata` decides what that
    // means.
    return check_share_metadata(read_metadata_file(metadata_path_of(package)), core::now());
}

void ShareController::open_share_viewer()
{
    m_window.touch_activity();
    try {
        // Unlike building and the lists, no session is required, only the runtime guard.
        m_window.ensure_runtime_safe_for_sensitive_ops();
        const auto chosen = MessageBox::get_open_file_name(
            &m_window, qtr("share_viewer"), to_qstring(shares_folder().string()), "Secure Share (*.svshare)");
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        const fs::path package(to_std(*chosen));
        // The metadata is judged before any prompt, so a revoked or expired package is refused
        // without asking for a password.
        const ShareViewerCheck check = validate_share_metadata(package);
        std::string email;
        // The email is asked only for a bound package and is normalised the same way as at build
        // time: trimmed and lower-cased.
        if (check.recipient_bound) {
            const auto answer = MessageBox::get_text(&m_window, qtr("share_viewer"), "Recipient email");
            if (!answer || answer->trimmed().isEmpty()) {
                return;
            }
            email = core::to_lower_ascii(core::trim(to_std(*answer)));
        }
        auto typed =
            MessageBox::get_text(&m_window, qtr("share_viewer"), qtr("vault_password"), QLineEdit::Password);
        if (!typed || typed->isEmpty()) {
            return;
        }
        core::SecureBytes password = typed_password(*typed);
        // The typed text is zeroed once copied into the secure buffer.
        typed->fill(QChar(0));
        // A recorded hash lets a wrong email be refused before decryption. With no hash, a bound
        // package still goes on to the derivation and decryption.
        if (check.recipient_bound && !check.recipient_hash.empty() &&
            engine::hash_recipient_identifier(email) != check.recipient_hash) {
            throw core::Error(std::string(SHARE_RECIPIENT_MISMATCH_MESSAGE));
        }
        if (check.recipient_bound) {
            // The same derivation as the build, so the owner's share password and the right email
            // give back the package password.
            password = engine::derive_recipient_package_password(core::as_text(password), email);
        }

        // One viewer copy at a time: the previous one goes before a new one is made.
        discard_share_view_copy();
        const fs::path folder = create_session_folder(m_window.external_temp_root() / TEMP_SHARE_VIEW_DIR);
        fs::path copy;
        try {
            // Decrypted under a fixed name first, because the recorded original name is only known
            // from the returned metadata.
            const fs::path incoming = folder / INCOMING_COPY_NAME;
            engine::DecryptOptions options;
            core::EncryptionMetadata record;
            try {
                // The first attempt uses default options. A costly key derivation raises an error
                // carrying its cost, the owner is asked, and only then is the decryption repeated
                // with `AllowCostly`. A refusal wipes the folder and only sets the status.
                record = engine::decrypt_stream_to_path(package, core::as_text(password), incoming, options);
            } catch (const engine::CostlyKeyDerivationError& costly) {
                // A package from someone else may ask for any cost: the owner decides.
                if (!m_window.allow_costly_file("share_viewer", *chosen, costly.cost(), costly.estimate())) {
                    wipe_tree(folder);
                    m_window.set_status(QString::fromUtf8(costly.what()));
                    return;
                }
                options.kdf_cost_limit = engine::KdfCostLimit::AllowCostly;
                record = engine::decrypt_stream_to_path(package, core::as_text(password), incoming, options);
            }
            // The name comes from the recorded original name and the package's own filename, so
            // the default program sees the original file type.
            copy = folder / share_view_copy_name(record.original_name, package.filename().string());
            std::error_code ec;
            fs::rename(incoming, copy, ec);
            if (ec) {
                throw core::Error("Could not name the viewer copy " + copy.filename().string() + ": " +
                                  ec.message());
            }
            // Marked read-only before the handover; any failure up to here wipes the whole folder.
            engine::harden_temp_file(copy, /*read_only=*/true);
        } catch (...) {
            wipe_tree(folder);
            throw;
        }
        // Recorded before the program starts, so a copy handed over is still removed if the start
        // throws.
        m_share_view_copy = copy;
        // The window's time-out is in seconds; 300 becomes 300000 ms.
        m_share_view_timer->start(m_window.external_open_timeout() * 1000);
        start_default_program(copy);
        m_window.set_status(qtr("opened_external"));
    } catch (const std::exception& error) {
        MessageBox::critical(&m_window, qtr("share_viewer"), QString::fromUtf8(error.what()));
    }
}

void ShareController::discard_share_view_copy()
{
    // The timer is stopped first, so a call from elsewhere leaves no time-out pending for a later
    // copy.
    m_share_view_timer->stop();
    if (m_share_view_copy.empty()) {
        return;
    }
    remove_temp_path(m_share_view_copy);
    std::error_code ec;
    // The status is read without following links. A path that is still there is logged, and the
    // path is forgotten either way, so removal is not retried.
    if (fs::exists(fs::symlink_status(m_share_view_copy, ec))) {
        platform::log_event("warn",
                            {{"message", "The share viewer copy could not be removed"},
                             {"path", m_share_view_copy.string()}});
    }
    m_share_view_copy.clear();
}

// --- Trusted recipients -------------------------------------------------------------------------

void ShareController::manage_trusted_recipients()
{
    m_window.touch_activity();
    try {
        if (!m_window.session()) {
            m_window.show_notice_once("critical", qtr("trusted_recipients"), qtr("please_log_in_first"));
            return;
        }
        for (;;) {
            // Rows are reloaded each round; `lines` is built from them in the same order, which
            // the delete step relies on.
            const store::Rows rows = store::list_trusted_recipients(m_window.session()->username);
            QStringList lines;
            for (const store::Row& row : rows) {
                lines << to_qstring(
                    trusted_recipient_line(row.text("recipient_name"), row.text("recipient_email")));
            }
            ListDialog list(&m_window,
                            "trusted_recipients_dialog",
                            qtr("trusted_recipients"),
                            RECIPIENTS_WIDTH,
                            RECIPIENTS_HEIGHT);
            // An empty list shows a fixed text instead of a blank area.
            list.text->setPlainText(lines.isEmpty() ? to_qstring(NO_TRUSTED_RECIPIENTS_TEXT)
                                                    : lines.join("\n"));
            list.add_button("add_update_button", "Add / Update", ACTION_ONE);
            list.add_button("delete_recipient_button", qtr("delete_recipient"), ACTION_TWO);
            list.add_button("close_button", qtr("close"), QDialog::Rejected);
            const int choice = MessageBox::exec_dialog(list.dialog);
            // A lock while the list was open ends the action before any change is made.
            if (!m_window.session()) {
                return;
            }
            if (choice == ACTION_ONE) {
                const auto name =
                    MessageBox::get_text(&m_window, qtr("trusted_recipients"), "Recipient name:");
                // An empty or cancelled name or email ends the action rather than reshowing the
                // list.
                if (!name || name->trimmed().isEmpty()) {
                    return;
                }
                const auto email =
                    MessageBox::get_text(&m_window, qtr("trusted_recipients"), "Recipient email:");
                if (!email || email->trimmed().isEmpty()) {
                    return;
                }
                // Trimmed then lower-cased ASCII, as in the share dialog, so one address maps to
                // one stored recipient.
                const std::string address = core::to_lower_ascii(to_std(email->trimmed()));
                if (!is_valid_recipient_email(address)) {
                    throw core::Error(tr_format("recipient_email_invalid", {{"email", address}}));
                }
                store::upsert_trusted_recipient(
                    m_window.session()->username, to_std(name->trimmed()), address);
            } else if (choice == ACTION_TWO) {
                // With nothing to delete, the list is shown again.
                if (rows.empty()) {
                    continue;
                }
                const auto chosen =
                    MessageBox::get_item(&m_window, qtr("trusted_recipients"), "Recipient:", lines);
                // The row, not the text: a name may itself hold " | ".
                const qsizetype index = chosen ? lines.indexOf(*chosen) : -1;
                if (index < 0) {
                    return;
                }
                store::remove_trusted_recipient(rows[static_cast<std::size_t>(index)].text("recipient_email"),
                                                m_window.session()->username);
            } else {
                // Close, or any other way out of the dialog, ends the loop.
                return;
            }
        }
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        m_window.show_notice_once(
            "critical", qtr("trusted_recipients"), message, "trusted-recipients:" + message);
    }
}

} // namespace desktop
