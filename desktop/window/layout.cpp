/*
 * Builds the main window's widget tree once. build_ui stacks the hero card, stat cards, sign-in
 * card, vault controls, action toolbar and a three-pane splitter in a scrolled page, puts the
 * notice bar below the scroll area, and then chains the tab order. Each build_ helper creates its
 * widgets, stores them in MainWindow members and wires their signals to trigger_action keys or
 * window slots. Most captions are left empty here for apply_language_to_ui to fill. The tab chain
 * reads those members, so it must run after every helper has returned.
 */
#include "desktop/text/qt_text.h"
#include "desktop/window/main_window.h"

#include <QAbstractItemView>
#include <QFont>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#ifdef TARNWICK_HAVE_QT_PDF
#include <QPdfView>
#endif

#include <array>
#include <vector>

namespace desktop {

namespace {

// Shown in the owner email field only as placeholder text, never as its value.
constexpr std::string_view EXAMPLE_OWNER_EMAIL = "owner@example.com";
// An English placeholder that stays until the language pass replaces it with the login_password
// text.
constexpr std::string_view INITIAL_PASSWORD_PLACEHOLDER = "Enter your login password";
constexpr int TOOLBAR_BUTTON_MIN_HEIGHT = 38;
constexpr int QUICK_BUTTON_MIN_HEIGHT = 40;
constexpr int AUTH_BUTTON_MIN_HEIGHT = 46;
// The hint's fixed width and also the width its wrapped height is measured at, so the two always
// agree.
constexpr int HINT_WIDTH = 320;
constexpr int PREVIEW_MIN_HEIGHT = 320;

// key names the card in m_stat_values and in its card_key property. caption_key is the text key
// for its caption, kept on the caption label so a language switch can look it up again.
struct StatCardSpec
{
    std::string_view key;
    std::string_view caption_key;
};

// Each caption names what its card holds; the secret store's card has a caption of its own rather
// than the mail sender's, which it never showed.
constexpr std::array<StatCardSpec, 6> STAT_CARDS{{
    {"files", "vault_files"},
    {"paused", "jobs_tab"},
    {"corrupted", "integrity_tab"},
    {"mail", "mail_title"},
    {"secret", "secret_store_card"},
    {"session", "sign_in"},
}};

// The object name doubles as a lookup key: apply_language_to_ui finds stat captions again by the
// name "StatLabel". Wrapping is off unless asked for.
QLabel* make_label(const QString& object_name, QWidget* parent, bool wrap = false)
{
    auto* label = new QLabel(parent);
    label->setObjectName(object_name);
    // File names, header fields and error messages reach these labels: never read them as markup.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(wrap);
    return label;
}

// A hint wraps within the style sheet's maximum width. The scrolled page does not lay out by
// height-for-width, so the hint states the height of its wrapped text as its minimum, and the
// layout reserves it whatever the language.
class HintLabel : public QLabel
{
public:
    explicit HintLabel(QWidget* parent)
        : QLabel(parent)
    {
        // Every hint shares this object name, whichever card holds it.
        setObjectName("HeroHint");
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setFixedWidth(HINT_WIDTH);
    }

    // Layouts that mix height-for-width items with aligned ones squeeze their neighbours; at a
    // fixed width the height is known, so the hint reports a plain size instead.
    bool hasHeightForWidth() const override { return false; }
    // Example: if the text wraps to three lines at 320 px, heightForWidth returns those three
    // lines' height. That height becomes both the minimum and the preferred height, so no layout
    // can squeeze the hint to one line.
    QSize minimumSizeHint() const override { return {HINT_WIDTH, QLabel::heightForWidth(HINT_WIDTH)}; }
    // Preferred and minimum sizes match, so layouts give the hint exactly its wrapped size.
    QSize sizeHint() const override { return minimumSizeHint(); }
};

// The scrolled page. A resizable scroll area shrinks a page taller than its view to the page's
// minimum size, which would squeeze every card, badge and wrapped line below its natural height;
// asking for the natural height as the minimum makes the view scroll instead.
class ScrollPage : public QWidget
{
public:
    using QWidget::QWidget;

