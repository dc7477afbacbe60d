#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <map>

class QWidget;

namespace desktop {

class MainWindow;

/// The owner's settings: policy, Production Mode, mail, per-extension rules and the recovery
/// hub. Holds no state of its own; every dialog reads the store when it opens and writes it on
/// Save. Lives on the window's thread, as a child of the window.
class AdminController : public QObject
{
    Q_OBJECT

public:
    /// `window` gives the notices, the session and the action registry; it outlives this.
    AdminController(MainWindow& window, QObject* parent);

    /// Adds the operations of the admin actions to `handlers`, by action key.
    void register_actions(std::map<QString, std::function<void()>>& handlers);

    /// The modal policy dialog; a field that is not a whole number stores nothing. Signed in only.
    void edit_policy_settings();
    /// The modal Production Mode dialog. Signed in only.
    void edit_production_mode_settings();
    /// The modal mail dialog with Save and Send Test, over `parent` (the window when null). Also
    /// signed out (the sign-in failure offer and first-run setup lead here), but then the local
    /// code fallback cannot be changed.
    void edit_mail_settings(QWidget* parent = nullptr);
    /// The modal per-extension algorithm rules. Signed in only.
    void edit_extension_policies();
    /// The small hub of the recovery-related actions. Signed in only.
    void open_recovery_wizard();

private:
    MainWindow& m_window;
};

} // namespace desktop
