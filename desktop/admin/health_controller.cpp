/*
 * Provides the health, log, diagnostics, update and onboarding actions. health_state gathers one
 * snapshot from the window, the store, the engine and the mail module. health_check_lines and
 * health_check_marks turn that snapshot into rows, which are paired by index. The log viewer shows
 * the newest log lines first, with a live filter. The update check only offers a download after
 * the manifest signature has been verified. Every action first calls touch_activity on the window.
 */
#include "desktop/admin/health_controller.h"

#include "core/environment.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/rules/ui_health.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/native_backend.h"
#include "mail/mailer.h"
#include "platform/diagnostics_export.h"
#include "platform/structured_log.h"
#include "platform/update_utils.h"
#include "store/config.h"
#include "store/db.h"
#include "store/security_records.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QDialog>
#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextOption>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <exception>
#include <filesystem>

namespace desktop {
namespace fs = std::filesystem;

namespace {

// The number of log lines fetched for the viewer.
constexpr int LOG_VIEWER_LINES = 300;

// The log's UTC stamp as the owner's local date and time to the second; text that is no stamp
// stays as it is.
QString log_time_text(const std::string& stamp)
{
    const QString text = to_qstring(stamp);
    // The stamp is parsed as ISO 8601 with milliseconds. Text that does not parse is returned
    // unchanged.
    const QDateTime time = QDateTime::fromString(text, Qt::ISODateWithMs);
    return time.isValid() ? time.toLocalTime().toString("yyyy-MM-dd HH:mm:ss") : text;
}

// A mark is mapped to its translation key. Pass, and any value outside the three cases, reach the
// line after the switch and give the pass key.
const char* health_mark_key(HealthMark mark)
{
    switch (mark) {
    case HealthMark::warn:
        return "health_warn";
    case HealthMark::fail:
        return "health_fail";
    case HealthMark::pass:
        break;
    }
    return "health_pass";
}

// This untranslated name is stored as item data, so it stays the same whatever the display
// language.
QString health_mark_name(HealthMark mark)
{
    switch (mark) {
    case HealthMark::warn:
        return "warn";
    case HealthMark::fail:
        return "fail";
    case HealthMark::pass:
        break;
    }
    return "pass";
}

// The job chips' colours: green for done, orange for waiting on the owner, red for trouble.
QColor health_mark_colour(HealthMark mark)
{
    switch (mark) {
    case HealthMark::warn:
        return QColor(0xbd, 0x5f, 0x2e);
    case HealthMark::fail:
        return QColor(0x9a, 0x3d, 0x2e);
    case HealthMark::pass:
        break;
    }
    return QColor(0x2f, 0x6f, 0x45);
}

QPlainTextEdit* read_only_text(const QString& text, const QString& name, QWidget* parent)
{
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName(name);
    box->setReadOnly(true);
    // Paths and log lines may be one long word; they wrap anywhere rather than add a sideways
    // scroll bar to a box whose lines otherwise wrap.
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    box->setPlainText(text);
    return box;
}

QPushButton* dialog_button(const QString& text, const QString& name, QWidget* parent)
{
    auto* button = new QPushButton(text, parent);
    button->setObjectName(name);
    button->setAccessibleName(text);
    return button;
}

// Joins with newlines, so each health line is a line of its own.
QString joined(const std::vector<std::string>& lines)
{
    QStringList list;
    for (const std::string& line : lines) {
        list << to_qstring(line);
    }
    return list.join('\n');
}

// A missing or null member gives an empty string. A string is returned as is, and any other JSON
// value as its dump, so the number 3 gives "3".
std::string manifest_text(const core::Json& manifest, const char* name)
{
    const auto it = manifest.find(name);
    if (it == manifest.end() || it->is_null()) {
        return {};
    }
    return it->is_string() ? it->get<std::string>() : core::dump_json(*it);
}

// A missing or non-array member gives no notes. Elements that are not strings are dumped as JSON.
std::vector<std::string> manifest_notes(const core::Json& manifest)
{
    std::vector<std::string> notes;
    const auto it = manifest.find("release_notes");
    if (it == manifest.end() || !it->is_array()) {
        return notes;
    }
    for (const auto& note : *it) {
        notes.push_back(note.is_string() ? note.get<std::string>() : core::dump_json(note));
    }
    return notes;
}

} // namespace

HealthController::HealthController(MainWindow& window, QObject* parent)
    : QObject(parent)
    , m_window(window)
{}

void HealthController::register_actions(std::map<QString, std::function<void()>>& handlers)
{
    handlers["health_check"] = [this] { show_health_check(); };
    handlers["log_viewer"] = [this] { show_log_viewer(); };
    handlers["diagnostics_export"] = [this] { export_diagnostics_dialog(); };
    handlers["check_updates"] = [this] { check_for_updates(); };
    handlers["getting_started"] = [this] { show_onboarding(); };
}

QString HealthController::update_manifest_source() const
{
    return to_qstring(platform::default_update_source());
}

// Builds a fresh snapshot on each call, including the forced guard refresh.
QString HealthController::health_check_text()
{
    return joined(health_check_lines(health_state()));
}

HealthState HealthController::health_state()
{
    // The refresh is forced, so the guard fields read at the end of this method are current.
    m_window.refresh_runtime_guard_state(/*force=*/true);
    HealthState state;
    state.signed_in = m_window.is_signed_in();
    // When signed in, the signed-in name is used (empty if the window has none). Signed out, the
    // primary username is used.
    const std::string username = state.signed_in ? m_window.signed_in_username().value_or(std::string())
                                                 : store::get_primary_username();
    const fs::path vault = m_window.vault_root();
    std::error_code ec;
    // Uses the error-code overload, so an unreadable path counts as "not a folder" rather than
    // throwing. In that case the secret-store and repack fields keep their defaults.
    if (!vault.empty() && fs::is_directory(vault, ec)) {
        // A locked vault folder cannot be listed, and an unlisted folder would read as nothing to
        // repack.
        const UnlockScope scope = m_window.unlocked_directory(m_window.active_container_folders());
        const engine::IntegrityReport report = engine::collect_integrity_report(vault, username);
        state.secret_store = report.secret_store;
        state.repack_needed_files = report.repack_needed_files;
    }
    const mail::MailResult mail_state = mail::get_mail_diagnostics();
    state.mail_diagnostics = mail_state.message;
    state.mail_ready = mail_state.ok;
    state.owner_email = store::get_config("owner_email");
    state.vault_root = vault.string();
    state.watcher_running = m_window.watcher_running();
    state.update_source = to_std(update_manifest_source());
    // Integer division truncates, so 90 seconds reads as 1 minute.
    state.session_timeout_minutes = static_cast<std::int64_t>(m_window.session_timeout_seconds() / 60);
    // The counts below are for the primary user, not for the signed-in name.
    const std::string primary = store::get_primary_username();
    state.trusted_devices = store::list_trusted_devices(primary).size();
    state.extension_policies = store::list_extension_policies().size();
    // Notes and items are counted only when signed in. Otherwise they keep their defaults.
    if (state.signed_in) {
        state.secure_notes = store::list_secure_notes(primary).size();
        state.password_items = store::list_secure_items(primary).size();
    }
    const store::PerformanceControls performance = store::get_performance_controls();
    state.chunk_size_mb = performance.chunk_size_mb;
    state.ram_open_mb = performance.ram_open_mb;
    const engine::BackendStatus backend = engine::backend_status();
    state.native_backend =
        to_std(qtr(backend.available ? "native_backend_ready" : "native_backend_fallback"));
    state.native_backend_version = backend.version;
    state.runtime_risk = m_window.runtime_guard_state().has_runtime_risk;
    state.reverse_tools = m_window.runtime_guard_state().integrity_findings;
    state.debugger_flags = m_window.runtime_guard_state().debugger_findings;
    state.config_signature_valid = m_window.config_signature_state().valid;
    state.program_version = to_std(MainWindow::program_version());
    return state;
}

void HealthController::show_health_check()
{
    m_window.touch_activity();
    const HealthState state = health_state();
    const std::vector<std::string> lines = health_check_lines(state);
    const std::vector<HealthMark> marks = health_check_marks(state);
    QDialog dialog(&m_window);
    dialog.setObjectName("health_check_dialog");
    dialog.setWindowTitle(qtr("health_check"));
    dialog.resize(640, 440);
    auto* layout = new QVBoxLayout(&dialog);
    auto* tree = new QTreeWidget(&dialog);
    tree->setObjectName("health_check_tree");
    tree->setAccessibleName(qtr("health_check"));
    tree->setRootIsDecorated(false);
    tree->setColumnCount(2);
    tree->setHeaderHidden(true);
    tree->setWordWrap(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    // Lines and marks are paired by index. A line without a mark shows as pass.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const HealthMark mark = i < marks.size() ? marks[i] : HealthMark::pass;
        auto* item = new QTreeWidgetItem(tree);
        item->setText(0, qtr(health_mark_key(mark)));
        item->setData(0, Qt::UserRole, health_mark_name(mark));
        item->setText(1, to_qstring(lines[i]));
        item->setToolTip(1, to_qstring(lines[i]));
        item->setTextAlignment(0, Qt::AlignCenter);
        item->setForeground(0, QBrush(Qt::white));
        item->setBackground(0, QBrush(health_mark_colour(mark)));
        QFont bold = item->font(0);
        bold.setBold(true);
        item->setFont(0, bold);
    }
    tree->resizeColumnToContents(0);
    // 16 px are added to the fitted width so the coloured chip has room around its text.
    tree->setColumnWidth(0, tree->columnWidth(0) + 16);
    layout->addWidget(tree, 1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* close = dialog_button(qtr("close"), "close_button", &dialog);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(close);
    layout->addLayout(row);
    MessageBox::exec_dialog(dialog);
}

void HealthController::show_log_viewer()
{
    m_window.touch_activity();
    // At most the last LOG_VIEWER_LINES lines are read.
    const std::vector<std::string> lines = platform::tail_logs(LOG_VIEWER_LINES);
    QDialog dialog(&m_window);
    dialog.setObjectName("log_viewer_dialog");
    dialog.setWindowTitle(qtr("log_viewer"));
    dialog.resize(760, 500);
    auto* layout = new QVBoxLayout(&dialog);
    auto* filter = new QLineEdit(&dialog);
    filter->setObjectName("log_filter_line_edit");
    filter->setPlaceholderText(qtr("log_filter_placeholder"));
    filter->setAccessibleName(qtr("log_filter_placeholder"));
    filter->setClearButtonEnabled(true);
    layout->addWidget(filter);
    auto* tree = new QTreeWidget(&dialog);
    tree->setObjectName("log_tree");
    tree->setAccessibleName(qtr("log_viewer"));
    tree->setRootIsDecorated(false);
    tree->setUniformRowHeights(true);
    tree->setHeaderLabels({qtr("log_time"), qtr("log_event"), qtr("log_message")});
    // Newest first: what just happened is what the owner came to read.
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        // Blank lines are skipped, so they never become empty rows.
        if (core::trim(*line).empty()) {
            continue;
        }
        const LogRow parsed = parse_log_row(*line);
        auto* item = new QTreeWidgetItem(tree);
        item->setText(0, log_time_text(parsed.time));
        item->setToolTip(0, to_qstring(parsed.time));
        item->setText(1, to_qstring(parsed.event));
        item->setText(2, to_qstring(parsed.message));
        item->setToolTip(2, to_qstring(parsed.message));
    }
    // A placeholder row is added only when every line was blank or none came back. It fills only
    // the message column.
    if (tree->topLevelItemCount() == 0) {
        auto* item = new QTreeWidgetItem(tree);
        item->setText(2, "No logs yet.");
    }
    tree->resizeColumnToContents(0);
    tree->resizeColumnToContents(1);
    layout->addWidget(tree, 1);
    // The filter rebuilds each row from the displayed text, so the time it matches against is the
    // local formatted time, not the raw stamp. The placeholder row is filtered like any other row.
    connect(filter, &QLineEdit::textChanged, tree, [tree](const QString& text) {
        const std::string query = to_std(text);
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = tree->topLevelItem(i);
            const LogRow row{to_std(item->text(0)), to_std(item->text(1)), to_std(item->text(2))};
            item->setHidden(!log_row_matches(row, query));
        }
    });
    auto* row = new QHBoxLayout();
    auto* export_button = dialog_button(qtr("diagnostics_export"), "diagnostics_export_button", &dialog);
    // The export goes through the action registry, so it runs the same checks as the menu.
    connect(export_button, &QPushButton::clicked, &dialog, [this] {
        m_window.trigger_action("diagnostics_export");
    });
    auto* close = dialog_button(qtr("close"), "close_button", &dialog);
    close->setDefault(true);
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(export_button);
    row->addStretch(1);
    row->addWidget(close);
    layout->addLayout(row);
    MessageBox::exec_dialog(dialog);
}

