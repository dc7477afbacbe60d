#pragma once

// Secure notes and the password vault: small secrets sealed under the signed-in account key.
#include "core/secure_memory.h"

#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <string>
#include <string_view>

class QWidget;

namespace desktop {

class MainWindow;

/// The Secure Notes and Password Vault dialogs and the sealing of their values. Holds no state of
/// its own: every value is read from the store and opened afresh each time a dialog shows.
class NotesController : public QObject
{
    Q_OBJECT

public:
    /// `window` supplies the session, the notices and the activity clock; it outlives this.
    NotesController(MainWindow& window, QObject* parent);

    /// Registers "secure_notes" and "password_vault" with the window's action registry.
    void register_actions(std::map<QString, std::function<void()>>& handlers);

    /// The stored text of `plain` sealed under the session's account key. Throws core::Error
    /// (`please_log_in_first`) when no one is signed in.
    std::string encrypt_small_secret(const core::SecureBytes& plain) const;
    /// The plain text of a stored value, in wiped storage. Throws core::Error
    /// (`please_log_in_first`) when no one is signed in, and the cipher's error when it does not open.
    [[nodiscard]] core::SecureBytes decrypt_small_secret(std::string_view stored) const;
    /// The modal Secure Notes dialog; signed out it shows `please_log_in_first`.
    void manage_secure_notes();
    /// The modal Password Vault dialog; signed out it shows `please_log_in_first`.
    void manage_password_vault();

private:
    /// What differs between the notes dialog and the password vault.
    struct SecretListKind
    {
        std::string_view title_key;
        std::string_view name;
        std::string_view empty_text;
        std::string_view choice_label;
        bool items = false;
    };
    void run_secret_list_dialog(const SecretListKind& kind);
    /// The add prompts over `parent`; true when a record was written.
    bool add_secure_note(QWidget* parent);
    bool add_secure_item(QWidget* parent);

    MainWindow& m_window;
};

} // namespace desktop
