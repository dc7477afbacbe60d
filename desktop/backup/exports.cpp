#include "core/errors.h"
#include "core/json_text.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "platform/audit_report.h"
#include "store/db.h"
#include "store/settings.h"

#include <exception>
#include <fstream>
#include <iterator>

namespace desktop {

namespace fs = std::filesystem;

namespace {

constexpr core::JsonStyle EXPORT_STYLE{",", ": ", false, 2, true};
constexpr std::string_view SETTINGS_FILE_NAME = "settings-export.json";
// Settings files are a few kilobytes; anything far larger is not one and is not read whole.
constexpr std::uintmax_t MAX_SETTINGS_FILE_BYTES = 4 * 1024 * 1024;

QString data_dir_text()
{
    return to_qstring(store::get_app_dir().string());
}

fs::path reports_dir()
{
    return store::get_app_dir() / "reports";
}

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

void MainWindow::register_export_action_handlers()
{
    m_action_handlers["settings_export"] = [this] { export_settings_dialog(); };
    m_action_handlers["import_settings"] = [this] { import_settings_dialog(); };
    m_action_handlers["export_audit"] = [this] { export_audit_report(); };
    m_action_handlers["compliance_report"] = [this] { export_compliance_report(); };
}

void MainWindow::run_export_step(const QString& title_key,
                                 const QString& dedupe_tag,
                                 const std::function<void()>& step)
{
    try {
        step();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr(to_std(title_key)), message, dedupe_tag + ":" + message);
    }
}

void MainWindow::export_settings_dialog()
{
    touch_activity();
    if (!m_session) {
        show_notice_once("critical", qtr("settings_export"), qtr("please_log_in_first"));
        return;
    }
    run_export_step("settings_export", "settings-export", [this] {
        const auto chosen =
            MessageBox::get_save_file_name(this,
                                           qtr("settings_export"),
                                           to_qstring((store::get_app_dir() / SETTINGS_FILE_NAME).string()),
                                           "JSON Files (*.json)");
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        platform::detail::write_file_replacing(fs::path(to_std(*chosen)),
                                               core::dump_json(store::export_app_settings(), EXPORT_STYLE));
        set_status(qtr("settings_exported"));
    });
}

void MainWindow::import_settings_dialog()
{
    touch_activity();
    // New values are signed with this machine's secret: anyone at the screen could otherwise
    // replace the policies under a fresh, valid signature.
    if (!m_session) {
        show_notice_once("critical", qtr("import_settings"), qtr("please_log_in_first"));
        return;
    }
    run_export_step("import_settings", "settings-import", [this] {
        const auto chosen = MessageBox::get_open_file_name(
            this, qtr("import_settings"), data_dir_text(), "JSON Files (*.json)");
        if (!chosen || chosen->isEmpty()) {
            return;
        }
        const core::Json payload = core::parse_json(read_settings_file(fs::path(to_std(*chosen))));
        const store::SettingsImportResult result = store::import_known_settings(payload);
        store::log_audit(m_session->username,
                         "settings_import",
                         to_std(*chosen),
                         "success",
                         "applied=" + std::to_string(result.applied.size()) +
                             "; skipped=" + std::to_string(result.skipped.size()));
        refresh_runtime_guard_state(/*force=*/true);
        set_status(qtr("settings_imported"));
        refresh_all();
    });
}

void MainWindow::export_audit_report()
{
    touch_activity();
    run_export_step("audit_export", "audit-export", [this] {
        const platform::SignedAuditReport report = platform::export_signed_audit_report(reports_dir());
        set_status(to_qstring(
            tr_format("signed_audit_exported", {{"name", report.report_path.filename().string()}})));
        const QString report_path = to_qstring(report.report_path.string());
        show_notice_once("info",
                         qtr("audit_export"),
                         to_qstring(tr_format("audit_report_paths",
                                              {{"report", report.report_path.string()},
                                               {"signature", report.signature_path.string()}})),
                         "audit-export:" + report_path);
    });
}

void MainWindow::export_compliance_report()
{
    touch_activity();
    run_export_step("compliance_report", "compliance-export", [this] {
        const fs::path report = platform::export_printable_compliance_report(reports_dir());
        static_cast<void>(platform::write_metadata_snapshot(reports_dir()));
        const QString path = to_qstring(report.string());
        show_notice_once("info",
                         qtr("compliance_report"),
                         to_qstring(tr_format("printable_report", {{"path", report.string()}})),
                         "compliance-export:" + path);
        set_status(qtr("compliance_exported"));
    });
}

} // namespace desktop
