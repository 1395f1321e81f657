#pragma once
// The programs that do the work of GDAL for the front ends (vesk-mosaic, vesk-shape): run as
// child processes, so that only they load GDAL's libraries.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

// The program: $`variable`, else `name` beside the running program (installed side by side,
// or in the build tree's `folder`/ beside the program's own folder), else `name` on PATH.
std::string HelperProgram(const char* variable, const char* name, const char* folder);

// Runs `program` with `args` and waits for it. With `out`, its standard output is read into
// it (at most `maxOut` bytes: more is an error) and its standard error is kept in `err`
// (the last 4 KiB); without, both go to ours. Returns its exit status, or -1 with `error`
// when it cannot be run, ends by a signal, or says too much. While it runs, `stop` (where
// given) is asked every few milliseconds: a signal number it returns is sent to the program
// once, so that a stop meant for us ends the program as it ends itself.
using HelperStop = std::function<int()>;
int RunHelper(const std::string& program, const std::vector<std::string>& args, std::string* out,
              std::size_t maxOut, std::string* err, std::string& error,
              const HelperStop& stop = {});
