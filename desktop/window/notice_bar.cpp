#include "desktop/window/notice_bar.h"

#include "desktop/dialogs/message_box.h"
#include "desktop/text/qt_text.h"
#include "platform/structured_log.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPoint>
#include <QPushButton>
#include <QStyle>
#include <QTime>

#include <initializer_list>

namespace desktop {

namespace {

QLabel* make_label(const QString& object_name, QWidget* parent, bool wrap)
{
    auto* label = new QLabel(parent);
    label->setObjectName(object_name);
    // Error messages carry file names: never read them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

void repolish(QWidget* widget)
{
    // Property selectors in the style sheet are only re-evaluated on a fresh polish.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

QString level_word(const QString& level)
{
    return qtr(level == "critical" ? "notice_level_error" : "notice_level_info");
}

} // namespace

NoticeBar::NoticeBar(QWidget* parent)
    : QFrame(parent)
{
    setObjectName("notice_bar_frame");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(22, 8, 22, 10);
    row->setSpacing(10);

    m_status_label = make_label("StatusLabel", this, /*wrap=*/true);
    m_status_label->setText(qtr("ready"));
    row->addWidget(m_status_label, 1);

    m_level_label = make_label("notice_level_label", this, /*wrap=*/false);
    m_level_label->hide();
    row->addWidget(m_level_label);
    m_notice_label = make_label("NoticeLabel", this, /*wrap=*/true);
    m_notice_label->hide();
    row->addWidget(m_notice_label, 1);

    m_history_button = new QPushButton(this);
    m_history_button->setObjectName("notice_history_button");
    m_history_button->setEnabled(false);
    connect(m_history_button, &QPushButton::clicked, this, &NoticeBar::show_history);
    row->addWidget(m_history_button);
    m_dismiss_button = new QPushButton(this);
    m_dismiss_button->setObjectName("dismiss_notice_button");
    m_dismiss_button->hide();
    connect(m_dismiss_button, &QPushButton::clicked, this, &NoticeBar::hide_notice);
    row->addWidget(m_dismiss_button);
}

void NoticeBar::set_status(const QString& text)
{
    m_status_label->setText(text);
    platform::log_event("status", {{"message", to_std(text)}});
}

void NoticeBar::show_notice(const QString& level, const QString& title, const QString& text)
{
    const QString combined = title + ": " + text;
    for (QLabel* label : {m_notice_label, m_level_label}) {
        label->setProperty("level", level);
        repolish(label);
    }
    m_level_label->setText(level_word(level));
    m_notice_label->setText(combined);
    m_notice_label->setAccessibleDescription(m_level_label->text());
    // The status line carries the same text; shown beside the notice it would say it twice.
    set_status(combined);
    m_status_label->hide();
    m_level_label->show();
    m_notice_label->show();
    m_dismiss_button->show();

    m_history.push_front({QTime::currentTime().toString("HH:mm:ss"), level, title, text});
    while (m_history.size() > HISTORY_SIZE) {
        m_history.pop_back();
    }
    m_history_button->setEnabled(true);
}

void NoticeBar::show_notice_once(const QString& level,
                                 const QString& title,
                                 const QString& text,
                                 const QString& dedupe_key,
                                 double cooldown_seconds)
{
    const QString key = dedupe_key.isEmpty() ? level + ":" + title + ":" + text : dedupe_key;
    const double now = wall_seconds();
    const auto last = m_last_shown.find(key);
    // A clock set back must not silence a message until it catches up again.
    if (last != m_last_shown.end() && now >= last->second && now - last->second < cooldown_seconds) {
        return;
    }
    m_last_shown[key] = now;
    show_notice(level == "info" ? QString("info") : QString("critical"), title, text);
}

void NoticeBar::hide_notice()
{
    m_notice_label->clear();
    m_notice_label->hide();
    m_level_label->hide();
    m_dismiss_button->hide();
    m_status_label->show();
}

void NoticeBar::begin_owner_action()
{
    hide_notice();
    // The cooldown keeps a burst of one message from flooding the bar; a message the owner
    // brought about again by acting again is news, and an empty bar would say nothing happened.
    m_last_shown.clear();
}

void NoticeBar::show_history()
{
    emit history_opened();
    QMenu menu(this);
    menu.setObjectName("notice_history_menu");
    menu.setTitle(qtr("recent_notices"));
    for (std::size_t i = 0; i < m_history.size(); ++i) {
        const NoticeRecord& record = m_history[i];
        // "&" in a caption would mark a shortcut letter and vanish.
        QString caption = record.time + "  " + record.title + ": " + record.text;
        QAction* entry = menu.addAction(caption.replace('&', "&&"));
        entry->setObjectName("notice_" + QString::number(i));
        entry->setData(static_cast<qulonglong>(i));
    }
    const QAction* chosen =
        MessageBox::exec_menu(menu, m_history_button->mapToGlobal(QPoint(0, m_history_button->height())));
    if (chosen == nullptr) {
        return;
    }
    // Shown again, not recorded again: the history keeps what happened, once.
    const std::deque<NoticeRecord> kept = m_history;
    const NoticeRecord& record = kept.at(static_cast<std::size_t>(chosen->data().toULongLong()));
    show_notice(record.level, record.title, record.text);
    m_history = kept;
}

void NoticeBar::retranslate()
{
    if (m_status_label->text().trimmed().isEmpty()) {
        m_status_label->setText(qtr("ready"));
    }
    m_dismiss_button->setText(qtr("dismiss_notice"));
    m_history_button->setText(qtr("recent_notices"));
    if (m_level_label->isVisibleTo(this)) {
        m_level_label->setText(level_word(m_level_label->property("level").toString()));
    }
}

} // namespace desktop
