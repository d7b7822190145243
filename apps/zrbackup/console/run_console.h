#pragma once

// The console front end: reads the command line into a run request, obtains
// the password and runs the backup or restore once. The outcome is the
// result code and the result file, not a return value.
void RunConsole(int argc, char** argv);
