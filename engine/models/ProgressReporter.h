#pragma once
// Maps downloaded bytes into the download half of the overall progress.
#include <cstdint>

#include "engine/models/DownloadTypes.h"
#include "engine/models/FileDownloader.h"

namespace corva {

struct ProgressReporter {
  ProgressHandler handler;
  double downloadPhaseWeight = 0.5;

  FileDownloader::ByteProgress liveBytesCallback(int64_t baseBytes, int64_t totalBytes, int fileIndex,
                                                 int totalFiles) const;
};

}  // namespace corva
