#pragma once
// vesk-cli: runs one job without a display. The whole program is RunVeskCli; main only
// connects it to the process (streams, terminal, Ctrl-C).

#include <string>
#include <vector>

#include "cli/CliEnvironment.h"

enum {
    CLI_EXIT_OK = 0,
    CLI_EXIT_JOB_ERROR = 1,
    CLI_EXIT_USAGE = 2,
    // The job's MBTiles file is being written by another run of the same job (a shard
    // started twice): not this run's failure; sysexits' EX_TEMPFAIL.
    CLI_EXIT_BUSY = 75,
    CLI_EXIT_INTERRUPTED = 130,
};

// `args` are the arguments after the program name. Returns the exit status.
int RunVeskCli(const std::vector<std::string>& args, CliEnvironment& env);

// The --help text.
std::string CliUsage();
