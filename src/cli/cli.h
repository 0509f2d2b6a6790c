// The command-line front end: `kamvio-sync [--dir DIR] COMMAND [ARGS...]`
// over the same application service as the window, for headless machines and
// scripts.
//
// One process is one session: `start` runs the queue in this process until
// nothing is left to do or the user presses Ctrl+C (which pauses the run:
// unfinished files resume on the next start; a run that does not stop within
// the close time-out is left behind and the process ends). While a run goes
// on the same data directory, a `start` or the window's (they share the run
// lock, appsvc/runlock.h), the commands that change the queue or the
// settings are refused, naming the program that uploads, since two
// processes must not edit one queue; `pause` from another terminal asks a
// running `start` to pause.
//
// Exit codes: 0 success, 1 a failure (its text on standard error), 2 a usage
// error. Every command takes --help.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kms::cli {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFail = 1;
inline constexpr int kExitUsage = 2;

// Runs one command line (without the program name). `out` and `err` are the
// standard streams; the access code of `login` is read from `in` unless
// KAMVIO_TOKEN is set.
int Run(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);

}  // namespace kms::cli
