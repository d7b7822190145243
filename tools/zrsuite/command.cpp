/*
 * Keeps the lists that zrsuite's commands, init steps and digest parts add themselves to, and
 * looks up options in a command's arguments. Each Register call appends to a list that is built on
 * first use. Digest parts are kept sorted by name, and InitSteps hands back a copy sorted by
 * order.
 */
#include "command.h"

#include <algorithm>

namespace zrsuite {
namespace {

// Function-local lists: registration runs during static initialisation.
std::vector<Command>& CommandList() {
    static std::vector<Command> list;
    return list;
}
std::vector<InitStep>& StepList() {
    static std::vector<InitStep> list;
    return list;
}
std::vector<DigestPart>& DigestList() {
    static std::vector<DigestPart> list;
    return list;
}

}  // namespace

bool Register(Command command) {
    CommandList().push_back(std::move(command));
    return true;
}
bool Register(InitStep step) {
    StepList().push_back(std::move(step));
    return true;
}
bool Register(DigestPart part) {
    DigestList().push_back(std::move(part));
    // Sorting after every insert keeps the digest parts in name order, whatever order the files'
    // initialisers run in.
    std::sort(DigestList().begin(), DigestList().end(), [](auto& a, auto& b) { return a.name < b.name; });
    return true;
}

const std::vector<Command>& Commands() { return CommandList(); }
std::vector<InitStep> InitSteps() {
    // The copy leaves the stored list in registration order; the stable sort keeps steps with
    // equal order in that order too.
    auto steps = StepList();
    std::stable_sort(steps.begin(), steps.end(), [](auto& a, auto& b) { return a.order < b.order; });
    return steps;
}
const std::vector<DigestPart>& DigestParts() { return DigestList(); }

std::string Option(const std::vector<std::string>& args, const std::string& name, const std::string& def) {
    // A name given as the last argument has no value after it, so it gives def. The first match
    // wins.
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name) return args[i + 1];
    return def;
}

bool Flag(const std::vector<std::string>& args, const std::string& name) {
    return std::find(args.begin(), args.end(), name) != args.end();
}

}  // namespace zrsuite