    QSize minimumSizeHint() const override
    {
        // The width keeps the ordinary minimum so the page can still narrow, while the height is
        // the full preferred height. Example: a page that wants 1400 px in a 900 px view keeps a
        // 1400 px minimum, and a vertical scroll bar appears.
        return {QWidget::minimumSizeHint().width(), sizeHint().height()};
    }
};

QLabel* make_hint_label(QWidget* parent)
{
    // Callers receive a plain QLabel and need not know about the subclass.
    return new HintLabel(parent);
}

// Tab follows the page as it reads, top to bottom and left to right. The widgets are built in
// pieces and moved into the page afterwards, so the order is set once everything stands.
void chain_tab_order(const std::vector<QWidget*>& widgets)
{
    QWidget* previous = nullptr;
    for (QWidget* widget : widgets) {
        // Null entries are skipped without breaking the chain. m_pdf_view is only assigned when
        // PDF support is built in, so without it the text preview links straight to the tabs.
        if (widget == nullptr) {
            continue;
        }
        if (previous != nullptr) {
            QWidget::setTabOrder(previous, widget);
        }
        // previous only advances on real widgets, so each link joins two non-null neighbours.
        previous = widget;
    }
}

// Used for the text preview and for every text tab on the right; the box shows text but cannot be
// edited.
QPlainTextEdit* make_read_only_box(const QString& object_name, QWidget* parent)
{
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName(object_name);
    box->setReadOnly(true);
    return box;
}

} // namespace

void MainWindow::build_ui()
{
    // The central widget holds two rows, the scroll area and then the notice bar, with no margins
    // or spacing between them.
    auto* central = new QWidget(this);
    central->setObjectName("central_widget");
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* scroll = new QScrollArea(central);
    scroll->setObjectName("page_scroll_area");
    // The page takes the view's width. Together with ScrollPage's minimum height, this makes the
    // view scroll vertically rather than compress the page.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);

    auto* page = new ScrollPage(scroll);
    page->setObjectName("page_widget");
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(22, 18, 22, 22);
    layout->setSpacing(14);
    // The order of these calls is the top-to-bottom order of the page. Each helper also fills
    // members that the tab chain below reads.
    layout->addWidget(build_hero_card());
    layout->addWidget(build_stat_cards());
    layout->addWidget(build_auth_card());
    layout->addWidget(build_vault_controls());
    layout->addWidget(build_action_toolbar());
    // Stretch 1 gives the splitter all of the page's spare height; the cards above keep their
    // natural heights.
    layout->addWidget(build_splitter(), 1);
    scroll->setWidget(page);
    // Results stay in sight below the page, however far it is scrolled.
    m_notice_bar = new NoticeBar(this);
    // Opening the notice history counts as activity.
    connect(m_notice_bar, &NoticeBar::history_opened, this, &MainWindow::touch_activity);
    outer->addWidget(m_notice_bar);
    setCentralWidget(central);

    // Sign-out and panic-lock start hidden, and focus passes over hidden widgets, so one chain
    // serves both the signed-out and the signed-in card.
    std::vector<QWidget*> order{m_owner_email_edit,
                                m_password_edit,
                                m_sign_in_button,
                                m_recovery_button,
                                m_sign_out_button,
                                m_card_panic_lock_button,
                                m_vault_password_edit,
                                m_algorithm_edit,
                                m_watermark_edit};
    // The toolbar buttons follow in creation order, which is the order of primary_action_keys.
    for (const auto& [button, key] : m_action_buttons) {
        order.push_back(button);
    }
    order.push_back(m_filter_edit);
    order.push_back(m_cancel_search_button);
    order.push_back(m_clear_search_button);
    order.push_back(m_file_list);
    for (const auto& [button, key] : m_quick_action_buttons) {
        order.push_back(button);
    }
    order.push_back(m_text_preview);
    // May be null; chain_tab_order skips it.
    order.push_back(m_pdf_view);
    order.push_back(m_tabs);
    // The notice bar's buttons come last, matching its place below the scroll area.
    order.push_back(m_notice_bar->history_button());
    order.push_back(m_notice_bar->dismiss_button());
    chain_tab_order(order);
}

QWidget* MainWindow::build_hero_card()
{
    auto* hero = new QFrame(this);
    hero->setObjectName("HeroCard");
    auto* row = new QHBoxLayout(hero);
    row->setContentsMargins(22, 18, 22, 18);

    auto* left = new QVBoxLayout();
    m_hero_title_label = make_label("HeroTitle", hero);
    m_hero_subtitle_label = make_label("HeroSubtitle", hero, /*wrap=*/true);
    left->addWidget(m_hero_title_label);
    left->addWidget(m_hero_subtitle_label);
    // Stretch 1 lets the title column take the spare width; the right column keeps the badges at
    // their natural width.
    row->addLayout(left, 1);

    auto* right = new QVBoxLayout();
    m_owner_badge_label = make_label("AccentBadge", hero);
    m_runtime_note_label = make_hint_label(hero);
    // Right alignment inside the hint, so its wrapped lines line up with the right-aligned badges.
    m_runtime_note_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_zero_knowledge_badge_label = make_label("SoftBadge", hero);
    right->addWidget(m_owner_badge_label, 0, Qt::AlignRight);
    right->addWidget(m_runtime_note_label, 0, Qt::AlignRight);
    right->addWidget(m_zero_knowledge_badge_label, 0, Qt::AlignRight);
    row->addLayout(right);
    return hero;
}

// Returns the card and its value label. The caller keeps the value label so the number can be
// updated later without searching the card.
std::pair<QFrame*, QLabel*> MainWindow::create_stat_card(const QString& caption, const QString& value)
{
    auto* card = new QFrame(this);
    card->setObjectName("StatCard");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 14, 16, 14);
    auto* value_label = make_label("StatValue", card);
    // The value sits above the caption in the card's column.
    value_label->setText(value);
    auto* caption_label = make_label("StatLabel", card);
    caption_label->setText(caption);
    // Style sheets cannot change letter case, so the caption's font does it.
    QFont caption_font = caption_label->font();
    caption_font.setCapitalization(QFont::AllUppercase);
    caption_label->setFont(caption_font);
    column->addWidget(value_label);
    column->addWidget(caption_label);
    return {card, value_label};
}

