// Support for the wizard's tests: one QApplication for the program (on the
// offscreen platform unless another is named), a fresh installation root and
// a private settings file per test, and helpers that press the window's
// buttons and answer its message boxes as a user would.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/result_code.h"
#include "loc/localization.h"
#include "std/file.h"
#include "std/paths.h"
#include "support/run.h"
#include "wizard/main_window.h"
#include "wizard/message_view.h"
#include "wizard/run_gui.h"
#include "wizard/wizard_settings.h"

namespace zrtest {

// The program's one QApplication, made before the first test runs.
class QtEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        // The offscreen platform says on every window that it cannot pass
        // size hints on; nothing else is held back.
        s_defaultHandler = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& text) {
            if (!text.contains("propagateSizeHints")) s_defaultHandler(type, context, text);
        });
        static int argc = 1;
        static char name[] = "zr_wizard_tests";
        static char* argv[] = {name, nullptr};
        m_app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    static inline QtMessageHandler s_defaultHandler = nullptr;
    std::unique_ptr<QApplication> m_app;
};

// Registered once for the whole program, whichever test files include this.
inline ::testing::Environment* const kQtEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Where a test writes its screenshots: the folder in ZR_WIZARD_SCREENSHOTS,
// or nowhere.
inline QString ScreenshotFolder() { return QString::fromLocal8Bit(qgetenv("ZR_WIZARD_SCREENSHOTS")); }

// Saves what `widget` shows as <folder>/<name>.png when screenshots are asked for.
inline void Snap(QWidget* widget, const char* name) {
    const QString folder = ScreenshotFolder();
    if (folder.isEmpty()) return;
    QCoreApplication::processEvents();
    EXPECT_TRUE(widget->grab().save(folder + "/" + name + ".png")) << name;
}

// A message box the window showed, as the test answered it.
struct SeenBox {
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Runs `action` and answers the message boxes it shows, in order, with
// `answers` (a box beyond them is closed with Escape). Each box may be
// photographed under the name in `snaps` at the same place.
inline std::vector<SeenBox> AnswerBoxes(const std::function<void()>& action,
                                        std::deque<QMessageBox::StandardButton> answers,
                                        std::deque<const char*> snaps = {}) {
    std::vector<SeenBox> seen;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible()) return;
        QPushButton* defaultButton = box->defaultButton();
        seen.push_back({box->text(), box->icon(),
                        defaultButton ? box->standardButton(defaultButton) : QMessageBox::NoButton});
        if (!snaps.empty()) {
            if (snaps.front()) Snap(box, snaps.front());
            snaps.pop_front();
        }
        if (answers.empty()) {
            box->reject();
        } else {
            box->button(answers.front())->click();
            answers.pop_front();
        }
    });
    poll.start();
    action();
    poll.stop();
    return seen;
}

// The text a message view shows in the error colour.
inline QString RedText(const ZRWIZ::CMessageView& view) {
    QString red;
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            if (it.fragment().charFormat().foreground().color() == ZRWIZ::CMessageView::ErrorColor())
                red += it.fragment().text();
    return red;
}

// Waits, handling the window's events, until `done` holds; false when a
// generous limit passed first (a hung run, not a slow one).
inline bool WaitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 10 * 60 * 1000); }

