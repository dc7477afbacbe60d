/*
 * Holds the main window's job handling. The engine's operator prompts become window dialogs on the
 * window thread and log entries or empty answers elsewhere. `refresh_jobs_view` reads the
 * session's unfinished jobs from the store, updates the progress line and bar, and rebuilds the
 * per-job row widgets only when a signature of the shown jobs changes. Each row's pause, retry and
 * cancel buttons, and the matching picker dialogs, lead to the `*_by_id` methods. Those methods
 * change the job's stored status, or, for retry, ask for the password and hand the job back to the
 * engine before refreshing the view.
 */
#include "core/errors.h"
#include "core/json_text.h"
#include "desktop/dialogs/message_box.h"
#include "desktop/rules/ui_vault.h"
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"
#include "engine/decryption.h"
#include "engine/encryption.h"
#include "engine/overwrite.h"
#include "platform/structured_log.h"
#include "store/catalogue.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace desktop {

namespace {

// Caps the rows built, the jobs in the signature and the statuses counted. `choose_job_id` still
// lists every unfinished job.
constexpr std::size_t JOB_ROWS_SHOWN = 25;

// The engine's prompts as the window's own dialogs, so that resuming jobs from the window never
// waits on a terminal nobody is looking at. Off the window thread no dialog may open: the
// prompt then gets no answer, which the engine takes as "skip this job".
class WindowOperatorPrompts : public engine::OperatorPrompts
{
public:
    // A `QPointer` reads as null once the window is destroyed, so later prompts fall back to the
    // non-window path.
    explicit WindowOperatorPrompts(QWidget* window)
        : m_window(window)
    {}

    void show_info(std::string_view title, std::string_view text) override
    {
        if (on_window_thread()) {
            MessageBox::information(m_window, to_qstring(title), to_qstring(text));
        } else {
            // Off the window thread only the text is logged; the title is dropped.
            platform::log_event("operator_info", {{"message", std::string(text)}});
        }
    }

    void show_error(std::string_view title, std::string_view text) override
    {
        if (on_window_thread()) {
            MessageBox::critical(m_window, to_qstring(title), to_qstring(text));
        } else {
            platform::log_event("operator_error", {{"message", std::string(text)}});
        }
    }

    // Returns empty off the window thread and when the dialog is cancelled. The typed `QString` is
    // blanked with spaces once it has been converted into `SecureBytes`.
    core::SecureBytes prompt_secret(std::string_view title, std::string_view prompt) override
    {
        if (!on_window_thread()) {
            return {};
        }
        auto answer =
            MessageBox::get_text(m_window, to_qstring(title), to_qstring(prompt), QLineEdit::Password);
        if (!answer) {
            return {};
        }
        core::SecureBytes secret = typed_password(*answer);
        answer->fill(QChar(' '));
        return secret;
    }

private:
    bool on_window_thread() const
    {
        return m_window != nullptr && QThread::currentThread() == m_window->thread();
    }

    QPointer<QWidget> m_window;
};

// Without a session, an empty username is passed to the store.
std::vector<store::Job> unfinished_jobs(const std::optional<store::UserSession>& session)
{
    return store::list_incomplete_jobs(session ? std::string_view(session->username) : std::string_view());
}

// Encodes each shown job as id, status, processed bytes, total bytes and final path, joined with
// `;`. For example, job 7 at 50 of 100 bytes to `/a` gives `7|<status>|50|100|/a`. A progress
// change inside the store's figures therefore also changes the signature.
QString job_signature(const std::vector<store::Job>& jobs)
{
    QStringList parts;
    for (std::size_t i = 0; i < std::min(jobs.size(), JOB_ROWS_SHOWN); ++i) {
        const store::Job& job = jobs[i];
        parts << QString("%1|%2|%3|%4|%5")
                     .arg(job.id)
                     .arg(to_qstring(job.status))
                     .arg(job.processed_bytes)
                     .arg(job.total_bytes)
                     .arg(to_qstring(job.final_path));
    }
    return parts.join(';');
}

} // namespace

void MainWindow::install_operator_prompts()
{
    m_operator_prompts = std::make_shared<WindowOperatorPrompts>(this);
    engine::set_operator_prompts(m_operator_prompts);
}

