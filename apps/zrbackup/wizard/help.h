// Help for the wizard's windows (F1 and the Help buttons): the page shipped
// beside the program, or the maker's online help when the user's setting
// "UseOnlineHelp" asks for it.
#pragma once

class QWidget;

namespace ZRWIZ {

class CWizardSettings;

// One topic per window; the numbers are the windows' own.
enum HelpTopic : int {
    kHelpWelcome = 102,
    kHelpCompletion = 103,
    kHelpAction = 104,
    kHelpBackup = 105,
    kHelpRestore = 106,
    kHelpProgress = 107,
    kHelpSignIn = 108,
};

// Opens the topic with the desktop's handler; when nothing opens it, a
// message says where the help is.
void OpenHelp(QWidget* parent, int topic, const CWizardSettings& settings);

}  // namespace ZRWIZ
