#pragma once

// The windowed front end; returns the process exit code.
int RunGui(int argc, char** argv);

namespace ZRERR { class Error; }
// Shows an error that ended a wizard run before or outside its window.
void ShowWizardError(const ZRERR::Error& err);
