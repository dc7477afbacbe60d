#include "desktop/dialogs/dialog_fit.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace desktop {

namespace {

// Room left for the title bar and frame the window manager adds around the dialog.
constexpr int WINDOW_FRAME_ALLOWANCE = 40;

bool is_button(const QWidget* widget)
{
    return qobject_cast<const QPushButton*>(widget) != nullptr ||
           qobject_cast<const QDialogButtonBox*>(widget) != nullptr;
}

// A row of buttons, with stretches between them and nothing else.
bool is_button_row(QLayoutItem* item)
{
    if (item == nullptr) {
        return false;
    }
    if (QWidget* widget = item->widget()) {
        return is_button(widget);
    }
    QLayout* layout = item->layout();
    if (layout == nullptr || qobject_cast<QFormLayout*>(layout) != nullptr ||
        qobject_cast<QGridLayout*>(layout) != nullptr) {
        return false;
    }
    bool any_button = false;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* child = layout->itemAt(i);
        if (child->spacerItem() != nullptr) {
            continue;
        }
        if (child->widget() == nullptr || !is_button(child->widget())) {
            return false;
        }
        any_button = true;
    }
    return any_button;
}

// Takes the dialog's closing row out of `layout`, or nullptr when its last row is not one.
QLayoutItem* take_closing_row(QLayout* layout)
{
    if (auto* form = qobject_cast<QFormLayout*>(layout)) {
        const int last = form->rowCount() - 1;
        if (last < 0) {
            return nullptr;
        }
        QLayoutItem* label = form->itemAt(last, QFormLayout::LabelRole);
        QLayoutItem* field = form->itemAt(last, QFormLayout::FieldRole);
        QLayoutItem* spanning = form->itemAt(last, QFormLayout::SpanningRole);
        QLayoutItem* candidate = spanning != nullptr ? spanning : (label == nullptr ? field : nullptr);
        if (!is_button_row(candidate)) {
            return nullptr;
        }
        const QFormLayout::TakeRowResult taken = form->takeRow(last);
        return taken.fieldItem != nullptr ? taken.fieldItem : taken.labelItem;
    }
    auto* box = qobject_cast<QBoxLayout*>(layout);
    if (box == nullptr) {
        return nullptr;
    }
    int last = box->count() - 1;
    while (last >= 0 && box->itemAt(last)->spacerItem() != nullptr) {
        --last;
    }
    if (last < 0 || !is_button_row(box->itemAt(last))) {
        return nullptr;
    }
    return box->takeAt(last);
}

void move_into(QVBoxLayout* bar, QLayoutItem* item)
{
    if (QWidget* widget = item->widget()) {
        auto* row = new QHBoxLayout();
        row->addStretch(1);
        row->addWidget(widget);
        bar->addLayout(row);
        delete item;
        return;
    }
    bar->addLayout(item->layout());
}

// The dialog's tab stops in the order its builder left them.
std::vector<QPointer<QWidget>> tab_stops(QDialog& dialog)
{
    std::vector<QPointer<QWidget>> stops;
    for (QWidget* widget = dialog.nextInFocusChain(); widget != &dialog;
         widget = widget->nextInFocusChain()) {
        if ((widget->focusPolicy() & Qt::TabFocus) != 0 && dialog.isAncestorOf(widget)) {
            stops.emplace_back(widget);
        }
    }
    return stops;
}

