/*
 * Defines the process-wide list of open log streams, initially empty.
 */
#include "Kez_Log.h"

std::vector<std::FILE *> all_files;
