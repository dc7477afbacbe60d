/*
 * Covers the settings export and import, the audit and compliance reports, and run_export_step,
 * which every window operation of the controller runs inside. A settings export writes the store's
 * exported settings as styled JSON. An import reads a size-bounded file, applies only keys the
 * store knows, logs applied and skipped counts, and refreshes the runtime guard. Each report goes
 * into the "reports" folder of the data directory.
 */
#include "core/errors.h"
#include "core/json_text.h"
#include "desktop/backup/backup_controller.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "platform/audit_report.h"
#include "store/db.h"
#include "store/settings.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr core::JsonStyle EXPORT_STYLE{",", ": ", false, 2, true};
constexpr std::string_view SETTINGS_FILE_NAME = "settings-export.json";
// Settings files are a few kilobytes; anything far larger is not one and is not read whole.
constexpr std::uintmax_t MAX_SETTINGS_FILE_BYTES = 4 * 1024 * 1024;

// Read fresh on each call, so the chooser opens in the current data folder.
QString data_dir_text()
{
    return to_qstring(store::get_app_dir().string());
}

fs::path reports_dir()
{
    return store::get_app_dir() / "reports";
}

// The size is checked before the file is opened. A 5 MiB file, for example, exceeds the 4 MiB
// limit and is refused without being read. Reading to the end sets eof, so only a failure before
// the end raises an error.
std::string read_settings_file(const fs::path& path)
{
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        throw core::Error("Cannot read " + path.string() + ": " + ec.message());
    }
    if (size > MAX_SETTINGS_FILE_BYTES) {
        throw core::Error("Invalid settings payload");
    }
    std::ifstream in(path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) {
        throw core::Error("Cannot read " + path.string());
    }
    return text;
}

} // namespace

// Only std::exception is caught. The de-duplication key joins the tag and the message, so one
// failure repeated shows once while a different message gets its own notice.
void BackupController::run_export_step(const QString& title_key,
                                       const QString& dedupe_tag,
                                       const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        m_window.show_notice_once("critical", qtr(to_std(title_key)), message, dedupe_tag + ":" + message);
    }
}

void BackupController::export_settings_dialog()
{
    m_window.touch_activity();
    if (!m_window.is_signed_in()) {
        m_window.show_notice_once("critical", qtr("settings_export"), qtr("please_log_in_first"));
        return;
    }
    run_export_step("settings_export", "settings-export", [this] {
        const auto chosen =
            MessageBox::get_save_file_name(&m_window,
                                           qtr("settings_export"),
                                           to_qstring((store::get_app_dir() / SETTINGS_FILE_NAME).string()),
                                           "JSON Files (*.json)");
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        // The file at the chosen path is replaced as a whole.
        platform::detail::write_file_replacing(fs::path(to_std(*chosen)),
                                               core::dump_json(store::export_app_settings(), EXPORT_STYLE));
        m_window.set_status(qtr("settings_exported"));
    });
}

void BackupController::import_settings_dialog()
{
    m_window.touch_activity();
    // New values are signed with this machine's secret: anyone at the screen could otherwise
    // replace the policies under a fresh, valid signature.
    if (!m_window.is_signed_in()) {
        m_window.show_notice_once("critical", qtr("import_settings"), qtr("please_log_in_first"));
        return;
    }
    run_export_step("import_settings", "settings-import", [this] {
        const auto chosen = MessageBox::get_open_file_name(
            &m_window, qtr("import_settings"), data_dir_text(), "JSON Files (*.json)");
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        // The owner may have been signed out while the chooser was open.
        const std::optional<std::string> owner = m_window.signed_in_username();
        if (!owner) {
            throw core::Error(tr_text("please_log_in_first"));
        }
        // Parse errors and the size limit throw before anything is applied.
        const core::Json payload = core::parse_json(read_settings_file(fs::path(to_std(*chosen))));
        const store::SettingsImportResult result = store::import_known_settings(payload);
        store::log_audit(*owner,
                         "settings_import",
                         to_std(*chosen),
                         "success",
                         "applied=" + std::to_string(result.applied.size()) +
                             "; skipped=" + std::to_string(result.skipped.size()));
        // Forced, because an imported policy can change what the guard allows.
        m_window.refresh_runtime_guard_state(/*force=*/true);
        m_window.set_status(qtr("settings_imported"));
        m_window.refresh_all();
    });
}

void BackupController::export_audit_report()
{
    m_window.touch_activity();
    run_export_step("audit_export", "audit-export", [this] {
        const platform::SignedAuditReport report = platform::export_signed_audit_report(reports_dir());
        m_window.set_status(to_qstring(
            tr_format("signed_audit_exported", {{"name", report.report_path.filename().string()}})));
        const QString report_path = to_qstring(report.report_path.string());
        // Keyed on the report path, so each new report gets its own notice.
        m_window.show_notice_once("info",
                                  qtr("audit_export"),
                                  to_qstring(tr_format("audit_report_paths",
                                                       {{"report", report.report_path.string()},
                                                        {"signature", report.signature_path.string()}})),
                                  "audit-export:" + report_path);
    });
}

void BackupController::export_compliance_report()
{
    m_window.touch_activity();
    run_export_step("compliance_report", "compliance-export", [this] {
        const fs::path report = platform::export_printable_compliance_report(reports_dir());
        // The snapshot's result is not used; only the report path is shown.
        static_cast<void>(platform::write_metadata_snapshot(reports_dir()));
        const QString path = to_qstring(report.string());
        m_window.show_notice_once("info",
                                  qtr("compliance_report"),
                                  to_qstring(tr_format("printable_report", {{"path", report.string()}})),
                                  "compliance-export:" + path);
        m_window.set_status(qtr("compliance_exported"));
    });
}

} // namespace desktop
