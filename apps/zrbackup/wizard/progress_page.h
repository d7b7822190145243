// The progress page: runs the backup or restore the earlier pages prepared
// on a worker thread, through the same run driver as the console, and shows
// its progress lines and percentage as they come. The bar moves within the
// long steps (the database, the data folders) as they report how far they
// have come; a failed run's bar stops where the run stopped, in red.
#pragma once

#include <QWizardPage>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "common/progress.h"
#include "request/run_request.h"
#include "std/error.h"

class QProgressBar;

namespace ZRWIZ {
class CMessageView;
}

namespace ZRWIZ {

class CMainWindow;

// The wizard's progress sink. It hands each line and percentage to the
// window thread through queued signals, in the order they came; the worker
// never waits for the window, so a window that is busy or closing cannot
// hold up a run.
class LogImpl : public QObject, public ZRBK::IZrUtLog {
    Q_OBJECT
public:
    void OnMessage(const std::string& text, bool isError) override;
    void OnProgress(int percent) override;
    void OnTransfer(const std::string& name, std::uint64_t done, std::uint64_t total) override;

signals:
    void Message(const QString& text, bool isError);
    void Progress(int percent);
    void Transfer(const QString& name, quint64 done, quint64 total);
};

class CWizPageProgress : public QWizardPage {
    Q_OBJECT
public:
    explicit CWizPageProgress(CMainWindow& main);
    ~CWizPageProgress() override;

    // Entering the page starts the run.
    void initializePage() override;
    // Next only once the run is over.
    bool isComplete() const override;
    int nextId() const override;

    ZRWIZ::CMessageView& MessageView() const { return *m_view; }
    QProgressBar& ProgressBar() const { return *m_bar; }

    // What the sink delivers: a line for the view, a percentage for the bar
    // (values above 100 fill it), and how far a long transfer has come,
    // shown in the bar's text until the next line.
    void OnMessage(const QString& text, bool isError);
    void OnProgress(int percent);
    void OnTransfer(const QString& name, quint64 done, quint64 total);

signals:
    // The run is over and its outcome shown.
    void RunFinished(bool succeeded);

private:
    void ThreadProc();
    void OnWorkerFinished();
    // The bar and the subtitle of a run that failed, or of one that did not.
    void ShowFailed(bool failed);
    // Waits for the worker and takes the run's reporter and sink away.
    void StopWorker() noexcept;

    CMainWindow& m_main;
    QProgressBar* m_bar;
    ZRWIZ::CMessageView* m_view;
    std::shared_ptr<LogImpl> m_sink;
    // The run's reporter, speaking to m_sink; one for each run.
    std::optional<ZRBK::Reporter> m_reporter;
    std::thread m_worker;
    std::atomic<bool> m_finished{true};
    // The worker's own copy of the run's input and its outcome (the folder
    // the run left its backup in, or its error); the window thread reads
    // them only after joining the worker.
    ZRBK::RunInput m_runInput;
    std::string m_runFolder;
    std::optional<ZRSTD::Error> m_error;
};

}  // namespace ZRWIZ
