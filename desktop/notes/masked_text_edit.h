#pragma once

#include <QPlainTextEdit>
#include <QString>

class QMimeData;

namespace desktop {

/// A multi-line input that shows a bullet for every character typed (line breaks stay visible)
/// until it is revealed. The real text is kept apart from the document, which only ever holds
/// the bullets while masked; copying or dragging out of a masked box yields nothing. Undo is off,
/// because an undo step would bring back bullets as if they had been typed.
class MaskedTextEdit : public QPlainTextEdit
{
    Q_OBJECT

public:
    explicit MaskedTextEdit(QWidget* parent = nullptr);
    ~MaskedTextEdit() override;

    /// The text as typed.
    QString secret_text() const;
    /// Shows the text as typed (true) or masked again (false); the cursor stays where it was.
    void set_revealed(bool revealed);
    /// Overwrites and empties the text, shown and kept.
    void wipe();

    /// The masked form of `text`: one bullet per character, line breaks kept.
    static QString masked(const QString& text);

protected:
    QMimeData* createMimeDataFromSelection() const override;

private:
    void on_contents_change(int position);
    void show_text(const QString& text);

    QString m_secret;
    /// The document's text as last seen, to find what an edit changed.
    QString m_shown;
    bool m_revealed = false;
    bool m_updating = false;
};

} // namespace desktop
