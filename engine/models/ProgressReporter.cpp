/*
 * Turns the byte counts of one file's transfer into overall progress: they are added to a fixed
 * base, divided by the total, capped at 1 and scaled by the download weight.
 */
#include "engine/models/ProgressReporter.h"

#include <algorithm>

namespace corva {

FileDownloader::ByteProgress ProgressReporter::liveBytesCallback(int64_t baseBytes, int64_t totalBytes, int fileIndex,
                                                                 int totalFiles) const {
  // Copied, so the callback does not depend on this reporter's lifetime.
  ProgressHandler h = handler;
  double weight = downloadPhaseWeight;
  return [h, weight, baseBytes, totalBytes, fileIndex, totalFiles](int64_t bytesWritten, int64_t) {
    if (totalBytes < 1 || !h) return;
    double t = 1.0;
    if (totalFiles >= 1)
      t = std::min(1.0, static_cast<double>(baseBytes + bytesWritten) / static_cast<double>(totalBytes));
    h(DownloadProgress{weight * t, DownloadPhase::downloading(fileIndex, totalFiles)});
  };
}

}  // namespace corva
