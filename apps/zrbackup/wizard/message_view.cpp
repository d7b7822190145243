#include "wizard/message_view.h"

#include <QContextMenuEvent>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMenu>
#include <QScrollBar>
#include <QTextCursor>

#include "wizard/wizard_texts.h"

namespace ZRWIZ {

namespace {

// The platform's fixed font where it names one. Some platforms (the
// offscreen one among them) name none and give their default font: then a
// monospace family is asked for, and failing that the first fixed-pitch
// family installed is taken.
QFont FixedPitchFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (QFontInfo(font).fixedPitch()) return font;
    font.setFamilies({QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    if (QFontInfo(font).fixedPitch()) return font;
    for (const QString& family : QFontDatabase::families()) {
        if (QFontDatabase::isFixedPitch(family)) {
            font.setFamilies({family});
            break;
        }
    }
    return font;
}

}  // namespace

CMessageView::CMessageView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    // Selectable with the keyboard too, so that lines can be copied without a mouse.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFont(FixedPitchFont());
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

}  // namespace ZRWIZ