// With `read_store` false, only the progress line, bar and summary are redrawn from the cached
// `m_listed_jobs`. A store failure is logged and keeps the previous list.
void MainWindow::refresh_jobs_view(bool read_store)
{
    auto* list = findChild<QListWidget*>("jobs_list_widget");
    if (list == nullptr) {
        return;
    }
    if (read_store) {
        try {
            m_listed_jobs = unfinished_jobs(m_session);
        } catch (const std::exception& error) {
            platform::log_event("warn", {{"message", std::string("Jobs refresh failed: ") + error.what()}});
        }
    }
    const bool have_rows = !m_listed_jobs.empty();

    QString line = qtr("no_active_job");
    int percent = 0;
    // Without progress state the line reads `no_active_job` and the bar shows 0. A reported 140
    // percent is clamped to 100.
    if (!m_progress_state.isEmpty()) {
        ProgressFigures progress;
        progress.action = to_std(m_progress_state.value("action", "Working").toString());
        progress.percent = m_progress_state.value("percent", 0).toULongLong();
        progress.speed = m_progress_state.value("speed", 0.0).toDouble();
        progress.eta_seconds = m_progress_state.value("eta_seconds", 0).toULongLong();
        line = to_qstring(progress_line(progress));
        percent = static_cast<int>(std::min<std::uint64_t>(progress.percent, 100));
    }
    m_progress_bar->setValue(percent);

    // The rows show what the store holds; a progress tick alone changes none of them, so only a
    // change of the jobs themselves rebuilds the row widgets.
    const QString signature = job_signature(m_listed_jobs);
    // Also rebuilds when the list is empty, as on the first call. Rows are never rebuilt without a
    // store read.
    if (read_store && (signature != m_jobs_signature || list->count() == 0)) {
        m_jobs_signature = signature;
        rebuild_job_rows(m_listed_jobs);
        std::vector<std::string> statuses;
        for (std::size_t i = 0; i < std::min(m_listed_jobs.size(), JOB_ROWS_SHOWN); ++i) {
            statuses.push_back(m_listed_jobs[i].status);
        }
        m_jobs_counts_line = to_qstring(jobs_counts_line(statuses));
    }
    m_jobs_summary_label->setText(have_rows ? line + "\n" + m_jobs_counts_line : line);
    // Action states are refreshed only when the view flips between having rows and having none.
    if (have_rows != m_jobs_have_rows) {
        m_jobs_have_rows = have_rows;
        refresh_action_states();
    }
}

// Replaces every row. An empty job list becomes a single plain `no_jobs` item, so the list count
// is then 1.
void MainWindow::rebuild_job_rows(const std::vector<store::Job>& jobs)
{
    auto* list = findChild<QListWidget*>("jobs_list_widget");
    list->clear();
    if (jobs.empty()) {
        list->addItem(qtr("no_jobs"));
        return;
    }
    for (std::size_t i = 0; i < std::min(jobs.size(), JOB_ROWS_SHOWN); ++i) {
        const store::Job& job = jobs[i];
        auto* row = new QFrame(list);
        row->setObjectName(QString("job_row_%1").arg(job.id));
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(8, 8, 8, 8);
        column->setSpacing(6);

        auto* top = new QHBoxLayout();
        auto* title = new QLabel(to_qstring(job_title(job.id, job.final_path)), row);
        title->setObjectName("StatLabel");
        title->setTextFormat(Qt::PlainText);
        top->addWidget(title, 1);
        auto* chip = new QLabel(to_qstring(job.status).toUpper(), row);
        chip->setObjectName("job_status_chip");
        chip->setTextFormat(Qt::PlainText);
        chip->setStyleSheet(QString("background: %1; color: white; font-weight: bold; border-radius: 12px; "
                                    "padding: 4px 10px;")
                                .arg(to_qstring(job_status_colour(job.status))));
        top->addWidget(chip);
        column->addLayout(top);

        auto* detail =
            new QLabel(to_qstring(job_detail_line(job.job_type, job.processed_bytes, job.total_bytes)), row);
        detail->setObjectName("HeroHint");
        detail->setTextFormat(Qt::PlainText);
        column->addWidget(detail);
        auto* bar = new QProgressBar(row);
        bar->setRange(0, 100);
        bar->setValue(job_percent(job.processed_bytes, job.total_bytes));
        bar->setAccessibleName(title->text());
        column->addWidget(bar);

        const JobButtons enabled = job_buttons(job.status);
        auto* buttons = new QHBoxLayout();
        const std::int64_t id = job.id;
        // `key` is a string literal and `id` is copied, so both stay valid inside the click
        // handler. An exception from the slot becomes a critical notice keyed by button and
        // message.
        const auto add_button = [&](const char* key, bool on, void (MainWindow::*slot)(std::int64_t)) {
            auto* button = new QPushButton(qtr(key), row);
            button->setObjectName(key);
            button->setAccessibleName(qtr(key) + QString(" #%1").arg(id));
            button->setEnabled(on);
            connect(button, &QPushButton::clicked, this, [this, slot, id, key] {
                touch_activity();
                try {
                    (this->*slot)(id);
                } catch (const std::exception& error) {
                    const QString message = QString::fromUtf8(error.what());
                    show_notice_once("critical", qtr(key), message, QString(key) + ":" + message);
                }
            });
            buttons->addWidget(button);
        };
        add_button("pause_job", enabled.pause, &MainWindow::pause_job_by_id);
        add_button("retry_job", enabled.retry, &MainWindow::retry_job_by_id);
        add_button("cancel_job", enabled.cancel, &MainWindow::cancel_job_by_id);
        column->addLayout(buttons);

        auto* item = new QListWidgetItem(list);
        // The job id rides on the item as well as in the row's object name.
        item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(id));
        item->setSizeHint(row->sizeHint());
        list->setItemWidget(item, row);
    }
}

