#include "wizard/help.h"

#include <QDesktopServices>
#include <QUrl>

#include "std/paths.h"
#include "std/trace.h"
#include "wizard/message_box.h"
#include "wizard/wizard_settings.h"
#include "wizard/wizard_texts.h"

namespace ZRWIZ {
namespace {

// The local help: one page beside the program.
constexpr const char* kHelpFileName = "zrbackup-help.html";

QUrl HelpUrl(int topic, bool useOnline) {
    if (useOnline) return QUrl(WizardText(kTextOnlineHelpUrl).arg(topic));
    // One local page covers every window: desktop handlers do not all keep
    // a fragment of a file address.
    return QUrl::fromLocalFile(QString::fromStdString(ZRSTD::JoinPath(ZRSTD::GetModuleDirectory(), kHelpFileName)));
}

}  // namespace

void OpenHelp(QWidget* parent, int topic, const CWizardSettings& settings) {
    const QUrl url = HelpUrl(topic, settings.UseOnlineHelp());
    ZRSTD::Trace(4, "ZRBACKUP", "Help URL = '{}'", url.toString().toStdString());
    if (!QDesktopServices::openUrl(url))
        ShowMessage(parent, QMessageBox::Information, WizardText(kTextHelpNotOpened).arg(url.toString()));
}

}  // namespace ZRWIZ
