#include "wizard/message_view.h"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QMenu>
#include <QScrollBar>
#include <QTextCursor>

#include "wizard/wizard_texts.h"

namespace ZQGUIAPP {

CMessageView::CMessageView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    // Selectable with the keyboard too, so that lines can be copied without a mouse.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    setTabStopDistance(fontMetrics().horizontalAdvance(QLatin1Char(' ')) * 4);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
}

QColor CMessageView::ErrorColor() { return QColor(255, 0, 0); }

void CMessageView::AddText(const QString& text, bool isError) {
    QScrollBar* bar = verticalScrollBar();
    QTextCursor end(document());
    end.movePosition(QTextCursor::End);
    QTextCharFormat format;
    if (isError) format.setForeground(ErrorColor());
    end.insertText(text, format);
    bar->setValue(bar->maximum());
}

void CMessageView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* copy = menu.addAction(ZRWIZ::WizardText(ZRWIZ::kTextCopy), this, &QPlainTextEdit::copy);
    copy->setShortcut(QKeySequence::Copy);
    copy->setEnabled(textCursor().hasSelection());
    QAction* all = menu.addAction(ZRWIZ::WizardText(ZRWIZ::kTextSelectAll), this, &QPlainTextEdit::selectAll);
    all->setShortcut(QKeySequence::SelectAll);
    menu.exec(event->globalPos());
}

}  // namespace ZQGUIAPP
