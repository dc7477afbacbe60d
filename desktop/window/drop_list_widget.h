#pragma once

#include <QListWidget>
#include <QStringList>

#include <functional>

class QMimeData;

namespace desktop {

/// The local file paths among the URLs a drag carries, in order; URLs that do not name a local
/// file (web addresses, for example) are left out.
QStringList local_paths_from_mime(const QMimeData* mime);

/// The vault file list: a list that takes drops of local files and passes their paths on.
class DropListWidget : public QListWidget
{
    Q_OBJECT

public:
    using DropCallback = std::function<void(const QStringList& paths)>;

    /// `on_drop` receives the local paths of every accepted drop. Drops are accepted from the
    /// start; the owner turns them off with setAcceptDrops(false) while work runs.
    explicit DropListWidget(DropCallback on_drop, QWidget* parent = nullptr);

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    DropCallback m_on_drop;
};

} // namespace desktop
