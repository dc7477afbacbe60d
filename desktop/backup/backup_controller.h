#pragma once

#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>

class QWidget;

namespace desktop {

class MainWindow;
class SetupDialog;

/// The backup area: settings export and import, backups and their restore, and the audit and
/// compliance reports. Failures become critical notices of the window.
class BackupController : public QObject
{
    Q_OBJECT

public:
    /// The window is the controller's parent and outlives it.
    BackupController(MainWindow& window, QObject* parent);

    /// Registers the area's operations (exports, reports, backup and restore) by action key.
    void register_actions(std::map<QString, std::function<void()>>& handlers);

    /// Saves the settings (without secrets) as JSON; needs a signed-in owner.
    void export_settings_dialog();
    /// Applies a settings file: known keys only, never secrets or the signature, in one
    /// transaction; needs a signed-in owner.
    void import_settings_dialog();
    /// Writes the data folder (a database snapshot, no working files) as a ZIP archive sealed under
    /// a backup password asked twice; needs a signed-in owner, the backup feature switch and an
    /// idle worker.
    void export_backup();
    /// Restores a backup archive after the owner's e-mail and login password: everything is
    /// staged and checked before anything is written, then the owner is signed out.
    void import_backup();
    /// Writes the signed audit report and its signature into "reports".
    void export_audit_report();
    /// Writes the printable compliance report and the metadata snapshot into "reports".
    void export_compliance_report();
    /// Restore Backup of the setup dialog: on a machine with no owner yet, restores without a
    /// credential prompt and accepts the dialog once the restored store has its owner.
    void restore_backup_at_setup(SetupDialog& dialog);

private:
    /// Runs one export or import at its boundary: a failure becomes a critical notice titled
    /// `title_key` with the de-duplication key `dedupe_tag` + ":" + message.
    void
    run_export_step(const QString& title_key, const QString& dedupe_tag, const std::function<void()>& step);
    /// Restores `archive` with the backup password and the replacement question asked over
    /// `prompt_parent`, then brings the runtime guard up to date. False when the owner cancelled.
    /// Throws core::Error; a wrong password, a refused archive or a damaged database changes
    /// nothing.
    bool restore_backup_archive(const std::filesystem::path& archive, QWidget* prompt_parent);

    MainWindow& m_window;
};

} // namespace desktop
