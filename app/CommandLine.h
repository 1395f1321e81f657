#pragma once
// The options the desktop program answers without opening its window, read before the
// application object exists, so that they work without a display.

#include <ostream>

// What main does with its arguments: run the dialog, or end at once with an exit code.
struct CommandLineAction {
    bool m_bExit = false;
    int m_nExitCode = 0;
};

// `--help` and `-h` print the usage, `--version` the version, both to `out`, and end with 0.
// Everything else (a job file, Qt's own options such as -platform) is left to the
// application object.
CommandLineAction HandleInfoOptions(int argc, const char* const* argv, std::ostream& out);

// The first argument that Qt has left is a job file; "--" ends the options, so that a file
// name may start with "-". Any other argument that starts with "-" is an unknown option:
// false, with the message in `error`.
bool JobFileArgument(int argc, const char* const* argv, const char*& file, std::ostream& error);
