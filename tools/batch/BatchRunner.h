#pragma once
// Runs every input of the shard as its own vantrel-av process, at most --jobs at a time.
#include <cstddef>
#include <string>

#include "tools/batch/BatchOptions.h"

namespace vantrel::batch {

// Returns the exit status: 0 when every input has its result, 1 after a one-line summary when
// some failed, 128 + N when signal N stopped the batch (running children are interrupted, their
// partial output removed, and a later run resumes with them). Throws std::runtime_error for a list
// or output folder it cannot use.
int runBatch(const BatchOptions& options, const std::string& program);

// The VANTREL_THREADS each of `jobs` runs side by side gets so that together they fit `cores`.
size_t threadsPerRun(size_t cores, int jobs);

// The vantrel-av installed or built beside the running program.
std::string siblingProgram(const std::string& name);

}  // namespace vantrel::batch
