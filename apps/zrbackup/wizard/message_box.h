// The wizard's message boxes: the program's caption, the application's
// reading direction, and the answer as the button pressed.
#pragma once

#include <QMessageBox>
#include <QString>

#include "std/error.h"

namespace ZRWIZ {

// The error as the user reads it: its localised text, or its message.
QString ErrorText(const ZRSTD::Error& err);

QMessageBox::StandardButton ShowMessage(QWidget* parent, QMessageBox::Icon icon, const QString& text,
                                        QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

inline void ShowError(QWidget* parent, const QString& text) { ShowMessage(parent, QMessageBox::Critical, text); }

}  // namespace ZRWIZ
