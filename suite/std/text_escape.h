// Text that a caller controls (a path, a name, a server's message) written
// into a log, a trace, a result file or an event must stay one piece of one
// line: a line end in a path must not start a forged line, a terminal's
// control sequence must not reach the screen.
#pragma once

#include <string>
#include <string_view>

namespace ZRSTD {

// `text` with every control character written out: "\n", "\r", "\t" as
// such, other C0 characters and DEL as "\xNN", C1 characters (UTF-8 C2 80 to
// C2 9F) as "\u0080" to "\u009F". Other bytes, ordinary UTF-8 included,
// stay as they are. Characters in `keep` are not escaped.
std::string EscapeControl(std::string_view text, std::string_view keep = {});

// A piece of output that carries its own line ends: the line ends that
// open and close it stay, tabs stay, everything else is escaped as above.
std::string EscapeOutputLine(std::string_view text);

}  // namespace ZRSTD