QWidget* MainWindow::build_stat_cards()
{
    auto* holder = new QWidget(this);
    holder->setObjectName("stat_cards_widget");
    auto* grid = new QGridLayout(holder);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    for (std::size_t i = 0; i < STAT_CARDS.size(); ++i) {
        // Each value starts as "--" until the window fills in real figures.
        const auto [card, value] = create_stat_card(qtr(STAT_CARDS[i].caption_key), "--");
        card->setProperty("card_key", to_qstring(STAT_CARDS[i].key));
        // A language change sets the caption again from this key.
        if (auto* caption = card->findChild<QLabel*>("StatLabel")) {
            caption->setProperty("caption_key", to_qstring(STAT_CARDS[i].caption_key));
        }
        // Three cards per row. Example: i = 4 goes to row 4/3 = 1, column 4%3 = 1, so the six
        // cards fill two rows of three.
        grid->addWidget(card, static_cast<int>(i / 3), static_cast<int>(i % 3));
        // Keyed by the card key, for example "files", for later value updates.
        m_stat_values[to_qstring(STAT_CARDS[i].key)] = value;
    }
    for (int column = 0; column < 3; ++column) {
        // Equal stretch keeps the three columns the same width.
        grid->setColumnStretch(column, 1);
    }
    return holder;
}

