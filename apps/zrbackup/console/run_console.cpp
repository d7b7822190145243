#include "console/run_console.h"

#include <memory>

#include "common/find_arg.h"
#include "common/messages.h"
#include "common/progress.h"
#include "console/log_file.h"

// The first console front end: it installs its sink and accepts the
// command line; reading the options and running the flow come next.
void RunConsole(int, char** argv) {
    int log = FindArg("logfile", argv);
    std::string logName = log >= 0 && argv[log + 1] ? argv[log + 1] : "";
    ZRUT::SetProgressSink(std::make_shared<ZRUT::ZrUtLogFile>(logName));
    ReportMessage(ZRBCKP::Text(24));
    ReportMessage("OK\n");
    ZRUT::SetProgressSink(nullptr);
}
