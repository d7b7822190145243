#pragma once

// The index in argv of the first switch "-<name>" (name compared ignoring
// case), or -1. Only "-" starts a switch: a "/" begins an absolute path.
int FindArg(const char* name, const char* const* argv);
