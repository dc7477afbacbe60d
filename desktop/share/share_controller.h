#pragma once

// Share packages, trusted recipients and the share viewer.
#include <QObject>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>

class QTimer;

namespace desktop {

class MainWindow;
struct ShareViewerCheck;

/// Builds share packages of vault files, lists and revokes them, keeps the trusted recipients and
/// opens packages in the share viewer. Owns the viewer's one plain copy and the timer that
/// removes it.
class ShareController : public QObject
{
    Q_OBJECT

public:
    /// `window` supplies the session, the selected file, the vault password, the notices and the
    /// guards; it outlives this.
    ShareController(MainWindow& window, QObject* parent);

    /// Registers "share_file", "share_packages", "share_viewer" and "trusted_recipients" with the
    /// window's action registry.
    void register_actions(std::map<QString, std::function<void()>>& handlers);

    /// Builds a share package of the selected vault file from the share dialog's answers, into
    /// the "shares" folder of the data folder. Reports every failure itself.
    void share_selected_file();
    /// The package list with revocation and restore. Reports failures itself.
    void manage_share_packages();
    /// Opens a package chosen by the owner (no sign-in needed) in the default program through a
    /// read-only plain copy that is removed at the external-open time-out, the panic and
    /// inactivity locks and when the window closes. Reports failures in a message box.
    void open_share_viewer();
    /// The list of trusted recipients with add, update and delete.
    void manage_trusted_recipients();
    /// Judges the metadata file beside `package` (its path + ".json"). Throws core::Error with the
    /// revoked or expired message, or when the file exists but cannot be read.
    ShareViewerCheck validate_share_metadata(const std::filesystem::path& package) const;
    /// Securely deletes the share viewer's plain copy with its folder and forgets it.
    void discard_share_view_copy();
    /// The share viewer's plain copy; empty when there is none.
    const std::filesystem::path& share_view_copy() const { return m_share_view_copy; }

private:
    MainWindow& m_window;
    std::filesystem::path m_share_view_copy;
    /// Fires at the external-open time-out after the viewer's copy was handed over.
    QTimer* m_share_view_timer = nullptr;
};

} // namespace desktop
