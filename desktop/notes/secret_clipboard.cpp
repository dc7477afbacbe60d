#include "desktop/notes/secret_clipboard.h"

#include "core/encoding.h"
#include "core/random.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QTimer>

namespace desktop {

namespace {

// Marks our own copies, so that clearing never takes away what the owner copied later. A random
// mark, rather than anything derived from the value, keeps no trace of the secret in memory.
constexpr const char* COPY_MARK_FORMAT = "application/x-tarnwick-copy-mark";

} // namespace

void copy_secret_to_clipboard(const core::SecureBytes& value, int clear_after_ms)
{
    QClipboard* clipboard = QApplication::clipboard();
    if (clipboard == nullptr) {
        return;
    }
    const std::string_view text = core::as_text(value);
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    auto* mime = new QMimeData();
    mime->setText(shown);
    shown.fill(QChar(u'\0'));
    mime->setData(QString::fromLatin1(PASSWORD_MANAGER_HINT_FORMAT.data(),
                                      static_cast<qsizetype>(PASSWORD_MANAGER_HINT_FORMAT.size())),
                  QByteArrayLiteral("secret"));
    const QByteArray mark = QByteArray::fromStdString(core::to_hex(core::random_bytes(16)));
    mime->setData(COPY_MARK_FORMAT, mark);
    clipboard->setMimeData(mime);
    QTimer::singleShot(clear_after_ms, qApp, [mark] {
        QClipboard* board = QApplication::clipboard();
        const QMimeData* now = board != nullptr ? board->mimeData() : nullptr;
        if (now != nullptr && now->data(COPY_MARK_FORMAT) == mark) {
            board->clear();
        }
    });
}

} // namespace desktop
