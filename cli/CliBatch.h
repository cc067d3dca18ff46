// kedlink batch: runs the jobs of a job file (CliJobFile.h), up to -j of them at once, and reports
// each job's start, progress and result, or one summary line per job; its exit status is the worst
// (highest) of the jobs'.
//
// Every job is a child process of kedlink itself, run with the job's arguments, never a thread:
// - a job is then exactly the command line it stands for: the same checks, messages and statuses,
//   and none of the state one process has once (the SIGINT flag and its single report, the
//   handle table, the trace output, standard input and output) is shared between jobs;
// - Ctrl-C: the jobs run in process groups of their own, so a terminal's SIGINT reaches kedlink
//   batch alone, which stops starting jobs and passes exactly one SIGINT to each running one. Each
//   job then stops as a single run does (its own watcher, 130 within its grace), and the batch
//   reports every job, a job that did not end in time killed, and exits 130. Were kedlink batch
//   itself killed, its jobs get SIGINT from the kernel (the parent-death signal);
// - the status of a job is its exit status, a crash is a signal the batch sees, and a job that
//   hangs in a step holds only itself;
// - progress: a job prints its plain progress lines (also under --json) into a pipe that the batch
//   reads and turns into events; the job's result is the JSON object (or text) it prints.
// Before any job starts, every line of the file is parsed and checked as a command line, so a
// mistake in the last line costs no gateway a half-done batch.
//
// Thread safety: the command runs on the program's main thread.
#pragma once

#include <vector>

#include "cli/CliParse.h"

namespace kedcli {

// Appends the command to the command table.
void AddBatchCommands(std::vector<SCommandSpec>& asCommands);

// For a kedlink that a batch started (KEDLINK_BATCH_PARENT in its environment): asks the kernel
// for SIGINT when the batch ends, and takes note for IsBatchJob. Call it at the start of a run,
// once SIGINT is watched. Does nothing for any other kedlink.
void PrepareBatchJob();
// True in a kedlink that a batch started: its progress lines are wanted also under --json.
bool IsBatchJob();

}  // namespace kedcli