void HealthController::export_diagnostics_dialog()
{
    m_window.touch_activity();
    const QString title = qtr("diagnostics_export");
    if (!m_window.is_signed_in()) {
        // The bundle describes the whole store; only the owner takes it out of the device.
        m_window.show_notice_once(
            "critical", title, qtr("please_log_in_first"), "diagnostics-export:signed-out");
        return;
    }
    // The proposed file sits in the app directory. The chooser can change it.
    const fs::path proposed = store::get_app_dir() / "tarnwick-diagnostics.zip";
    const std::optional<QString> chosen =
        MessageBox::get_save_file_name(&m_window, title, to_qstring(proposed.string()), "ZIP Files (*.zip)");
    // Cancelling, or an empty choice, ends the export without writing anything.
    if (!chosen || chosen->isEmpty()) {
        return;
    }
    try {
        // The export produces a bundle and a separate signature file. Both paths are shown, and
        // any throw becomes a critical message.
        const platform::SignedBundle bundle =
            platform::export_diagnostics_with_snapshot(fs::path(to_std(*chosen)));
        m_window.set_status("Diagnostics exported: " + to_qstring(bundle.bundle_path.filename().string()));
        MessageBox::information(&m_window,
                                title,
                                to_qstring(bundle.bundle_path.string()) + "\n\nSignature:\n" +
                                    to_qstring(bundle.signature_path.string()));
    } catch (const std::exception& error) {
        MessageBox::critical(&m_window, title, QString::fromUtf8(error.what()));
    }
}

