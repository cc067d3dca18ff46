// The whole of kedlink above its command modules: the command table, the command line against it,
// and the run of one command with its SIGINT handling and its exit status.
//
// Thread safety: the commands run on the program's main thread, one at a time; the table is
// built once and only read.
#pragma once

#include <vector>

#include "cli/CliParse.h"

namespace kedcli {

// Every command, in the order the help lists them; built on first use.
const std::vector<SCommandSpec>& CommandTable();

// Parses the program's command line: -1 when sInvocation is to run, else the exit status (0 after
// the help or the version on stdout, 1 after a usage error on stderr).
int ParseCommandLine(int argc, char** argv, SInvocation& sInvocation);

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed, so that no socket or file
// the program opens later takes its number (and its output). False when /dev/null cannot be
// opened. Call it first, before anything is opened.
bool OpenStandardStreams();

// Runs the parsed command with stdout and stderr and returns the exit status: 0, 2 (gateway), 3
// (device), 130 (SIGINT, within about kInterruptGraceMs whatever the command waits for), or 1 for
// a failure of the host's side (a local file that cannot be used, memory). Call it on the main
// thread before any other thread is started.
int Run(const SInvocation& sInvocation);

}  // namespace kedcli