QWidget* MainWindow::build_auth_card()
{
    m_auth_card = new QGroupBox(this);
    m_auth_card->setObjectName("AuthCard");
    auto* grid = new QGridLayout(m_auth_card);
    grid->setContentsMargins(24, 22, 24, 22);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    // Column 0 holds the captions, columns 1 to 3 the inputs and buttons, and column 4 the side
    // card. Inputs get twice the stretch of the button columns.
    grid->setColumnStretch(1, 2);
    grid->setColumnStretch(2, 2);
    grid->setColumnStretch(3, 1);
    grid->setColumnStretch(4, 1);

    m_auth_heading_label = make_label("StatValue", m_auth_card);
    m_auth_heading_label->setStyleSheet("font-size: 20px;");
    // The heading's text is not set here; it comes from the card's state.
    grid->addWidget(m_auth_heading_label, 0, 0, 1, 2);
    m_auth_access_badge_label = make_label("AccentBadge", m_auth_card);
    grid->addWidget(m_auth_access_badge_label, 0, 2, Qt::AlignRight);
    m_auth_flow_badge_label = make_label("SoftBadge", m_auth_card);
    grid->addWidget(m_auth_flow_badge_label, 0, 3, 1, 2, Qt::AlignRight);

    m_auth_note_label = make_hint_label(m_auth_card);
    grid->addWidget(m_auth_note_label, 1, 0, 1, 4);
    m_auth_side_card_label = make_label("AuthSideCard", m_auth_card, /*wrap=*/true);
    m_auth_side_card_label->setAlignment(Qt::AlignCenter);
    // The side card spans rows 1 to 3 of column 4, beside the note and both input rows.
    grid->addWidget(m_auth_side_card_label, 1, 4, 3, 1);

    m_owner_email_caption_label = make_label("owner_email_label", m_auth_card);
    grid->addWidget(m_owner_email_caption_label, 2, 0);
    // Starts with the stored owner address, if any; the example address shows only when the field
    // is empty.
    m_owner_email_edit = new QLineEdit(m_owner_email, m_auth_card);
    m_owner_email_edit->setObjectName("AuthInput");
    m_owner_email_edit->setPlaceholderText(to_qstring(EXAMPLE_OWNER_EMAIL));
    grid->addWidget(m_owner_email_edit, 2, 1, 1, 3);
    // The buddy lets the caption's Alt letter move focus to the field.
    m_owner_email_caption_label->setBuddy(m_owner_email_edit);

    m_password_caption_label = make_label("password_label", m_auth_card);
    grid->addWidget(m_password_caption_label, 3, 0);
    m_password_edit = new QLineEdit(m_auth_card);
    m_password_edit->setObjectName("AuthInput");
    m_password_edit->setEchoMode(QLineEdit::Password);
    m_password_edit->setPlaceholderText(to_qstring(INITIAL_PASSWORD_PLACEHOLDER));
    grid->addWidget(m_password_edit, 3, 1, 1, 3);
    m_password_caption_label->setBuddy(m_password_edit);
    // A pending sign-in belongs to the address and password it was started with.
    connect(m_owner_email_edit, &QLineEdit::textChanged, this, &MainWindow::reset_login_verification);
    connect(m_password_edit, &QLineEdit::textChanged, this, &MainWindow::reset_login_verification);
    // Enter in either field signs in, as the sign-in button would.
    for (QLineEdit* field : {m_owner_email_edit, m_password_edit}) {
        // Pressing Enter runs the same action key as the button, so both paths share one handler.
        connect(field, &QLineEdit::returnPressed, this, [this] { trigger_action("sign_in"); });
    }

    m_sign_in_button = new QPushButton(m_auth_card);
    m_sign_in_button->setObjectName("sign_in");
    m_sign_in_button->setMinimumHeight(AUTH_BUTTON_MIN_HEIGHT);
    connect(m_sign_in_button, &QPushButton::clicked, this, [this] { trigger_action("sign_in"); });
    // Sign-in and recovery sit in row 4, columns 2 and 3, below the inputs.
    grid->addWidget(m_sign_in_button, 4, 2);
    m_recovery_button = new QPushButton(m_auth_card);
    m_recovery_button->setObjectName("recovery");
    m_recovery_button->setMinimumHeight(AUTH_BUTTON_MIN_HEIGHT);
    connect(m_recovery_button, &QPushButton::clicked, this, [this] { trigger_action("recovery"); });
    grid->addWidget(m_recovery_button, 4, 3);

    // The signed-in state takes the form's place in one line, so that the vault comes into view;
    // which of the two shows follows the session.
    m_signed_in_label = make_label("signed_in_label", m_auth_card, /*wrap=*/true);
    m_signed_in_label->hide();
    // Row 2, columns 0 and 1 is the same cell as the email caption and part of its field. Sign-out
    // and panic-lock also take columns 2 and 3 of that row, so these widgets and the form share
    // cells and all start hidden.
    grid->addWidget(m_signed_in_label, 2, 0, 1, 2);
    m_sign_out_button = new QPushButton(m_auth_card);
    m_sign_out_button->setObjectName("sign_out");
    m_sign_out_button->setMinimumHeight(AUTH_BUTTON_MIN_HEIGHT);
    m_sign_out_button->hide();
    connect(m_sign_out_button, &QPushButton::clicked, this, [this] { trigger_action("sign_out"); });
    grid->addWidget(m_sign_out_button, 2, 2);
    m_card_panic_lock_button = new QPushButton(m_auth_card);
    m_card_panic_lock_button->setObjectName("card_panic_lock_button");
    m_card_panic_lock_button->setMinimumHeight(AUTH_BUTTON_MIN_HEIGHT);
    m_card_panic_lock_button->hide();
    // Triggers the "panic_lock" action key; the button's own object name is not the action key.
    connect(m_card_panic_lock_button, &QPushButton::clicked, this, [this] { trigger_action("panic_lock"); });
    grid->addWidget(m_card_panic_lock_button, 2, 3);
    return m_auth_card;
}

