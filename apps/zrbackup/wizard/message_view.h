// The read-only view of a run's progress lines: a fixed-width font, error
// lines in red, and copying from its context menu or the keyboard.
#pragma once

#include <QPlainTextEdit>

namespace ZRWIZ {

class CMessageView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CMessageView(QWidget* parent = nullptr);

    // Adds text at the end (a progress line carries its own line end, or
    // is finished by the next text); an error in red. The user's selection
    // stays, and the view follows the end.
    void AddText(const QString& text, bool isError);

    // The colour error text is shown in.
    static QColor ErrorColor();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
};

}  // namespace ZRWIZ
