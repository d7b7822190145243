// zrsuite's pieces register themselves here, so each subsystem adds its
// provisioning, inspection and fixture commands in a file of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zrsuite {

// A command line verb: "zrsuite NAME ARGS...". `run` gets the arguments
// after the verb and returns the exit code.
struct Command {
    std::string name;
    std::string arguments;  // what follows the name, as the usage and the manual page show it
    std::string summary;    // what it does, in a line
    std::function<int(const std::vector<std::string>& args)> run;
};

// A step of "zrsuite init": fills one part of a new installation. Steps run
// in `order` (settings before secrets before folders ...).
struct InitStep {
    int order;
    std::string name;
    std::function<void(const std::string& root, const std::vector<std::string>& args)> run;
};

// A part of "zrsuite digest": stable lines describing one part of an
// installation's state, compared before a backup and after a restore.
struct DigestPart {
    std::string name;
    std::function<std::vector<std::string>(const std::string& root)> lines;
};

bool Register(Command command);
bool Register(InitStep step);
bool Register(DigestPart part);

const std::vector<Command>& Commands();
std::vector<InitStep> InitSteps();  // in order
const std::vector<DigestPart>& DigestParts();

// The value after `--name` in args, or `def`.
std::string Option(const std::vector<std::string>& args, const std::string& name, const std::string& def = {});
bool Flag(const std::vector<std::string>& args, const std::string& name);

}  // namespace zrsuite