QWidget* MainWindow::build_vault_controls()
{
    m_vault_controls_box = new QGroupBox(this);
    m_vault_controls_box->setObjectName("vault_controls_group_box");
    auto* grid = new QGridLayout(m_vault_controls_box);
    grid->setContentsMargins(20, 18, 20, 18);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    grid->setColumnStretch(1, 1);
    // Columns 1 and 3 hold the editable fields and take all the spare width.
    grid->setColumnStretch(3, 1);

    m_vault_password_caption_label = make_label("vault_password_label", m_vault_controls_box);
    grid->addWidget(m_vault_password_caption_label, 0, 0);
    m_vault_password_edit = new QLineEdit(m_vault_controls_box);
    m_vault_password_edit->setObjectName("vault_password_line_edit");
    m_vault_password_edit->setEchoMode(QLineEdit::Password);
    // The password field spans columns 1 to 3, the full width of the two field columns.
    grid->addWidget(m_vault_password_edit, 0, 1, 1, 3);
    m_vault_password_caption_label->setBuddy(m_vault_password_edit);

    m_algorithm_caption_label = make_label("algorithm_label", m_vault_controls_box);
    grid->addWidget(m_algorithm_caption_label, 1, 0);
    m_algorithm_edit = new QLineEdit("HYBRID", m_vault_controls_box);
    m_algorithm_edit->setObjectName("algorithm_line_edit");
    // The algorithm is only shown: the field holds "HYBRID" and cannot be typed into.
    m_algorithm_edit->setReadOnly(true);
    grid->addWidget(m_algorithm_edit, 1, 1);
    m_algorithm_caption_label->setBuddy(m_algorithm_edit);
    m_watermark_caption_label = make_label("watermark_label", m_vault_controls_box);
    grid->addWidget(m_watermark_caption_label, 1, 2);
    m_watermark_edit = new QLineEdit(m_vault_controls_box);
    m_watermark_edit->setObjectName("watermark_line_edit");
    grid->addWidget(m_watermark_edit, 1, 3);
    m_watermark_caption_label->setBuddy(m_watermark_edit);
    return m_vault_controls_box;
}