void HealthController::check_for_updates()
{
    m_window.touch_activity();
    try {
        const std::string source = to_std(update_manifest_source());
        const platform::UpdateManifest manifest = platform::load_manifest(source);
        UpdateOffer offer;
        offer.current_version = to_std(MainWindow::program_version());
        // A manifest without a desktop version is treated as the current version, which leads to
        // the up-to-date message.
        offer.latest_version = std::string(core::trim(manifest_text(manifest.data, "desktop_version")));
        if (offer.latest_version.empty()) {
            offer.latest_version = offer.current_version;
        }
        offer.release_notes = manifest_notes(manifest.data);
        const std::string address = manifest_text(manifest.data, "download_url_windows");
        offer.download_url = address.empty() ? "Not configured" : address;
        const std::string expected = std::string(core::trim(manifest_text(manifest.data, "desktop_sha256")));
        // A throw from verification is logged and otherwise ignored. signature_verified then keeps
        // the value UpdateOffer starts with.
        try {
            offer.signature_verified =
                platform::verify_manifest_signature(source, core::as_bytes(manifest.raw));
        } catch (const std::exception& error) {
            platform::log_event("update_signature_unverified", {{"error", error.what()}});
        }

        // When the manifest version is not newer, only the up-to-date text is shown and nothing is
        // downloaded.
        if (!version_is_newer(offer.latest_version, offer.current_version)) {
            m_window.set_status(qtr("app_up_to_date"));
            MessageBox::information(&m_window,
                                    qtr("check_updates"),
                                    to_qstring(up_to_date_text(offer, to_std(qtr("app_up_to_date")))));
            return;
        }
        m_window.set_status("Update available: " + to_qstring(offer.latest_version));
        if (!offer.signature_verified) {
            // The digest that would guard the package comes from this same manifest, so an
            // unverified manifest can vouch for nothing it points at.
            offer.download_refusal = "The package is not downloaded because the manifest signature is not "
                                     "verified.";
            MessageBox::warning(&m_window, "Check for Updates", to_qstring(update_offer_text(offer)));
            return;
        }
        // The download needs a Yes from the owner and an address that passes is_update_address.
        // Otherwise the method returns without a message.
        if (MessageBox::question(&m_window, "Check for Updates", to_qstring(update_offer_text(offer))) !=
                MessageBox::Button::Yes ||
            !platform::is_update_address(address)) {
            return;
        }
        // The release is downloaded and checked against the digest from the verified manifest.
        const fs::path saved = platform::download_verified_release(address, expected);
        MessageBox::information(&m_window,
                                qtr("update_downloaded"),
                                qtr("update_saved_to").replace("{path}", to_qstring(saved.string())));
    } catch (const std::exception& error) {
        // Internal paths are stripped from the error before it is shown.
        MessageBox::critical(
            &m_window,
            qtr("check_updates"),
            qtr("update_check_failed").replace("{error}", to_qstring(without_internal_paths(error.what()))));
    }
}

