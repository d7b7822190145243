#pragma once

// The windowed front end. Returns the process exit code: 0 after Finish,
// 16 when the wizard was closed without Finish, the error's code when the
// last run failed, 1 when there is no display to show it on or when it was
// started through sudo (or by a user who is not root): the window is never
// root's on another user's display.
namespace ZRBK { class Options; }
int RunGui(const ZRBK::Options& options);

namespace ZRERR { class Error; }
// Shows an error that ended a wizard run before or outside its window: in a
// message box, or on standard error when there is no display.
void ShowWizardError(const ZRERR::Error& err);
