#pragma once
// A one-line description of the host, logged once per process before the first model load.
#include <cstdint>
#include <string>

#include "engine/shared/AppLogger.h"

namespace corva::SystemInfo {

// "<distribution or kernel>, arch=<machine>, chip=<cpu model>, cores=<usable>/<configured>,
//  mem=<physical memory>, rosetta=false"
std::string summary();

// Physical memory in the platform's 1024-based byte-count style ("16 GB", "15.5 GB", "512 MB").
std::string formatMemory(uint64_t bytes);

// Logs "Host environment: " + summary() at info level the first time it is called in the process.
void logOnce(const AppLogger& logger);

inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = false;

}  // namespace corva::SystemInfo