// Reads the store afresh rather than `m_listed_jobs`, and offers every unfinished job. Returns
// empty when there are no jobs or the dialog is cancelled; otherwise it returns the id parsed back
// from the chosen entry.
std::optional<std::int64_t> MainWindow::choose_job_id(const QString& title)
{
    const std::vector<store::Job> jobs = unfinished_jobs(m_session);
    if (jobs.empty()) {
        MessageBox::information(this, title, "No queued or interrupted jobs are available.");
        return std::nullopt;
    }
    QStringList entries;
    for (const store::Job& job : jobs) {
        entries << to_qstring(job_choice_entry(job.id, job.status, job.final_path));
    }
    const auto chosen = MessageBox::get_item(this, title, "Job:", entries, 0, /*editable=*/false);
    if (!chosen) {
        return std::nullopt;
    }
    return parse_job_choice(to_std(*chosen));
}

// An id that no longer exists changes nothing, but the view is still refreshed.
void MainWindow::pause_job_by_id(std::int64_t job_id)
{
    if (store::get_job(job_id)) {
        store::set_job_status(job_id, store::JOB_PAUSED);
    }
    refresh_jobs_view();
}

void MainWindow::cancel_job_by_id(std::int64_t job_id)
{
    if (store::get_job(job_id)) {
        store::set_job_status(job_id, store::JOB_CANCELLED);
    }
    refresh_jobs_view();
}

void MainWindow::retry_job_by_id(std::int64_t job_id)
{
    require_session();
    const auto job = store::get_job(job_id);
    if (!job) {
        refresh_jobs_view();
        return;
    }
    // A cancelled or empty password returns before anything is written to the store.
    auto password = MessageBox::get_text(this, qtr("retry_job"), qtr("vault_password"), QLineEdit::Password);
    if (!password || password->isEmpty()) {
        // Nothing was started: the job keeps the status it had.
        refresh_jobs_view();
        return;
    }
    const std::string previous_status = job->status;
    const core::SecureBytes secret = typed_password(*password);
    password->fill(QChar(' '));
    std::string watermark;
    // The defaults stay in force unless the payload holds these keys as strings; a non-string
    // value is ignored.
    std::string algorithm = "AESGCM";
    try {
        const core::Json payload = core::Json::parse(job->metadata_json);
        if (payload.contains("watermark") && payload["watermark"].is_string()) {
            watermark = payload["watermark"].get<std::string>();
        }
        if (payload.contains("algorithm") && payload["algorithm"].is_string()) {
            algorithm = payload["algorithm"].get<std::string>();
        }
    } catch (const std::exception&) {
        // An unreadable payload resumes with the defaults; the engine judges the job itself.
    }
    // The engine stops a job whose row says paused after one chunk; a retry means to finish it.
    store::set_job_status(job_id, store::JOB_RUNNING);
    // An overwrite-style decryption job resumes through the permanent decryption. Every other job,
    // including other decryptions, re-encrypts `source_path` with the stored watermark and
    // algorithm, and the engine's return value is discarded.
    try {
        if (job->job_type == store::JOB_TYPE_DECRYPT && engine::is_overwrite_job(*job)) {
            // A permanent decryption stopped part way through the file: the
            // decryption picks up its own job.
            engine::decrypt_item_permanent(job->source_path, core::as_text(secret), *m_session);
        } else {
            engine::EncryptOptions options;
            options.watermark = watermark;
            options.algorithm = algorithm;
            static_cast<void>(
                engine::encrypt_file(job->source_path, core::as_text(secret), *m_session, options));
        }
    } catch (const std::exception& error) {
        // A failure before the engine took the job over leaves the row as the owner knew it.
        if (const auto after = store::get_job(job_id); after && after->status == store::JOB_RUNNING) {
            // For example, a paused job whose retry throws while its row still says running goes
            // back to paused.
            store::set_job_status(job_id, previous_status);
        }
        refresh_all();
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("retry_job"), message, "retry-job:" + message);
        return;
    }
    refresh_all();
}

void MainWindow::pause_job_dialog()
{
    touch_activity();
    // Picking nothing, or having nothing to pick from, leaves every job untouched.
    if (const auto id = choose_job_id(qtr("pause_job"))) {
        pause_job_by_id(*id);
    }
}

void MainWindow::cancel_job_dialog()
{
    touch_activity();
    if (const auto id = choose_job_id(qtr("cancel_job"))) {
        cancel_job_by_id(*id);
    }
}

void MainWindow::retry_job_dialog()
{
    touch_activity();
    // The session is required before the job list is even shown.
    require_session();
    if (const auto id = choose_job_id(qtr("retry_job"))) {
        retry_job_by_id(*id);
    }
}

void MainWindow::resume_jobs()
{
    touch_activity();
    try {
        require_session();
        // The count of jobs the engine resumed goes into the status line. Any exception, including
        // one from `require_session`, becomes a notice keyed by its message.
        const std::size_t count = engine::resume_incomplete_jobs(*m_session);
        set_status(to_qstring(tr_format("recovered_jobs", {{"count", static_cast<long long>(count)}})));
        refresh_all();
    } catch (const std::exception& error) {
        const QString message = QString::fromUtf8(error.what());
        show_notice_once("critical", qtr("resume"), message, "resume:" + message);
    }
}

} // namespace desktop
