#include "common/module.h"
#include "wizard/run_gui.h"

#include <QApplication>
#include <QLocale>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "std/error.h"
#include "std/trace.h"
#include "wizard/main_window.h"
#include "wizard/message_box.h"

namespace {

bool DisplayAvailable() {
    // QT_QPA_PLATFORM names a platform that needs no display (offscreen, vnc).
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

// The application the window needs: the one that runs already, or one for
// as long as this scope lasts.
class ApplicationScope {
public:
    ApplicationScope(int& argc, char** argv) {
        if (!QApplication::instance()) m_own = std::make_unique<QApplication>(argc, argv);
        // Languages written from right to left lay the window out that way.
        if (QLocale().textDirection() == Qt::RightToLeft) QApplication::setLayoutDirection(Qt::RightToLeft);
    }

private:
    std::unique_ptr<QApplication> m_own;
};

QString ErrorText(const ZRERR::Error& err) {
    const std::string text = ZRERR::LocFormatErrorString(err);
    return QString::fromStdString(text.empty() ? err.Message() : text);
}

}  // namespace

int RunGui(int argc, char** argv) {
    if (!DisplayAvailable()) {
        std::fputs("zrbackup: the wizard cannot be shown: no display is available (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set).\nRun 'zrbackup -?' for the console options.\n",
                   stderr);
        return 1;
    }
    ZRDBG::Measure measure(ZRBK::kModule, "RunGui", 1);
    ApplicationScope application(argc, argv);
    ZRWIZ::WizardContext context;
    context.facts = ZRWIZ::LoadServerFacts();
    ZRWIZ::CMainWindow wizard(argv, std::move(context));
    wizard.exec();
    if (const auto& err = wizard.LastError()) {
        ZRERR::SayFailure2(1, *err, ZRBK::kModule, "RunGui");
        ZRWIZ::ShowError(nullptr, ErrorText(*err));
        return err->Code() != 0 ? err->Code() : -1;
    }
    return wizard.Request().bCompleted ? 0 : 16;
}

void ShowWizardError(const ZRERR::Error& err) {
    if (!DisplayAvailable()) {
        std::fprintf(stderr, "zrbackup: %s\n", ZRERR::LocFormatErrorString(err).c_str());
        return;
    }
    int argc = 1;
    char name[] = "zrbackup";
    char* argv[] = {name, nullptr};
    ApplicationScope application(argc, argv);
    ZRWIZ::ShowError(nullptr, ErrorText(err));
}