QWidget* MainWindow::build_action_toolbar()
{
    m_action_toolbar_box = new QGroupBox(this);
    m_action_toolbar_box->setObjectName("action_toolbar_group_box");
    auto* grid = new QGridLayout(m_action_toolbar_box);
    grid->setContentsMargins(18, 18, 18, 18);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    // Each key becomes one button whose object name is the key. Its grid cell comes from
    // primary_action_cell(i), and the number of columns from primary_action_columns.
    const auto& keys = primary_action_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const QString key = to_qstring(keys[i]);
        auto* button = new QPushButton(m_action_toolbar_box);
        button->setObjectName(key);
        button->setMinimumHeight(TOOLBAR_BUTTON_MIN_HEIGHT);
        // The key is captured by value, so each button triggers its own action.
        connect(button, &QPushButton::clicked, this, [this, key] { trigger_action(key); });
        const GridCell cell = primary_action_cell(i);
        grid->addWidget(button, cell.row, cell.column);
        // These pairs are read again by the language pass, the mnemonics and the tab chain.
        m_action_buttons.emplace_back(button, key);
    }
    for (int column = 0; column < primary_action_columns(); ++column) {
        grid->setColumnStretch(column, 1);
    }
    return m_action_toolbar_box;
}

QWidget* MainWindow::build_splitter()
{
    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setObjectName("main_splitter");
    // No pane can be dragged down to zero width.
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setMinimumHeight(420);
    m_splitter->addWidget(build_left_pane());
    m_splitter->addWidget(build_middle_pane());
    m_splitter->addWidget(build_right_pane());
    // Starting widths, in the order the panes were added: files, preview, tabs.
    m_splitter->setSizes({330, 520, 390});
    return m_splitter;
}

QWidget* MainWindow::build_left_pane()
{
    auto* pane = new QWidget(this);
    pane->setObjectName("files_pane");
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);

    m_files_section_label = make_label("files_section_label", pane);
    column->addWidget(m_files_section_label);
    m_filter_edit = new QLineEdit(pane);
    m_filter_edit->setObjectName("filter_line_edit");
    column->addWidget(m_filter_edit);
    // The filter is re-applied on every text change, typed or set.
    connect(m_filter_edit, &QLineEdit::textChanged, this, &MainWindow::apply_file_filter);
    // The search bar sits under the filter and stays hidden until shown.
    column->addWidget(build_search_bar(pane));

    // Dropped local paths go to handle_dropped_files.
    m_file_list = new DropListWidget([this](const QStringList& paths) { handle_dropped_files(paths); }, pane);
    m_file_list->setObjectName("vault_file_list");
    // Several files can be selected at once, with Shift or Ctrl.
    m_file_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_file_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // Each selection change counts as activity, then refreshes the quick panel summary, the action
    // states, the file info and the preview, in that order.
    connect(m_file_list, &QListWidget::itemSelectionChanged, this, [this] {
        touch_activity();
        refresh_quick_actions_summary();
        refresh_action_states();
        refresh_file_info();
        clear_preview_of_unselected_file();
    });
    column->addWidget(m_file_list, 1);
    // The section caption's Alt letter focuses the file list.
    m_files_section_label->setBuddy(m_file_list);
    // A double-click runs the same "open_preview" action as its button.
    connect(m_file_list, &QListWidget::itemDoubleClicked, this, [this] { trigger_action("open_preview"); });

    m_drag_hint_label = make_label("drag_hint_label", pane, /*wrap=*/true);
    column->addWidget(m_drag_hint_label);
    return pane;
}

