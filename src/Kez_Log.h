// Logging of the program: sinks, log files and their rotation.
#pragma once

#include <cstdio>
#include <vector>

#include "Runtime/Log.h"

// The open log file streams of the process. Kept exactly in step with what is open, since the crash handler reads
// it from inside a signal handler to write its report into every log.
extern std::vector<std::FILE *> all_files;
