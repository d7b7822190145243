// The frame's own pages: welcome, the choice of action, and completion.
#pragma once

#include <QWizardPage>

class QButtonGroup;
class QCheckBox;
class QCommandLinkButton;
class QLabel;

namespace ZRWIZ {

class CMainWindow;

class CWizPage0 : public QWizardPage {
    Q_OBJECT
public:
    explicit CWizPage0(CMainWindow& main);
};

// Back up or restore, and whether only the certificates.
class CWizPage1 : public QWizardPage {
    Q_OBJECT
public:
    explicit CWizPage1(CMainWindow& main);
    void initializePage() override;
    int nextId() const override;

private:
    CMainWindow& m_main;
    QCommandLinkButton* m_backup;
    QCommandLinkButton* m_restore;
    QCheckBox* m_certOnly;
};

class CWizPageLast : public QWizardPage {
    Q_OBJECT
public:
    explicit CWizPageLast(CMainWindow& main);
    // Says whether the last run worked, what it did and where.
    void initializePage() override;

private:
    CMainWindow& m_main;
    QLabel* m_outcome;
    QLabel* m_target;
};

}  // namespace ZRWIZ