QWidget* MainWindow::build_search_bar(QWidget* parent)
{
    m_search_bar = new QFrame(parent);
    m_search_bar->setObjectName("search_bar_widget");
    auto* column = new QVBoxLayout(m_search_bar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    m_search_label = make_label("search_status_label", m_search_bar, /*wrap=*/true);
    column->addWidget(m_search_label);
    m_search_progress = new QProgressBar(m_search_bar);
    m_search_progress->setObjectName("search_progress_bar");
    m_search_progress->setTextVisible(true);
    column->addWidget(m_search_progress);
    auto* buttons = new QHBoxLayout();
    m_cancel_search_button = new QPushButton(m_search_bar);
    m_cancel_search_button->setObjectName("cancel_search_button");
    m_cancel_search_button->setAutoDefault(false);
    connect(m_cancel_search_button, &QPushButton::clicked, this, &MainWindow::cancel_secure_search);
    m_clear_search_button = new QPushButton(m_search_bar);
    m_clear_search_button->setObjectName("clear_search_button");
    m_clear_search_button->setAutoDefault(false);
    connect(m_clear_search_button, &QPushButton::clicked, this, &MainWindow::clear_search_filter);
    buttons->addWidget(m_cancel_search_button);
    buttons->addWidget(m_clear_search_button);
    buttons->addStretch(1);
    column->addLayout(buttons);
    // Hidden at start; the bar only appears while a search needs it.
    m_search_bar->setVisible(false);
    return m_search_bar;
}

QWidget* MainWindow::build_middle_pane()
{
    auto* pane = new QWidget(this);
    pane->setObjectName("preview_pane");
    auto* column = new QVBoxLayout(pane);
    column->setContentsMargins(0, 0, 0, 0);

    m_preview_section_label = make_label("preview_section_label", pane);
    column->addWidget(m_preview_section_label);
    m_preview_info_label = make_label("preview_info_label", pane, /*wrap=*/true);
    column->addWidget(m_preview_info_label);

    m_quick_panel = new QGroupBox(pane);
    // Reuses the sign-in card's object name, so both panels match any style rule written for
    // "AuthCard".
    m_quick_panel->setObjectName("AuthCard");
    auto* grid = new QGridLayout(m_quick_panel);
    grid->setContentsMargins(16, 14, 16, 14);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    m_selected_name_label = make_label("StatValue", m_quick_panel);
    m_selected_name_label->setStyleSheet("font-size: 18px;");
    grid->addWidget(m_selected_name_label, 0, 0, 1, 2);
    m_extension_badge_label = make_label("SoftBadge", m_quick_panel);
    grid->addWidget(m_extension_badge_label, 0, 2, Qt::AlignRight);
    m_risk_status_label = make_hint_label(m_quick_panel);
    grid->addWidget(m_risk_status_label, 1, 0, 1, 2);
    m_remove_from_list_button = new QPushButton(m_quick_panel);
    m_remove_from_list_button->setObjectName("remove_from_list_button");
    // Hidden at start, like the other state-dependent buttons.
    m_remove_from_list_button->hide();
    connect(m_remove_from_list_button, &QPushButton::clicked, this, &MainWindow::remove_missing_from_list);
    grid->addWidget(m_remove_from_list_button, 1, 2);
    m_session_status_label = make_hint_label(m_quick_panel);
    // The session status spans all three columns of row 2; the action buttons follow below it.
    grid->addWidget(m_session_status_label, 2, 0, 1, 3);
    const auto& keys = quick_action_keys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const QString key = to_qstring(keys[i]);
        auto* button = new QPushButton(m_quick_panel);
        button->setObjectName(key);
        button->setMinimumHeight(QUICK_BUTTON_MIN_HEIGHT);
        connect(button, &QPushButton::clicked, this, [this, key] { trigger_action(key); });
        // The cell comes from quick_action_cell(i), as in the toolbar, with quick_action_columns
        // giving the column count.
        const GridCell cell = quick_action_cell(i);
        grid->addWidget(button, cell.row, cell.column);
        m_quick_action_buttons.emplace_back(button, key);
    }
    for (int c = 0; c < quick_action_columns(); ++c) {
        grid->setColumnStretch(c, 1);
    }
    column->addWidget(m_quick_panel);

    // Nothing is previewed at start: the previews stay hidden until a preview shows one of them,
    // and the spacer keeps the panel at the top meanwhile.
    m_text_preview = make_read_only_box("text_preview_edit", pane);
    // The same minimum height as the PDF view, so a preview never opens as a thin strip.
    m_text_preview->setMinimumHeight(PREVIEW_MIN_HEIGHT);
    m_text_preview->hide();
    column->addWidget(m_text_preview, 1);
    m_image_preview_label = make_label("image_preview_label", pane);
    m_image_preview_label->setAlignment(Qt::AlignCenter);
    m_image_preview_label->hide();
    column->addWidget(m_image_preview_label, 1);
#ifdef TARNWICK_HAVE_QT_PDF
    auto* pdf_view = new QPdfView(pane);
    pdf_view->setObjectName("pdf_preview_view");
    // A whole page at a readable size: at the natural zoom only the top margin of the first
    // page fits, which looks like an empty preview.
    pdf_view->setZoomMode(QPdfView::ZoomMode::FitInView);
    pdf_view->setMinimumHeight(PREVIEW_MIN_HEIGHT);
    pdf_view->hide();
    m_pdf_view = pdf_view;
    // Stretch 2 against the text preview's 1 and the image label's 1, for any spare height the
    // column gives them.
    column->addWidget(m_pdf_view, 2);
#endif
    column->addStretch();
    return pane;
}

