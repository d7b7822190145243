#include "common/module.h"
#include "wizard/run_gui.h"

#include <QApplication>
#include <QLocale>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "std/error.h"
#include "std/fs_identity.h"
#include "std/text_escape.h"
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

// Run through sudo (or by a user who is not root), the window would be
// root's on that user's display, and its file dialogs would list, rename and
// delete root's files for that user. The wizard is for root's own session.
bool ForAnotherUser() {
    try {
        return ZRSTD::InvokingUser().has_value();
    } catch (...) {
        return true;
    }
}

constexpr const char* kNotForAnotherUser =
    "zrbackup: the wizard does not run through sudo or for another user: its window and its file dialogs would "
    "work with root's rights on your display.\nStart it in root's own session, or run a console backup with "
    "sudo, for example: sudo zrbackup -path /var/backups/fd -use_ts\n";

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

}  // namespace

int RunGui(const ZRBK::Options& options) {
    return RunGui(options, [] {
        ZRWIZ::WizardContext context;
        context.facts = ZRWIZ::LoadServerFacts();
        return context;
    });
}

int RunGui(const ZRBK::Options& options, const std::function<ZRWIZ::WizardContext()>& makeContext) {
    // Before anything of the toolkit exists.
    if (ForAnotherUser()) {
        std::fputs(kNotForAnotherUser, stderr);
        return 1;
    }
    if (!DisplayAvailable()) {
        std::fputs("zrbackup: the wizard cannot be shown: no display is available (neither DISPLAY nor "
                   "WAYLAND_DISPLAY is set).\nRun 'zrbackup -?' for the console options.\n",
                   stderr);
        return 1;
    }
    ZRSTD::Measure measure(ZRBK::kModule, "RunGui", 1);
    int argc = options.Argc();  // the toolkit keeps a reference
    ApplicationScope application(argc, options.Argv());
    ZRWIZ::CMainWindow wizard(options, makeContext());
    wizard.exec();
    // The window showed the last run's error already: its exit code says it.
    if (const auto& err = wizard.LastError()) {
        ZRSTD::SayFailure2(1, *err, ZRBK::kModule, "RunGui");
        return err->Code() != 0 ? err->Code() : -1;
    }
    return wizard.Completed() ? 0 : 16;
}

void ShowWizardError(const ZRSTD::Error& err) {
    if (!DisplayAvailable() || ForAnotherUser()) {
        std::fprintf(stderr, "zrbackup: %s\n", ZRSTD::EscapeControl(ZRSTD::LocFormatErrorString(err)).c_str());
        return;
    }
    int argc = 1;
    char name[] = "zrbackup";
    char* argv[] = {name, nullptr};
    ApplicationScope application(argc, argv);
    ZRWIZ::ShowError(nullptr, ZRWIZ::ErrorText(err));
}
