// The program's arguments, read once at entry into one value that the
// start-up and both front ends receive. Only "-" starts an option: a "/"
// begins an absolute path on Linux.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "std/secure.h"

namespace ZRBK {

// One option: its name without the leading "-", and its values, which are
// wiped when they go (some are passwords and keys).
struct CommandLineOption {
    std::string name;
    std::vector<ZRSTD::SecureString> values;
};

// Splits argv (after the program's name) into options. Values before the
// first option form an option with an empty name.
std::vector<CommandLineOption> SplitArguments(int argc, const char* const* argv);

// The arguments as given, split into options. It never refuses anything:
// what an option means and whether it is allowed is the front end's to say
// (the console through its option table). `argv` must outlive the value:
// the window's toolkit and the trace read it.
class Options {
public:
    Options(int argc, char** argv);

    const std::vector<CommandLineOption>& Items() const { return m_items; }
    // Whether "-<name>" is given; the name is compared ignoring case.
    bool Has(std::string_view name) const;
    // The first value of the last "-<name>" that has one (ignoring case), or
    // "": a later option overrides an earlier one.
    std::string Value(std::string_view name) const;

    int Argc() const { return m_argc; }
    char** Argv() const { return m_argv; }

private:
    int m_argc;
    char** m_argv;
    std::vector<CommandLineOption> m_items;
};

}  // namespace ZRBK
