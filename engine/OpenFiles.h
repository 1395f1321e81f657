#pragma once
// The process's limit of open descriptors. A job of 32 workers into a folder tree holds a few
// hundred (sockets, the folders it keeps open), more than many systems' soft limit of 1024
// leaves room for beside a desktop's own, and far more than a low `ulimit -n`.

#include <cstddef>
#include <string>

// Raises the soft RLIMIT_NOFILE to the hard limit, as servers do at their start; returns the
// soft limit then in force. Once per process, before any thread is started.
long RaiseOpenFileLimit();

// The soft limit now in force (a very large number when there is none).
long OpenFileLimit();

// Whether `error` (an errno value) means that no descriptor was left: EMFILE or ENFILE.
bool IsOutOfDescriptors(int error);

// "too many open files (limit N)" with the limit in force.
std::string OutOfDescriptorsText();

// How many folders a store may keep open: `wanted` unless a quarter of the limit is less,
// and at least a few.
std::size_t KeptDescriptors(std::size_t wanted);
