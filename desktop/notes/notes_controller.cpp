/*
 * Serves the Secure Notes and Password Vault actions. It reads the signed-in account's records
 * from the store, opens each value under the session's account key and hands the results to a
 * SecretListDialog. The dialog's add and delete signals run prompts that seal new values or delete
 * records; any change closes the dialog and reopens it with freshly read data. Every seal and open
 * checks for a session first and throws when there is none.
 */
#include "desktop/notes/notes_controller.h"

#include "core/errors.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/notes/secret_list_dialog.h"
#include "desktop/rules/ui_notes.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "store/security_records.h"

#include <exception>

namespace desktop {

namespace {

/// Moves text typed into a prompt into wiped storage and overwrites the prompt's copy.
core::SecureBytes take_secret_text(QString& text)
{
    // The text goes through a UTF-8 copy into wiped storage. Both the QString and that copy are
    // then overwritten, so the typed secret is left only in `out`.
    QByteArray utf8 = text.toUtf8();
    core::SecureBytes out =
        core::secure_from(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    text.fill(QChar(u'\0'));
    core::detail::cleanse(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return out;
}

/// The record id behind an entry of a delete choice, taken by position rather than re-read
/// from the text the owner saw.
std::optional<std::int64_t> chosen_id(const std::optional<QString>& choice,
                                      const QStringList& choices,
                                      const std::vector<std::int64_t>& ids)
{
    if (!choice) {
        return std::nullopt;
    }
    // The choice is matched back to its entry by position. Each entry begins with its record's id,
    // so records with different ids never give the same text. A choice that is not in the list
    // yields no id.
    const qsizetype at = choices.indexOf(*choice);
    if (at < 0 || static_cast<std::size_t>(at) >= ids.size()) {
        return std::nullopt;
    }
    return ids[static_cast<std::size_t>(at)];
}

} // namespace

NotesController::NotesController(MainWindow& window, QObject* parent)
    : QObject(parent)
    , m_window(window)
{}

void NotesController::register_actions(std::map<QString, std::function<void()>>& handlers)
{
    // Each handler keeps a pointer to this controller, so it must not be called after the
    // controller is gone.
    handlers["secure_notes"] = [this] { manage_secure_notes(); };
    handlers["password_vault"] = [this] { manage_password_vault(); };
}

std::string NotesController::encrypt_small_secret(const core::SecureBytes& plain) const
{
    // The session is checked before it is dereferenced, so this throws a translated error instead
    // of failing on an empty session.
    if (!m_window.session()) {
        throw core::Error(tr_text("please_log_in_first"));
    }
    return seal_small_secret(core::view(m_window.session()->account_key), core::as_text(plain));
}

core::SecureBytes NotesController::decrypt_small_secret(std::string_view stored) const
{
    if (!m_window.session()) {
        throw core::Error(tr_text("please_log_in_first"));
    }
    return open_small_secret(core::view(m_window.session()->account_key), stored);
}

void NotesController::manage_secure_notes()
{
    SecretListKind kind;
    kind.title_key = "secure_notes";
    kind.name = "secure_notes";
    kind.empty_text = "No secure notes.";
    kind.choice_label = "Note:";
    run_secret_list_dialog(kind);
}

void NotesController::manage_password_vault()
{
    SecretListKind kind;
    kind.title_key = "password_vault";
    kind.name = "password_vault";
    kind.empty_text = "No secure items.";
    kind.choice_label = "Item:";
    kind.items = true;
    run_secret_list_dialog(kind);
}

void NotesController::run_secret_list_dialog(const SecretListKind& kind)
{
    m_window.touch_activity();
    const QString title = qtr(kind.title_key);
    if (!m_window.session()) {
        m_window.show_notice_once("critical", title, qtr("please_log_in_first"));
        return;
    }
    // Each pass reads and opens every record afresh; a change closes the dialog and opens it again.
    for (;;) {
        // The session is checked on every pass, because it can be gone by the time a reopened
        // dialog would show.
        if (!m_window.session()) {
            return;
        }
        const std::string username = m_window.session()->username;
        const store::Rows rows =
            kind.items ? store::list_secure_items(username) : store::list_secure_notes(username);
        std::vector<SecretListEntry> entries;
        std::vector<std::int64_t> ids;
        QStringList choices;
        for (const auto& row : rows) {
            SecretListEntry entry;
            const std::string id = std::to_string(row.integer("id"));
            const std::string label = kind.items ? row.text("item_label") : row.text("title");
            entry.heading =
                kind.items
                    ? std::vector<std::string>{id, row.text("item_type"), label, row.text("updated_at")}
                    : std::vector<std::string>{id, label, row.text("updated_at")};
            // If a value does not open, `available` stays false. The row is still listed with its
            // heading and can still be deleted.
            try {
                entry.value = decrypt_small_secret(row.text("encrypted_value"));
                entry.available = true;
            } catch (const core::Error&) {
                // A damaged value, or one sealed under another account key, hides only itself.
            }
            entries.push_back(std::move(entry));
            ids.push_back(row.integer("id"));
            choices << to_qstring(id + " | " + label);
        }

        SecretListDialog dialog(title,
                                to_qstring(kind.name),
                                qtr(kind.items ? "delete_item" : "delete_note"),
                                qtr("close"),
                                &m_window);
        // The entries are moved into the dialog; clearing the local vector leaves it empty rather
        // than in a moved-from state.
        dialog.set_entries(std::move(entries), to_qstring(kind.empty_text));
        entries.clear();
        bool changed = false;
        // Every add and delete step runs here. A step that returns true marks the list as changed
        // and accepts the dialog, which ends this pass and starts a fresh one. An exception
        // becomes a notice, and the dialog stays open.
        const auto guarded = [&](const std::function<bool()>& step) {
            try {
                m_window.touch_activity();
                if (step()) {
                    changed = true;
                    dialog.accept();
                }
            } catch (const std::exception& error) {
                const QString message = QString::fromUtf8(error.what());
                // The last argument combines the dialog's name with the message, as the key of the
                // notice.
                m_window.show_notice_once("critical", title, message, to_qstring(kind.name) + ":" + message);
            }
        };
        connect(&dialog, &SecretListDialog::add_requested, &dialog, [&] {
            guarded([&] { return kind.items ? add_secure_item(&dialog) : add_secure_note(&dialog); });
        });
        connect(&dialog, &SecretListDialog::delete_requested, &dialog, [&] {
            guarded([&] {
                // With no records there is nothing to choose from, so no prompt is shown.
                if (ids.empty()) {
                    return false;
                }
                const auto id =
                    chosen_id(MessageBox::get_item(&dialog, title, to_qstring(kind.choice_label), choices),
                              choices,
                              ids);
                if (!id) {
                    return false;
                }
                // The session is checked again after the prompt, rather than relying on the check
                // made before the dialog opened.
                if (!m_window.session()) {
                    throw core::Error(tr_text("please_log_in_first"));
                }
                if (kind.items) {
                    store::delete_secure_item(*id, m_window.session()->username);
                } else {
                    store::delete_secure_note(*id, m_window.session()->username);
                }
                return true;
            });
        });
        MessageBox::exec_dialog(dialog);
        // If it was closed without a change, the loop ends. After an add or a delete it reads
        // everything again and shows a new dialog.
        if (!changed) {
            return;
        }
    }
}

bool NotesController::add_secure_note(QWidget* parent)
{
    const QString title_text = qtr("secure_notes");
    const auto title = MessageBox::get_text(parent, title_text, "Title:");
    // A title that is blank after trimming counts as cancelled. Empty content is still accepted,
    // as long as the prompt was not cancelled.
    if (!title || title->trimmed().isEmpty()) {
        return false;
    }
    auto content = MessageBox::get_secret_text(parent, title_text, "Content:");
    if (!content) {
        return false;
    }
    const core::SecureBytes plain = take_secret_text(*content);
    const std::string sealed = encrypt_small_secret(plain);
    // encrypt_small_secret has already thrown if no one is signed in, so the session dereferenced
    // here is present.
    store::upsert_secure_note(m_window.session()->username, to_std(title->trimmed()), sealed);
    return true;
}

bool NotesController::add_secure_item(QWidget* parent)
{
    const QString title_text = qtr("password_vault");
    const auto type =
        MessageBox::get_item(parent, title_text, "Type:", {"password", "api_key", "token"}, 0, false);
    // The answer is checked against the fixed types, so only one of the three names is ever
    // stored.
    if (!type || !QStringList{"password", "api_key", "token"}.contains(*type)) {
        return false;
    }
    const auto label = MessageBox::get_text(parent, title_text, "Label:");
    if (!label || label->trimmed().isEmpty()) {
        return false;
    }
    auto secret = MessageBox::get_secret_text(parent, title_text, "Secret:");
    if (!secret) {
        return false;
    }
    const core::SecureBytes plain = take_secret_text(*secret);
    const std::string sealed = encrypt_small_secret(plain);
    store::upsert_secure_item(m_window.session()->username, to_std(*type), to_std(label->trimmed()), sealed);
    return true;
}

} // namespace desktop
