/*
 * Runs a backup or restore on a worker thread and mirrors its reports on the page. Entering the
 * page resets the view, builds a fresh sink and reporter, copies the main window's request and
 * starts ThreadProc. The sink's signals reach OnMessage, OnProgress and OnTransfer on the window
 * thread through queued connections. When ThreadProc ends it queues OnWorkerFinished, which joins
 * the worker, shows the outcome, hands the error and target to the main window and enables Next.
 */
#include "common/module.h"
#include "wizard/progress_page.h"

#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

#include "common/messages.h"
#include "common/result_code.h"
#include "driver/process.h"
#include "std/trace.h"
#include "wizard/main_window.h"
#include "wizard/message_box.h"
#include "wizard/message_view.h"
#include "wizard/wizard_texts.h"

namespace ZRWIZ {
namespace {

// Where a run went: its cloud storage and folder, or `folder`.
QString TargetOf(const ZRBK::RunInput& input, const std::string& folder) {
    // A cloud run is named by its storage, or storage:path when a path is set; e.g. storage 'st1'
    // with path 'daily' gives 'st1:daily'.
    if (input.IsCloudRun())
        return QString::fromStdString(input.wstrS3StorageName +
                                      (input.wstrS3StoragePath.empty() ? "" : ":" + input.wstrS3StoragePath));
    return QString::fromStdString(folder);
}

}  // namespace

void LogImpl::OnMessage(const std::string& text, bool isError) { emit Message(QString::fromStdString(text), isError); }

void LogImpl::OnProgress(int percent) { emit Progress(percent); }

void LogImpl::OnTransfer(const std::string& name, std::uint64_t done, std::uint64_t total) {
    emit Transfer(QString::fromStdString(name), done, total);
}

CWizPageProgress::CWizPageProgress(CMainWindow& main) : m_main(main) {
    setTitle(WizardText(kTextPerforming));
    setSubTitle(WizardText(kTextPerformingHint));
    m_bar = new QProgressBar(this);
    m_bar->setObjectName("progress");
    m_bar->setRange(0, 100);
    m_bar->setValue(0);
    m_view = new ZRWIZ::CMessageView(this);
    m_view->setObjectName("messages");
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_bar);
    layout->addWidget(m_view, 1);
}

CWizPageProgress::~CWizPageProgress() { StopWorker(); }

int CWizPageProgress::nextId() const { return kPageLast; }

bool CWizPageProgress::isComplete() const { return m_finished; }

void CWizPageProgress::initializePage() {
    m_main.SetRunning(true);
    ShowFailed(false);
    m_bar->setValue(0);
    m_view->clear();
    // Joins any earlier worker before its sink and reporter are replaced, so no thread is still
    // writing to them.
    StopWorker();

    m_sink = std::make_shared<LogImpl>();
    // Queued because the sink emits on the worker thread; the slots then run on the window thread
    // in the order of emission.
    connect(m_sink.get(), &LogImpl::Message, this, &CWizPageProgress::OnMessage, Qt::QueuedConnection);
    connect(m_sink.get(), &LogImpl::Progress, this, &CWizPageProgress::OnProgress, Qt::QueuedConnection);
    connect(m_sink.get(), &LogImpl::Transfer, this, &CWizPageProgress::OnTransfer, Qt::QueuedConnection);
    // Step times count from this run's start, not from an earlier run of the window.
    m_reporter.emplace(m_sink);

    m_main.SetLastError(std::nullopt);
    // Each run starts from what the pages asked for.
    m_runInput = m_main.Request();
    m_runFolder.clear();
    m_error.reset();
    m_finished = false;
    // Started last, after every member the worker reads has been set, and after m_finished went
    // false so Next stays disabled.
    m_worker = std::thread(&CWizPageProgress::ThreadProc, this);
}

void CWizPageProgress::ThreadProc() {
    ZRSTD::Measure measure(ZRBK::kModule, "CWizPageProgress::ThreadProc", 1);
    try {
        ZRSTD::Trace(4, ZRBK::kModule, "{}", ZRBK::DescribeForTrace(m_runInput));
        // The driver records its own failures in the result file.
        m_runFolder = ZRBK::Process(*m_reporter, m_runInput);
    } catch (...) {
        ZRSTD::Error err = ZRSTD::ConvertCurrentException();
        ZRSTD::SayFailure2(4, err, ZRBK::kModule, "CWizPageProgress::ThreadProc");
        // The failure line also reaches the view through the sink, so the log shows why the run
        // stopped.
        m_reporter->ReportMessage(ZRBK::FailedLine(err), true);
        m_error = std::move(err);
    }
    // Queued back to the window thread, because OnWorkerFinished joins this thread and must not
    // run on the worker itself.
    QMetaObject::invokeMethod(this, &CWizPageProgress::OnWorkerFinished, Qt::QueuedConnection);
}

void CWizPageProgress::OnMessage(const QString& text, bool isError) {
    // A new line drops any transfer text from the bar, unless the bar is showing a failure.
    if (!m_bar->property("failed").toBool()) m_bar->setFormat("%p%");
    m_view->AddText(text, isError);
}

void CWizPageProgress::OnTransfer(const QString& name, quint64 done, quint64 total) {
    const double mb = 1024.0 * 1024.0;
    m_bar->setFormat(QString("%p% - %1: %2 of %3 MB (%4 %)")
                         .arg(name)
                         .arg(static_cast<double>(done) / mb, 0, 'f', 1)
                         .arg(static_cast<double>(total) / mb, 0, 'f', 1)
                         .arg(total == 0 ? 100 : done * 100 / total));
}

// Out-of-range values are clamped, so 150 fills the bar and -5 empties it.
void CWizPageProgress::OnProgress(int percent) { m_bar->setValue(std::clamp(percent, 0, 100)); }

void CWizPageProgress::ShowFailed(bool failed) {
    // A failed run keeps its bar where it stopped, in the colour of an
    // error, and the page says so: a full bar would read as success.
    m_bar->setProperty("failed", failed);
    m_bar->setStyleSheet(failed ? "QProgressBar { text-align: center; } QProgressBar::chunk { background-color: #c62828; }" : "");
    m_bar->setFormat(failed ? WizardText(kTextRunFailedBar) : "%p%");
    setSubTitle(WizardText(failed ? kTextRunFailed : kTextPerformingHint));
}

void CWizPageProgress::OnWorkerFinished() {
    // Joining first means the worker has finished writing m_error, m_runFolder and m_runInput
    // before they are read below.
    StopWorker();
    ShowFailed(m_error.has_value());
    if (!m_error) m_bar->setValue(100);
    m_main.SetLastError(m_error);
    // A finished backup under its final name; a failed run's is gone, so
    // the folder the user chose.
    m_main.SetLastTarget(m_error ? TargetOf(m_main.Request(), m_main.Request().wstrBackupPath)
                                 : TargetOf(m_runInput, m_runFolder));
    m_main.SetRunning(false);
    // Next turns on now, since StopWorker has set m_finished.
    emit completeChanged();
    if (m_error) ShowError(this, ErrorText(*m_error));
    emit RunFinished(!m_error);
}

void CWizPageProgress::StopWorker() noexcept {
    if (m_worker.joinable()) m_worker.join();
    // Set even when no worker ran, so the page counts as complete; the reporter is released before
    // the sink it speaks to.
    m_finished = true;
    m_reporter.reset();
    m_sink.reset();
}

}  // namespace ZRWIZ
