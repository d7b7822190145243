/*
 * Builds the wizard's welcome, action and completion pages. The action page writes its toggles
 * straight into the run request's bRestore and bCertOnly and sets them back from the request each
 * time it is shown, so values preset from the command line appear. nextId takes the backup or
 * restore page from bRestore, and the completion page reads the main window's last error and
 * target when it is shown.
 */
#include "wizard/frame_pages.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCommandLinkButton>
#include <QLabel>
#include <QVBoxLayout>

#include "wizard/main_window.h"
#include "wizard/wizard_art.h"
#include "wizard/wizard_texts.h"

namespace ZRWIZ {
namespace {

QLabel* WrappedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

CWizPage0::CWizPage0(CMainWindow&) {
    setTitle(WizardText(kTextWelcome));
    setPixmap(QWizard::WatermarkPixmap, WatermarkPixmap());
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(WrappedLabel(WizardText(kTextWelcomeText), this));
    layout->addStretch(1);
    layout->addWidget(WrappedLabel(WizardText(kTextWelcomeHint), this));
}

CWizPage1::CWizPage1(CMainWindow& main) : m_main(main) {
    setTitle(WizardText(kTextSelectAction));
    setSubTitle(WizardText(kTextSelectActionHint));
    m_backup = new QCommandLinkButton(WizardText(kTextBackupChoice), this);
    m_backup->setObjectName("backupChoice");
    m_restore = new QCommandLinkButton(WizardText(kTextRestoreChoice), this);
    m_restore->setObjectName("restoreChoice");
    // The group makes the two choices exclusive, so only the restore button's toggle is wired:
    // bRestore false means backup.
    auto* group = new QButtonGroup(this);
    for (auto* button : {m_backup, m_restore}) {
        button->setCheckable(true);
        group->addButton(button);
    }
    m_certOnly = new QCheckBox(WizardText(kTextCertificateOnly), this);
    m_certOnly->setObjectName("certificateOnly");

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_backup);
    layout->addWidget(m_restore);
    layout->addSpacing(12);
    layout->addWidget(m_certOnly);
    layout->addStretch(1);

    connect(m_restore, &QAbstractButton::toggled, this, [this](bool on) { m_main.Request().bRestore = on; });
    connect(m_certOnly, &QAbstractButton::toggled, this, [this](bool on) { m_main.Request().bCertOnly = on; });
}

void CWizPage1::initializePage() {
    (m_main.Request().bRestore ? m_restore : m_backup)->setChecked(true);
    m_certOnly->setChecked(m_main.Request().bCertOnly);
}

int CWizPage1::nextId() const { return m_main.Request().bRestore ? kPageRestore : kPageBackup; }

CWizPageLast::CWizPageLast(CMainWindow& main) : m_main(main) {
    setTitle(WizardText(kTextCompleting));
    setPixmap(QWizard::WatermarkPixmap, WatermarkPixmap());
    auto* layout = new QVBoxLayout(this);
    m_outcome = WrappedLabel(QString(), this);
    m_outcome->setObjectName("outcome");
    layout->addWidget(m_outcome);
    m_target = WrappedLabel(QString(), this);
    m_target->setObjectName("target");
    // The target names a path, so it must never be read as markup.
    m_target->setTextFormat(Qt::PlainText);
    layout->addWidget(m_target);
    layout->addStretch(1);
    layout->addWidget(WrappedLabel(WizardText(kTextFinishHint), this));
}

void CWizPageLast::initializePage() {
    // After a failed run the page must not claim success.
    const bool failed = m_main.LastError().has_value();
    m_outcome->setText(WizardText(failed ? kTextErrorOccurred : kTextSucceeded));
    const ZRBK::RunInput& request = m_main.Request();
    // Example: a restore with bCertOnly set and no error picks kTextCertRestoreDone; any error
    // picks the failed text, whatever bCertOnly is.
    int text = 0;
    if (failed) text = request.bRestore ? kTextRestoreFailed : kTextBackupFailed;
    else if (request.bCertOnly) text = request.bRestore ? kTextCertRestoreDone : kTextCertBackupDone;
    else text = request.bRestore ? kTextRestoreDone : kTextBackupDone;
    // The target is quoted with single quotes and put into the text's %1.
    m_target->setText(WizardText(text).arg("'" + m_main.LastTarget() + "'"));
}

}  // namespace ZRWIZ
