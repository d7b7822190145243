// The wizard's frame: a QWizard that owns the run request the pages fill,
// the error of the last run and what the pages need to know about the
// installation, and holds its buttons while a run works.
#pragma once

#include <QWizard>

#include <functional>
#include <memory>
#include <optional>

#include "common/options.h"
#include "driver/preflight.h"
#include "request/run_request.h"
#include "std/error.h"
#include "wizard/cloud_access.h"
#include "wizard/server_facts.h"
#include "wizard/wizard_settings.h"

namespace ZRWIZ {

enum PageId : int { kPageWelcome, kPageAction, kPageBackup, kPageRestore, kPageProgress, kPageLast };

// The checks a run makes before it holds the services, as "-check" runs them.
using PreflightCheck = std::function<ZRBK::PreflightFindings(const ZRBK::RunInput&, const ZRBK::RunSecret&)>;
// The checks' lines go to the trace: the window shows what they found.
ZRBK::PreflightFindings TracedPreflight(const ZRBK::RunInput& input, const ZRBK::RunSecret& secret);

// What the window works with besides its command line. RunGui takes it from
// the installation and the user's settings; tests give their own.
struct WizardContext {
    QString settingsFile;  // empty: the current user's settings
    ServerFacts facts;
    CloudCredentialCheck cloudCheck = CheckCloudCredentials;
    PreflightCheck preflight = TracedPreflight;
};

class CMainWindow : public QWizard {
    Q_OBJECT
public:
    // `options` are read for "nofirstpage" and, with it, "restore" and "rsltfile".
    CMainWindow(const ZRBK::Options& options, WizardContext context);
    ~CMainWindow() override;

    ZRBK::RunInput& Request() noexcept { return m_request; }
    const ServerFacts& Facts() const noexcept { return m_context.facts; }
    const CloudCredentialCheck& CloudCheck() const noexcept { return m_context.cloudCheck; }
    CWizardSettings& Settings() noexcept { return *m_settings; }

    // The error of the last run; empty when it succeeded or no run was made.
    const std::optional<ZRSTD::Error>& LastError() const noexcept { return m_lastError; }
    void SetLastError(std::optional<ZRSTD::Error> error) { m_lastError = std::move(error); }

    // While a run works: no Back, Next, Cancel or Help, and the window
    // does not close.
    void SetRunning(bool running);
    bool Running() const noexcept { return m_running; }

    // The checks of "-check" on what the pages asked for, on a worker
    // thread while the window waits, disabled and unclosable. Holds and
    // writes nothing. The failure, if any; what they found otherwise.
    std::optional<ZRSTD::Error> CheckBeforeRun(ZRBK::PreflightFindings& found);

    // What the last run worked on, as the completion page names it.
    const QString& LastTarget() const noexcept { return m_lastTarget; }
    void SetLastTarget(QString target) { m_lastTarget = std::move(target); }

    // The help of the page shown.
    void ShowHelp();

    // Whether the user finished the wizard (Finish).
    bool Completed() const noexcept { return m_completed; }

public slots:
    void accept() override;  // Finish: the wizard is completed
    void reject() override;
    void done(int result) override;

private:
    void SaveSettings();

    WizardContext m_context;
    std::unique_ptr<CWizardSettings> m_settings;
    ZRBK::RunInput m_request;
    std::optional<ZRSTD::Error> m_lastError;
    QString m_lastTarget;
    bool m_running = false;
    bool m_checking = false;
    bool m_completed = false;
};

}  // namespace ZRWIZ
