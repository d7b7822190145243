#pragma once

// The console front end: reads the command line into a run request, obtains
// the password and runs the backup, restore, verification or rollback once.
// Returns the exit status: 0 after a successful run, else the run's result
// code (1 where no phase claimed the failure); the result file and events
// say the same.
namespace ZRBK { class Options; }
int RunConsole(const ZRBK::Options& options);
