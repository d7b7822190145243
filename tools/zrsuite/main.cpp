// zrsuite: creates and inspects installations of the suite for demos and
// tests. It is a tool of this project, not part of the suite itself.
#include <cstdio>
#include <string>
#include <vector>

#include "command.h"
#include "common/messages.h"
#include "loc/localization.h"
#include "std/error.h"
#include "std/text_escape.h"

namespace {

// Commands run the program's own code (its password prompt, its checks),
// whose messages are the program's texts.
class ProgramTexts {
public:
    ProgramTexts() { ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts()); }
    ~ProgramTexts() { ZRSTD::DeinitModuleLocalizationDefaults(ZRBK::messages::kModule); }
    ProgramTexts(const ProgramTexts&) = delete;
    ProgramTexts& operator=(const ProgramTexts&) = delete;
};

}  // namespace

int main(int argc, char** argv) {
    const ProgramTexts texts;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty()) {
        for (const auto& command : zrsuite::Commands()) {
            if (command.name != args[0]) continue;
            try {
                return command.run({args.begin() + 1, args.end()});
            } catch (const ZRSTD::Error& e) {
                // A failure may name what a backup folder holds: no control
                // character of it reaches the terminal.
                std::fprintf(stderr, "zrsuite: %s\n",
                             ZRSTD::EscapeControl(ZRSTD::MakeUpFullErrorDescription(e, false), "\n").c_str());
                return 1;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "zrsuite: %s\n", ZRSTD::EscapeControl(e.what(), "\n").c_str());
                return 1;
            }
        }
    }
    std::fputs("usage:\n", stderr);
    for (const auto& command : zrsuite::Commands())
        std::fprintf(stderr, "  zrsuite %s %s\n      %s\n", command.name.c_str(), command.arguments.c_str(),
                     command.summary.c_str());
    return 2;
}
