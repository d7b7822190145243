/*
 * Turns errors into the text the user reads, and shows the wizard's modal message boxes under the
 * program's caption, returning the button the user pressed.
 */
#include "wizard/message_box.h"

#include "wizard/wizard_texts.h"

namespace ZRWIZ {

QString ErrorText(const ZRSTD::Error& err) {
    const std::string text = ZRSTD::LocFormatErrorString(err);
    // An empty localised text falls back to the error's own message.
    return QString::fromStdString(text.empty() ? err.Message() : text);
}

QMessageBox::StandardButton ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton) {
    QMessageBox box(icon, WizardText(kTextCaption), text, buttons, parent);
    // Texts name folders and errors that others may have written: never markup.
    box.setTextFormat(Qt::PlainText);
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    // exec blocks until the box closes, and its int result is the standard button that was
    // pressed.
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace ZRWIZ