void wrap_in_scroll_area(QDialog& dialog)
{
    // Moving the widgets into the scroll area rebuilds their focus chain in the order they are
    // moved, which would put the closing buttons first and give them the opening focus; Enter
    // would then save before anything was chosen. The builder's order and focus are put back.
    const std::vector<QPointer<QWidget>> stops = tab_stops(dialog);
    const QPointer<QWidget> focused = dialog.focusWidget();

    QLayout* content = dialog.layout();
    QLayoutItem* closing = take_closing_row(content);
    const QMargins margins = content->contentsMargins();

    auto* body = new QWidget();
    body->setObjectName("dialog_body_widget");
    // Takes the layout and every widget it manages over from the dialog.
    body->setLayout(content);

    auto* scroll = new QScrollArea(&dialog);
    scroll->setObjectName(DIALOG_SCROLL_AREA_NAME);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(body);

    auto* frame = new QVBoxLayout(&dialog);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    frame->addWidget(scroll, 1);
    if (closing != nullptr) {
        auto* bar = new QWidget(&dialog);
        bar->setObjectName(DIALOG_BUTTON_BAR_NAME);
        auto* bar_layout = new QVBoxLayout(bar);
        bar_layout->setContentsMargins(margins.left(), 8, margins.right(), std::max(margins.bottom(), 10));
        move_into(bar_layout, closing);
        frame->addWidget(bar);
    }

    // The area scrolls to whichever control the focus reaches; a tab stop of its own would only
    // be one more Tab press that shows nothing.
    scroll->setFocusPolicy(Qt::NoFocus);
    QWidget* previous = nullptr;
    for (const QPointer<QWidget>& stop : stops) {
        if (stop.isNull()) {
            continue;
        }
        if (previous != nullptr) {
            QWidget::setTabOrder(previous, stop);
        }
        previous = stop;
    }
    if (!focused.isNull()) {
        focused->setFocus();
    } else if (!stops.empty() && !stops.front().isNull()) {
        stops.front()->setFocus();
    }
}

// What the dialog would need to show everything at `width` (0: its natural width) without
// scrolling.
QSize content_size(QDialog& dialog, int width)
{
    QSize needed = dialog.sizeHint();
    auto* scroll = dialog.findChild<QScrollArea*>(DIALOG_SCROLL_AREA_NAME, Qt::FindDirectChildrenOnly);
    if (scroll == nullptr || scroll->widget() == nullptr) {
        if (QLayout* layout = dialog.layout(); layout != nullptr && layout->hasHeightForWidth()) {
            needed.setHeight(
                std::max(needed.height(), layout->totalHeightForWidth(std::max(width, needed.width()))));
        }
        return needed;
    }
    QWidget* body = scroll->widget();
    const int scrollbar = scroll->verticalScrollBar()->sizeHint().width();
    const int body_width = std::max(width - scrollbar, body->sizeHint().width());
    int body_height = body->sizeHint().height();
    if (QLayout* layout = body->layout(); layout != nullptr && layout->hasHeightForWidth()) {
        body_height = std::max(body_height, layout->totalHeightForWidth(body_width));
    }
    int bar_height = 0;
    if (auto* bar = dialog.findChild<QWidget*>(DIALOG_BUTTON_BAR_NAME, Qt::FindDirectChildrenOnly)) {
        bar_height = bar->sizeHint().height();
    }
    return {body_width + scrollbar, body_height + bar_height};
}

} // namespace

void fit_dialog_to_screen(QDialog& dialog)
{
    if (dialog.layout() == nullptr) {
        return;
    }
    if (!dialog.property("fits_screen").toBool()) {
        wrap_in_scroll_area(dialog);
        dialog.setProperty("fits_screen", true);
    }
    dialog.ensurePolished();
    // A dialog sized by its builder keeps that size as a floor; one that was not opens at its
    // content's size, as it would have without the scroll area.
    const bool sized = dialog.testAttribute(Qt::WA_Resized);
    const QSize floor = sized ? dialog.size() : QSize(0, 0);
    const QSize needed = content_size(dialog, floor.width());
    int width = std::max(floor.width(), needed.width());
    int height = std::max(floor.height(), needed.height());
    if (const QScreen* screen = dialog.screen()) {
        const QRect available = screen->availableGeometry();
        const int max_height = std::max(200, available.height() - WINDOW_FRAME_ALLOWANCE);
        const int max_width = std::max(320, available.width() - WINDOW_FRAME_ALLOWANCE / 2);
        dialog.setMinimumSize(std::min(dialog.minimumWidth(), max_width),
                              std::min(dialog.minimumHeight(), max_height));
        width = std::min(width, max_width);
        height = std::min(height, max_height);
    }
    dialog.resize(width, height);
}

} // namespace desktop
