#pragma once

// The windowed front end. Returns the process exit code: 0 after Finish,
// 16 when the wizard was closed without Finish, the error's code when the
// last run failed, 1 when there is no display to show it on or when it was
// started through sudo (or by a user who is not root): the window is never
// root's on another user's display.
#include <functional>

namespace ZRBK { class Options; }
namespace ZRWIZ { struct WizardContext; }
int RunGui(const ZRBK::Options& options);
// The same with what the window works with made by `makeContext` (once
// the toolkit is up) instead of read from the installation.
int RunGui(const ZRBK::Options& options, const std::function<ZRWIZ::WizardContext()>& makeContext);

namespace ZRSTD { class Error; }
// Shows an error that ended a wizard run before or outside its window: in a
// message box, or on standard error when there is no display.
void ShowWizardError(const ZRSTD::Error& err);