// What a user does with the window: find a control, press its buttons.
struct WizardDriver {
    // A control of a page by its object name.
    template <typename T>
    static T* Control(ZRWIZ::CMainWindow& wizard, int page, const char* name) {
        T* control = wizard.page(page)->findChild<T*>(name);
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    static QLineEdit* Edit(ZRWIZ::CMainWindow& wizard, int page, const char* name) {
        return Control<QLineEdit>(wizard, page, name);
    }

    // Presses Next (or its commit form) as a user would: nothing happens
    // while it is disabled.
    static void Next(ZRWIZ::CMainWindow& wizard) {
        QAbstractButton* next = wizard.button(QWizard::NextButton);
        if (!next->isVisible()) next = wizard.button(QWizard::CommitButton);
        next->click();
    }
    static bool NextEnabled(ZRWIZ::CMainWindow& wizard) {
        QAbstractButton* next = wizard.button(QWizard::NextButton);
        if (!next->isVisible()) next = wizard.button(QWizard::CommitButton);
        return next->isEnabled();
    }
    static bool BackEnabled(ZRWIZ::CMainWindow& wizard) {
        QAbstractButton* back = wizard.button(QWizard::BackButton);
        return back->isVisible() && back->isEnabled();
    }

    // From the welcome page to the backup or the restore page.
    static void GoToFolderPage(ZRWIZ::CMainWindow& wizard, bool restore) {
        Next(wizard);
        Control<QAbstractButton>(wizard, ZRWIZ::kPageAction, restore ? "restoreChoice" : "backupChoice")->click();
        Next(wizard);
    }

    // Runs the wizard as the entry does (RunGui) and lets `user` act on its
    // window once it is shown; returns the exit code.
    static int RunWizard(std::vector<const char*> args, const std::function<void(ZRWIZ::CMainWindow&)>& user,
                         const std::function<ZRWIZ::WizardContext()>& context = nullptr) {
        std::vector<char*> argv{const_cast<char*>("zrbackup")};
        for (const char* arg : args) argv.push_back(const_cast<char*>(arg));
        argv.push_back(nullptr);
        QTimer::singleShot(0, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets())
                if (auto* wizard = qobject_cast<ZRWIZ::CMainWindow*>(widget); wizard && wizard->isVisible()) user(*wizard);
        });
        const ZRBK::Options options(static_cast<int>(argv.size()) - 1, argv.data());
        return context ? RunGui(options, context) : RunGui(options);
    }
};

// A fresh installation root and a private settings file per test.
class WizardTest : public ::testing::Test, protected WizardDriver {
protected:
    void SetUp() override {
        ::setenv("ZRSUITE_ROOT", m_root.Path().c_str(), 1);
        ZRSTD::CreateDirectories(ZRSTD::GetSettingsDir(), 0750);
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::MessageTable());
    }
    void TearDown() override {
        ZRSTD::DeinitModuleLocalizationDefaults(ZRBK::messages::kModule);
        ::unsetenv("ZRSUITE_ROOT");
    }

    std::unique_ptr<ZRWIZ::CMainWindow> MakeWizard(ZRWIZ::ServerFacts facts = {},
                                                   std::vector<const char*> args = {},
                                                   ZRWIZ::CloudCredentialCheck check = ZRWIZ::CheckCloudCredentials) {
        std::vector<const char*> argv{"zrbackup"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(nullptr);
        const ZRBK::Options options(static_cast<int>(argv.size()) - 1, const_cast<char**>(argv.data()));
        auto wizard = std::make_unique<ZRWIZ::CMainWindow>(
            options, ZRWIZ::WizardContext{SettingsFile(), facts, check, m_preflight});
        wizard->show();
        return wizard;
    }

    QString SettingsFile() const { return QString::fromStdString(m_root / "user-settings.ini"); }

    // A backup folder as a finished run leaves it, as far as a listing
    // reads it: its manifest's tool, time and one file's size.
    static void MakeListedBackup(const std::string& folder, const char* created, std::uint64_t size = 2048) {
        ZRSTD::CreateDirectories(folder, 0700);
        ZRSTD::WriteFileAtomically(folder + "/zrbackup.manifest", std::string("tool zrbackup%201.0.0\ncreated ") + created +
                                                           "\nf 0600 " + std::to_string(size) + " srvinfo.dat\n");
    }

    TempDir m_root;
    // The checks before a run. Those of "-check" need an installation; its
    // own tests and the end-to-end test run them for real. Here they pass.
    ZRWIZ::PreflightCheck m_preflight = [](const ZRBK::RunInput&, const ZRBK::RunSecret&) {
        return ZRBK::PreflightFindings{"/opt/orvanta", "zrsrv_db"};
    };
};

}  // namespace zrtest
