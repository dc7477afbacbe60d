/*
 * Keeps the typed text of a multi-line box apart from what the document shows, so that while
 * masked the document only ever holds bullets. Every edit raises contentsChange, and
 * on_contents_change works out what changed by comparing the document with m_shown, its text as
 * last seen, then applies that change to m_secret and puts bullets back in place of any typed
 * characters. m_updating marks the box's own rewrites, so that they are not taken for typing. Both
 * strings are overwritten before being replaced or dropped.
 */
#include "desktop/notes/masked_text_edit.h"

#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace desktop {

namespace {

constexpr QChar BULLET(0x2022);

// Filling before clearing overwrites the characters in the buffer rather than only releasing it.
void overwrite(QString& text)
{
    text.fill(QChar(u'\0'));
    text.clear();
}

} // namespace

MaskedTextEdit::MaskedTextEdit(QWidget* parent)
    : QPlainTextEdit(parent)
{
    setUndoRedoEnabled(false);
    setTabChangesFocus(true);
    connect(document(), &QTextDocument::contentsChange, this, [this](int position, int, int) {
        on_contents_change(position);
    });
}

MaskedTextEdit::~MaskedTextEdit()
{
    overwrite(m_secret);
    overwrite(m_shown);
}

QString MaskedTextEdit::masked(const QString& text)
{
    // The result always has the same length as the input, which lets cursor positions carry over
    // between the masked and revealed forms.
    QString out(text.size(), BULLET);
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == u'\n') {
            out[i] = u'\n';
        }
    }
    return out;
}

QString MaskedTextEdit::secret_text() const
{
    return m_secret;
}

void MaskedTextEdit::set_revealed(bool revealed)
{
    if (revealed == m_revealed) {
        return;
    }
    m_revealed = revealed;
    const QTextCursor before = textCursor();
    const int anchor = before.anchor();
    const int position = before.position();
    show_text(m_revealed ? m_secret : masked(m_secret));
    // Masked and revealed forms have the same length, so the cursor keeps its place.
    QTextCursor after(document());
    // The positions are kept within the new text's length, so the cursor is never set past the
    // end.
    after.setPosition(std::min(anchor, static_cast<int>(m_shown.size())));
    after.setPosition(std::min(position, static_cast<int>(m_shown.size())), QTextCursor::KeepAnchor);
    setTextCursor(after);
}

void MaskedTextEdit::wipe()
{
    overwrite(m_secret);
    show_text(QString());
}

QMimeData* MaskedTextEdit::createMimeDataFromSelection() const
{
    if (m_revealed) {
        return QPlainTextEdit::createMimeDataFromSelection();
    }
    // Masked, a copy or drag gets empty data, so no bullets and no secret leave the box.
    return new QMimeData();
}

void MaskedTextEdit::show_text(const QString& text)
{
    m_updating = true;
    setPlainText(text);
    overwrite(m_shown);
    // m_shown is read back from the document rather than taken from `text`, so the next comparison
    // is against exactly what the document holds.
    m_shown = toPlainText();
    m_updating = false;
}

void MaskedTextEdit::on_contents_change(int position)
{
    // setPlainText and insertText raise contentsChange again; without this guard the bullets
    // written here would be read as typed text.
    if (m_updating) {
        return;
    }
    const QString now = toPlainText();
    if (m_revealed) {
        overwrite(m_secret);
        m_secret = now;
        overwrite(m_shown);
        m_shown = now;
        return;
    }
    // What changed is found by comparing the shown text before and after, anchored where the
    // document says the change began: typing a bullet next to bullets is otherwise ambiguous. A
    // change of formatting alone leaves the text as it was and changes nothing here.
    const qsizetype limit = std::min(m_shown.size(), now.size());
    qsizetype common = 0;
    while (common < limit && m_shown[common] == now[common]) {
        ++common;
    }
    // For example, with "••••" shown and "x" typed at 2, now is "••x••": common is 2, start is 2,
    // suffix is 2, removed is 0 and added is "x". If a bullet is typed at 0 into "••", common is 2
    // but position is 0, so start is 0 and the bullet is inserted at the front.
    const qsizetype start = std::min<qsizetype>(std::clamp<qsizetype>(position, 0, limit), common);
    qsizetype suffix = 0;
    // The suffix may not reach back past start, so the prefix and the suffix never overlap.
    while (suffix < limit - start && m_shown[m_shown.size() - 1 - suffix] == now[now.size() - 1 - suffix]) {
        ++suffix;
    }
    const qsizetype removed = m_shown.size() - start - suffix;
    const QString added = now.mid(start, now.size() - start - suffix);
    if (removed == 0 && added.isEmpty()) {
        return;
    }
    m_secret.replace(std::min(start, m_secret.size()), removed, added);

    m_updating = true;
    if (!added.isEmpty()) {
        const QTextCursor user = textCursor();
        const int anchor = user.anchor();
        const int cursor = user.position();
        QTextCursor replace(document());
        // Only the span just inserted is rewritten, and masked() keeps its length. The owner's
        // selection is therefore still valid afterwards and is put back as it was.
        replace.setPosition(static_cast<int>(start));
        replace.setPosition(static_cast<int>(start + added.size()), QTextCursor::KeepAnchor);
        replace.insertText(masked(added));
        QTextCursor restored(document());
        restored.setPosition(anchor);
        restored.setPosition(cursor, QTextCursor::KeepAnchor);
        setTextCursor(restored);
    }
    overwrite(m_shown);
    m_shown = toPlainText();
    m_updating = false;
}

} // namespace desktop
