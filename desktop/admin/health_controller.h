#pragma once

#include "desktop/rules/ui_health.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>

namespace desktop {

class MainWindow;

/// The health check, the log viewer, the diagnostics bundle, the update check and the
/// walkthrough. Holds no state of its own: each reads the store, the log and the window's
/// session as it opens. Lives on the window's thread, as a child of the window.
class HealthController : public QObject
{
    Q_OBJECT

public:
    /// `window` gives the session, the vault folders, the runtime guard and the notices; it
    /// outlives this.
    HealthController(MainWindow& window, QObject* parent);

    /// Adds the operations of the health actions to `handlers`, by action key.
    void register_actions(std::map<QString, std::function<void()>>& handlers);

    /// The modal health check: store, mail, watcher, container, secret store, policies, native
    /// library and runtime, one line each.
    void show_health_check();
    /// The lines of the health check, gathered afresh.
    QString health_check_text();
    /// Everything the health check reads, gathered afresh.
    HealthState health_state();
    /// The modal log viewer with the last 300 log lines.
    void show_log_viewer();
    /// The signed diagnostics bundle with a scrubbed database copy; signed in only.
    void export_diagnostics_dialog();
    /// Reads the release manifest and offers a newer version; downloads only what a verified
    /// manifest vouches for.
    void check_for_updates();
    /// "update_url.txt" in the data folder, trimmed, else the release folder's "version.json".
    QString update_manifest_source() const;
    /// The modal "Getting Started" walkthrough.
    void show_onboarding();

private:
    MainWindow& m_window;
};

} // namespace desktop
