#include "common/module.h"
#include "wizard/main_window.h"

#include <QAbstractButton>
#include <QEventLoop>
#include <QShortcut>

#include <thread>

#include "std/trace.h"
#include "wizard/backup_page.h"
#include "wizard/cloud_sign_in.h"
#include "wizard/frame_pages.h"
#include "wizard/help.h"
#include "wizard/message_box.h"
#include "wizard/progress_page.h"
#include "wizard/restore_page.h"
#include "wizard/wizard_art.h"
#include "wizard/wizard_texts.h"

namespace ZRWIZ {

CMainWindow::CMainWindow(const ZRBK::Options& options, WizardContext context)
    : m_context(std::move(context)), m_settings(std::make_unique<CWizardSettings>(m_context.settingsFile)) {
    setWindowTitle(WizardText(kTextCaption));
    setObjectName("wizard");
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::HaveHelpButton);
    setOption(QWizard::NoBackButtonOnStartPage);
    setPixmap(QWizard::LogoPixmap, ZRWIZ::LogoPixmap());
    // One size for every page, so that the buttons stay where they are.
    setMinimumSize(620, 460);

    // Started by the server's console for one action: past the welcome page,
    // and the action chosen there cannot be taken back.
    if (options.Has("nofirstpage")) {
        m_request.bStartedPastFirstPage = true;
        m_request.bCertOnly = false;
        m_request.bRestore = options.Has("restore");
        m_request.wstrResultFile = options.Value("rsltfile");
    }
    ZRSTD::Trace(4, ZRBK::kModule, "Get cloud type");
    if (Facts().bCloudSql) {
        m_request.cloudType = Facts().cloudType;
        try {
            LoadSavedCloudValues(*m_settings, m_request);
        } catch (...) {
            // The sign-in dialog says so when it is opened.
            ZRSTD::SayCurrentFailure(4, ZRBK::kModule, "CMainWindow");
        }
    }
    ZRSTD::Trace(4, ZRBK::kModule, "cloudType = {}", m_request.cloudType);

    setPage(kPageWelcome, new CWizPage0(*this));
    setPage(kPageAction, new CWizPage1(*this));
    setPage(kPageBackup, new CWizPageBackup(*this));
    setPage(kPageRestore, new CWizPageRestore(*this));
    setPage(kPageProgress, new CWizPageProgress(*this));
    setPage(kPageLast, new CWizPageLast(*this));
    if (m_request.bStartedPastFirstPage) {
        setStartId(kPageAction);
        // No Back from a page after a commit page.
        page(kPageAction)->setCommitPage(true);
        page(kPageAction)->setButtonText(QWizard::CommitButton, buttonText(QWizard::NextButton));
    }

    connect(this, &QWizard::helpRequested, this, &CMainWindow::ShowHelp);
    auto* help = new QShortcut(QKeySequence::HelpContents, this);
    connect(help, &QShortcut::activated, this, &CMainWindow::ShowHelp);
}

CMainWindow::~CMainWindow() = default;

ZRBK::PreflightFindings TracedPreflight(const ZRBK::RunInput& input, const ZRBK::RunSecret& secret) {
    ZRBK::Reporter traced;
    return ZRBK::RunPreflight(traced, input, secret);
}

void CMainWindow::SetRunning(bool running) {
    m_running = running;
    // The page before the progress page holds Back as a commit page would.
    for (int id : {kPageBackup, kPageRestore}) page(id)->setCommitPage(running);
    for (auto which : {QWizard::CancelButton, QWizard::HelpButton}) button(which)->setEnabled(!running);
}

std::optional<ZRSTD::Error> CMainWindow::CheckBeforeRun(ZRBK::PreflightFindings& found) {
    const ZRBK::RunInput check = m_request;
    // The run settles an empty password the same way; keys of its own, as
    // the worker must not share the window's.
    const ZRBK::RunSecret secret{ZRBK::SettlePassword(check.wstrSaveCertPswd)};
    std::optional<ZRSTD::Error> failure;
    m_checking = true;
    setEnabled(false);
    QEventLoop wait;
    std::thread worker([&] {
        try {
            found = m_context.preflight(check, secret);
        } catch (...) {
            failure = ZRSTD::ConvertCurrentException();
            ZRSTD::SayFailure2(4, *failure, ZRBK::kModule, "CMainWindow::CheckBeforeRun");
        }
        QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
    });
    // The window keeps drawing itself while the checks work.
    wait.exec();
    worker.join();
    setEnabled(true);
    m_checking = false;
    return failure;
}

void CMainWindow::ShowHelp() {
    static constexpr int kTopics[] = {kHelpWelcome, kHelpAction, kHelpBackup, kHelpRestore, kHelpProgress, kHelpCompletion};
    const int id = currentId();
    OpenHelp(this, id >= 0 && id < static_cast<int>(std::size(kTopics)) ? kTopics[id] : kHelpWelcome, *m_settings);
}

void CMainWindow::accept() {
    m_completed = true;
    QWizard::accept();
}

void CMainWindow::reject() {
    // Nothing closes the window while a run or its checks work.
    if (!m_running && !m_checking) QWizard::reject();
}

void CMainWindow::done(int result) {
    SaveSettings();
    QWizard::done(result);
}

void CMainWindow::SaveSettings() {
    try {
        for (int id : {kPageBackup, kPageRestore}) static_cast<CFolderPage*>(page(id))->SaveSettings();
        m_settings->Flush();
    } catch (...) {
        const ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ZRSTD::SayFailure2(1, err, ZRBK::kModule, "CMainWindow::SaveSettings");
        ShowError(this, WizardText(kTextSettingsNotSaved).arg(QString::fromStdString(ZRSTD::LocFormatErrorString(err))));
    }
}

}  // namespace ZRWIZ
