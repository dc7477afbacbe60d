/*
 * Builds the vault's central-management views from the store's management summary JSON: a
 * plain-text summary for the management tab, and a modal dialog with a header card and five
 * read-only panels. Both views read the same summary keys (enterprise and performance controls,
 * the zero-knowledge posture, and the user, device and snapshot lists) through small helpers that
 * turn missing or mistyped values into defaults. management_lines is the shared formatter. The tab
 * shows all of its lines, while the dialog keeps the first seven and appends backend details. The
 * runtime-risk and config-signature flags come from window state that is refreshed just before
 * each summary is read.
 */
#include "core/json_text.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/native_backend.h"
#include "store/security_records.h"

#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace desktop {

namespace {

// Fallbacks used when the performance controls hold no integer value; both views use these same
// constants, so they show the same default.
constexpr std::int64_t DEFAULT_CHUNK_MB = 8;
constexpr std::int64_t DEFAULT_RAM_OPEN_MB = 32;
// The dialog keeps this many leading management_lines, from air-gapped mode through the RAM limit.
// The runtime-risk and signature lines at indexes 7 and 8 are dropped there and added again after
// the backend lines.
constexpr int ENTERPRISE_SUMMARY_LINES = 7;

QString on_off(const core::Json& object, const char* key)
{
    // A missing key reads as false, so an absent flag shows as "off".
    return object.value(key, false) ? "on" : "off";
}

QString yes_no(const core::Json& object, const char* key)
{
    return object.value(key, false) ? "yes" : "no";
}

QString text_of(const core::Json& value)
{
    // A null value, such as a missing field looked up with a null default, becomes empty text
    // rather than the word null.
    if (value.is_null()) {
        return {};
    }
    // Strings are shown without JSON quotes; numbers and booleans go through dump(), so an id of 3
    // shows as 3 and a flag as true.
    return value.is_string() ? to_qstring(value.get<std::string>()) : to_qstring(value.dump());
}

std::int64_t number_or(const core::Json& object, const char* key, std::int64_t fallback)
{
    const auto it = object.find(key);
    // Only integer values count. A value stored as the text "16", or as 16.5, falls back to the
    // default.
    return it != object.end() && it->is_number_integer() ? it->get<std::int64_t>() : fallback;
}

QString trim_blank_lines(const QStringList& lines)
{
    QStringList kept = lines;
    // Only the two ends are trimmed; blank separator lines inside the list are kept. With empty
    // posture notes, the last two lines are both blank, so both are removed and the text ends at
    // the server-side plaintext line.
    while (!kept.isEmpty() && kept.front().trimmed().isEmpty()) {
        kept.removeFirst();
    }
    while (!kept.isEmpty() && kept.back().trimmed().isEmpty()) {
        kept.removeLast();
    }
    return kept.join('\n');
}

QLabel* plain_label(const QString& text, const QString& name, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(name);
    // Plain text, so values taken from the summary are never read as rich-text markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

} // namespace

namespace {

// The summary lines shared by the management tab and the dialog's controls panel.
QStringList management_lines(const core::Json& summary, bool runtime_risk, bool signature_valid)
{
    const core::Json& controls = summary["enterprise_controls"];
    const core::Json& performance = summary["performance_controls"];
    const core::Json& posture = summary["zero_knowledge_posture"];
    QStringList previews;
    // A missing list gives an empty array, which is shown as "default" below.
    for (const auto& extension : controls.value("preview_extensions", core::Json::array())) {
        previews << text_of(extension);
    }
    // An empty default means an unset URL reads as not configured; a whitespace-only URL counts as
    // unset too.
    const QString url = text_of(controls.value("central_management_url", core::Json("")));
    return {
        "Air-gapped mode: " + on_off(controls, "air_gapped_mode"),
        "Offline MFA: " + on_off(controls, "offline_mfa_enabled"),
        "TPM required: " + on_off(controls, "require_tpm_for_secrets"),
        "Central URL: " + (url.trimmed().isEmpty() ? QString("not configured") : url),
        "Preview extensions: " + (previews.isEmpty() ? QString("default") : previews.join(", ")),
        QString("Chunk size: %1 MB").arg(number_or(performance, "chunk_size_mb", DEFAULT_CHUNK_MB)),
        QString("Open/preview RAM limit: %1 MB")
            .arg(number_or(performance, "ram_open_mb", DEFAULT_RAM_OPEN_MB)),
        QString("Runtime risk: ") + (runtime_risk ? "yes" : "no"),
        QString("Config signature: ") + (signature_valid ? "ok" : "invalid"),
        "",
        QString("Managed users: %1").arg(summary["managed_users"].size()),
        QString("Trusted devices: %1").arg(summary["trusted_devices"].size()),
        QString("Policy snapshots: %1").arg(summary["policy_snapshots"].size()),
        "",
        "Strict zero-knowledge: " + yes_no(posture, "strict_zero_knowledge"),
        "Local-first workspace: " + yes_no(posture, "local_first_workspace"),
        "Server-side plaintext: " + yes_no(posture, "server_side_plaintext"),
        "",
        text_of(posture.value("notes", core::Json(""))),
    };
}

} // namespace

void MainWindow::refresh_management_summary()
{
    // Refreshed without forcing, just before its flags are read, so the risk line reflects the
    // latest guard state.
    refresh_runtime_guard_state();
    const core::Json summary = store::get_management_summary();
    const QString text = trim_blank_lines(
        management_lines(summary, m_runtime_guard_state.has_runtime_risk, m_config_signature_state.valid));
    // The box is rewritten only when the text differs from the cache, because setPlainText moves
    // the cursor and scroll position back to the start. The cache is updated only when the box is
    // found.
    auto* box = findChild<QPlainTextEdit*>("management_text_edit");
    if (box != nullptr && text != m_management_cache_text) {
        m_management_cache_text = text;
        box->setPlainText(text);
    }
}

void MainWindow::open_central_management()
{
    touch_activity();
    // Forced, unlike the tab refresh, so the dialog's risk lines are current when it opens.
    refresh_runtime_guard_state(/*force=*/true);
    const core::Json summary = store::get_management_summary();
    const engine::BackendStatus backend = engine::backend_status();
    const core::Json& posture = summary["zero_knowledge_posture"];
    const core::Json& controls = summary["enterprise_controls"];
    // Strict mode being in force comes from the posture, while strict mode being requested comes
    // from the enterprise controls. The two can differ, and the subtitle below tells them apart.
    const bool strict_in_force = posture.value("strict_zero_knowledge", false);
    const bool strict_requested = controls.value("strict_zero_knowledge_mode", false);

    QDialog dialog(this);
    dialog.setObjectName("central_management_dialog");
    dialog.setWindowTitle(qtr("central_management"));
    dialog.resize(1040, 720);
    auto* layout = new QVBoxLayout(&dialog);

    auto* hero = new QFrame(&dialog);
    hero->setObjectName("HeroCard");
    auto* hero_row = new QHBoxLayout(hero);
    hero_row->setContentsMargins(22, 18, 22, 18);
    auto* hero_text = new QVBoxLayout();
    hero_text->addWidget(plain_label(qtr("central_management"), "HeroTitle", hero));
    // Three cases: in force shows the strict summary; requested but not in force shows the mode
    // copy; neither shows the generic description.
    const QString subtitle = strict_in_force ? qtr("strict_zero_summary")
                             : strict_requested
                                 ? qtr("strict_zero_mode_copy")
                                 : QString("Policy posture, managed identities, trusted devices and "
                                           "zero-knowledge orientation in one view.");
    hero_text->addWidget(plain_label(subtitle, "HeroSubtitle", hero));
    hero_row->addLayout(hero_text, 1);
    auto* side =
        plain_label(QString("Users %1\nDevices %2\nSnapshots %3\nChunk %4 MB")
                        .arg(summary["managed_users"].size())
                        .arg(summary["trusted_devices"].size())
                        .arg(summary["policy_snapshots"].size())
                        .arg(number_or(summary["performance_controls"], "chunk_size_mb", DEFAULT_CHUNK_MB)),
                    "AuthSideCard",
                    hero);
    side->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // The counts card has four lines and no wrapping, so each count stays on its own line.
    side->setWordWrap(false);
    hero_row->addWidget(side, 0, Qt::AlignVCenter);
    layout->addWidget(hero);

    auto* grid = new QGridLayout();
    grid->setSpacing(14);
    // Each panel pairs a heading with a read-only text box. The box's object name comes from its
    // title: "Zero-Knowledge Posture" becomes "zero_knowledge_posture_text_edit", which never
    // equals the tab's "management_text_edit".
    const auto add_panel = [&dialog,
                            grid](const QString& title, const QString& text, int row, int column, int span) {
        auto* panel = new QFrame(&dialog);
        panel->setObjectName("StatCard");
        auto* column_layout = new QVBoxLayout(panel);
        column_layout->setContentsMargins(18, 16, 18, 16);
        auto* heading = plain_label(title, "StatValue", panel);
        heading->setStyleSheet("font-size: 20px;");
        column_layout->addWidget(heading);
        auto* box = new QPlainTextEdit(text, panel);
        box->setObjectName(title.toLower().replace(' ', '_').replace('-', '_') + "_text_edit");
        box->setReadOnly(true);
        // The window's text boxes are tall; three rows of them would overflow their cards here.
        box->setStyleSheet("QPlainTextEdit { min-height: 60px; }");
        // Lines wrap, so a horizontal bar would only ever be empty.
        box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        heading->setBuddy(box);
        column_layout->addWidget(box, 1);
        grid->addWidget(panel, row, column, 1, span);
    };

    // The result has eleven lines: the first seven shared lines, then backend ready or fallback,
    // version, runtime risk and config signature.
    QStringList enterprise =
        management_lines(summary, m_runtime_guard_state.has_runtime_risk, m_config_signature_state.valid)
            .mid(0, ENTERPRISE_SUMMARY_LINES);
    enterprise << "Native backend: " +
                      qtr(backend.available ? "native_backend_ready" : "native_backend_fallback")
               << "Native version: " + to_qstring(backend.version)
               << QString("Runtime risk: ") + (m_runtime_guard_state.has_runtime_risk ? "yes" : "no")
               << QString("Config signature: ") + (m_config_signature_state.valid ? "ok" : "invalid");
    add_panel("Enterprise Controls", enterprise.join('\n'), 0, 0, 1);

    QStringList users;
    for (const auto& user : summary["managed_users"]) {
        // Each user becomes one line joined by " | ". Missing fields leave empty slots, so a user
        // without status or email gives "name | role |  | ".
        users << QStringList{text_of(user.value("username", core::Json())),
                             text_of(user.value("role_name", core::Json())),
                             text_of(user.value("status", core::Json())),
                             text_of(user.value("email", core::Json()))}
                     .join(" | ");
    }
    add_panel("Managed Users", users.isEmpty() ? "No managed users." : users.join('\n'), 0, 1, 1);

    QStringList devices;
    for (const auto& device : summary["trusted_devices"]) {
        // The trusted flag goes through dump(), so it reads "trusted=true"; if the field is
        // missing, it reads "trusted=".
        devices << text_of(device.value("device_label", core::Json())) + " | " +
                       text_of(device.value("device_fingerprint", core::Json())) +
                       " | trusted=" + text_of(device.value("trusted", core::Json()));
    }
    add_panel("Trusted Devices", devices.isEmpty() ? "No trusted devices." : devices.join('\n'), 1, 0, 1);

    QStringList snapshots;
    for (const auto& snapshot : summary["policy_snapshots"]) {
        // A numeric id is dumped as is, giving lines such as "#3 | name | time".
        snapshots << "#" + text_of(snapshot.value("id", core::Json())) + " | " +
                         text_of(snapshot.value("policy_name", core::Json())) + " | " +
                         text_of(snapshot.value("created_at", core::Json()));
    }
    add_panel(
        "Policy Snapshots", snapshots.isEmpty() ? "No policy snapshots." : snapshots.join('\n'), 1, 1, 1);

    const auto true_false = [&posture](const char* key) {
        return posture.value(key, false) ? QString("True") : QString("False");
    };
    // Unlike the hero subtitle, this panel has no third case: the mode copy shows whenever strict
    // mode is not in force. Flags here read True/False, where the tab shows yes/no.
    const QStringList posture_lines{
        strict_in_force ? qtr("strict_zero_summary") : qtr("strict_zero_mode_copy"),
        "",
        "Strict zero-knowledge: " + true_false("strict_zero_knowledge"),
        "Local-first workspace: " + true_false("local_first_workspace"),
        "Server-side plaintext: " + true_false("server_side_plaintext"),
        "",
        text_of(posture.value("notes", core::Json(""))),
    };
    // Third grid row, spanning both columns below the four two-by-two panels.
    add_panel("Zero-Knowledge Posture", posture_lines.join('\n'), 2, 0, 2);
    layout->addLayout(grid, 1);

    auto* close = new QPushButton(qtr("close"), &dialog);
    close->setObjectName("close");
    connect(close, &QPushButton::clicked, &dialog, &QDialog::accept);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch();
    buttons->addWidget(close);
    layout->addLayout(buttons);
    // Runs modally. The dialog is a local variable, so it and every widget parented to it are
    // destroyed when this function returns.
    MessageBox::exec_dialog(dialog);
}

} // namespace desktop