QWidget* MainWindow::build_right_pane()
{
    m_tabs = new QTabWidget(this);
    m_tabs->setObjectName("side_tab_widget");

    // Builds one tab: a heading, and a read-only box with the heading as its buddy. The heading
    // pointer is written through the reference into the given member. Tab titles are left empty
    // here. apply_language_to_ui sets them by index, in the order dashboard, jobs, file info,
    // audit, management, so that order must stay the same.
    const auto add_text_tab = [this](const QString& name, QLabel*& heading) {
        auto* tab = new QWidget(m_tabs);
        tab->setObjectName(name + "_tab");
        auto* column = new QVBoxLayout(tab);
        heading = make_label(name + "_heading_label", tab);
        column->addWidget(heading);
        auto* box = make_read_only_box(name + "_text_edit", tab);
        heading->setBuddy(box);
        column->addWidget(box, 1);
        m_tabs->addTab(tab, QString());
    };

    // First tab. The jobs tab is built by hand because it needs a summary, a progress bar and a
    // list.
    add_text_tab("dashboard", m_dashboard_heading_label);

    auto* jobs = new QWidget(m_tabs);
    jobs->setObjectName("jobs_tab");
    auto* jobs_column = new QVBoxLayout(jobs);
    m_jobs_heading_label = make_label("jobs_heading_label", jobs);
    jobs_column->addWidget(m_jobs_heading_label);
    m_jobs_summary_label = make_label("jobs_summary_label", jobs, /*wrap=*/true);
    jobs_column->addWidget(m_jobs_summary_label);
    m_progress_bar = new QProgressBar(jobs);
    m_progress_bar->setObjectName("job_progress_bar");
    // A percentage range that starts at zero.
    m_progress_bar->setRange(0, 100);
    m_progress_bar->setValue(0);
    jobs_column->addWidget(m_progress_bar);
    // Not kept in a member; the list is only reachable through its object name or the heading's
    // buddy.
    auto* jobs_list = new QListWidget(jobs);
    jobs_list->setObjectName("jobs_list_widget");
    jobs_column->addWidget(jobs_list, 1);
    m_jobs_heading_label->setBuddy(jobs_list);
    m_tabs->addTab(jobs, QString());

    add_text_tab("file_info", m_file_info_heading_label);
    add_text_tab("audit", m_audit_heading_label);
    add_text_tab("management", m_management_heading_label);
    return m_tabs;
}

} // namespace desktop