// A static walkthrough: numbered steps in the hero card and a read-only list of practices below
// it.
void HealthController::show_onboarding()
{
    m_window.touch_activity();
    QDialog dialog(&m_window);
    dialog.setObjectName("onboarding_dialog");
    dialog.setWindowTitle("Getting Started");
    dialog.resize(620, 430);
    auto* layout = new QVBoxLayout(&dialog);
    layout->setContentsMargins(22, 22, 22, 22);

    auto* hero = new QFrame(&dialog);
    hero->setObjectName("HeroCard");
    auto* hero_layout = new QVBoxLayout(hero);
    hero_layout->setContentsMargins(18, 18, 18, 18);
    auto* title = new QLabel("Tarnwick Walkthrough", hero);
    title->setObjectName("HeroTitle");
    title->setStyleSheet("font-size: 24px;");
    hero_layout->addWidget(title);
    for (const char* step : {"1. Sign in with the owner email and login password.",
                             "2. Verify the email code to unlock the workspace.",
                             "3. Set a vault password and import files with drag and drop.",
                             "4. Preview files inside the app and relock when finished.",
                             "5. Use Jobs and File Info tabs to monitor encryption health."}) {
        auto* line = new QLabel(step, hero);
        line->setObjectName("HeroSubtitle");
        line->setTextFormat(Qt::PlainText);
        line->setWordWrap(true);
        hero_layout->addWidget(line);
    }
    layout->addWidget(hero);

    auto* practices =
        read_only_text("Best practices:\n"
                       "- Keep the recovery code outside the device.\n"
                       "- Use a strong vault password for every import or share package.\n"
                       "- Review the Integrity tab after interrupted jobs.\n"
                       "- Use Secure Share for time-limited exports instead of plain copies.\n"
                       "- Configure mail settings before relying on login or deletion approvals.",
                       "best_practices_text",
                       &dialog);
    practices->setAccessibleName("Best practices");
    layout->addWidget(practices, 1);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    auto* close = dialog_button("Close", "close_button", &dialog);
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    row->addWidget(close);
    layout->addLayout(row);
    MessageBox::exec_dialog(dialog);
}

} // namespace desktop
