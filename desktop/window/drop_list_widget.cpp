/*
 * Turns a list widget into a drop target for local files. Drag enter and drag move accept any drag
 * that carries URLs. The drop itself narrows those URLs to non-empty local paths through
 * local_paths_from_mime and hands them to the callback. A URL drag with no local path among its
 * URLs is still let in while hovering, but its drop is ignored and reported back as refused.
 */
#include "desktop/window/drop_list_widget.h"

#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace desktop {

QStringList local_paths_from_mime(const QMimeData* mime)
{
    QStringList paths;
    if (mime == nullptr || !mime->hasUrls()) {
        return paths;
    }
    for (const QUrl& url : mime->urls()) {
        if (url.isLocalFile()) {
            const QString path = url.toLocalFile();
            if (!path.isEmpty()) {
                paths.push_back(path);
            }
        }
    }
    return paths;
}

DropListWidget::DropListWidget(DropCallback on_drop, QWidget* parent)
    : QListWidget(parent)
    , m_on_drop(std::move(on_drop))
{
    setAcceptDrops(true);
    // The list's own item drag-and-drop would otherwise claim drops for reordering.
    setDragDropMode(QAbstractItemView::DropOnly);
}

void DropListWidget::dragEnterEvent(QDragEnterEvent* event)
{
    if (event->mimeData() != nullptr && event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void DropListWidget::dragMoveEvent(QDragMoveEvent* event)
{
    if (event->mimeData() != nullptr && event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void DropListWidget::dropEvent(QDropEvent* event)
{
    const QStringList paths = local_paths_from_mime(event->mimeData());
    if (paths.isEmpty()) {
        event->ignore();
        return;
    }
    // An empty callback is allowed: the drop is then accepted with no effect.
    if (m_on_drop) {
        m_on_drop(paths);
    }
    event->acceptProposedAction();
}

} // namespace desktop
