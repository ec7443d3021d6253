#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <system_error>

#include "av/Commands.h"
#include "av/VideoFrameSource.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/ThreadPool.h"
#include "platform/image/GrayImage.h"
#include "platform/image/StagedFile.h"
#include "platform/vision/segmentation/PersonSegmenter.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;
using platform::image::GrayImage;
using platform::image::StagedFile;
using platform::vision::PersonSegmenter;

class FileSystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void createOutputDirectory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && !fs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw FileSystemError("could not create directory " + dir.string() + ": " + ec.message());
}

std::string maskFileName(int64_t ordinal) {
  char name[32];
  std::snprintf(name, sizeof name, "%06lld.png", static_cast<long long>(ordinal));
  return name;
}

// The ordinal of a name this command writes ("%06d.png", at least 1), or 0 for any other name.
int64_t maskOrdinal(const std::string& name) {
  if (name.size() < 10 || name.size() > 22 || name.compare(name.size() - 4, 4, ".png") != 0) return 0;
  int64_t n = 0;
  for (size_t i = 0; i + 4 < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n >= 1 && maskFileName(n) == name ? n : 0;
}

// A longer earlier run leaves masks numbered past this run's count; left in place they would be
// taken for frames of this one. Only names of this command's own form are touched, and never a
// folder; a link is removed, not what it points to.
void removeMasksAfter(const fs::path& dir, int64_t count) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw FileSystemError("could not list directory " + dir.string() + ": " + ec.message());
  std::vector<fs::path> stale;
  for (const fs::directory_entry& entry : it) {
    if (maskOrdinal(entry.path().filename().string()) <= count) continue;
    std::error_code statError;
    if (entry.is_directory(statError) && !entry.is_symlink(statError)) continue;
    stale.push_back(entry.path());
  }
  for (const fs::path& p : stale) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT)
      throw FileSystemError("could not remove the earlier mask " + p.string() + ": " + std::strerror(errno));
  }
}

// Networks keep scratch buffers while they run, so each concurrent frame borrows its own.
class SegmenterPool {
 public:
  explicit SegmenterPool(fs::path modelFile) : modelFile_(std::move(modelFile)) {
    free_.push_back(std::make_unique<PersonSegmenter>(modelFile_));  // fails early when the model cannot load
  }
  GrayImage segment(const platform::media::PixelBuffer& frame) {
    std::unique_ptr<PersonSegmenter> s = take();
    struct GiveBack {
      SegmenterPool& pool;
      std::unique_ptr<PersonSegmenter>& s;
      ~GiveBack() {
        std::lock_guard<std::mutex> lock(pool.mutex_);
        pool.free_.push_back(std::move(s));
      }
    } giveBack{*this, s};
    return s->segment(frame.plane(0), frame.width, frame.height, frame.stride[0]);
  }

 private:
  std::unique_ptr<PersonSegmenter> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        auto s = std::move(free_.back());
        free_.pop_back();
        return s;
      }
    }
    return std::make_unique<PersonSegmenter>(modelFile_);
  }

  fs::path modelFile_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<PersonSegmenter>> free_;
};

// One frame from pixels to a PNG file waiting under a temporary name.
StagedFile stageMask(SegmenterPool& segmenters, const platform::media::PixelBuffer& frame, const std::string& path) {
  GrayImage mask = segmenters.segment(frame);
  const int64_t w = frame.width, h = frame.height;
  GrayImage picture =
      (mask.width == w && mask.height == h) ? std::move(mask) : platform::image::scaleBilinear(mask, w, h);
  std::vector<uint8_t> bytes;
  try {
    bytes = platform::image::encodeGrayPng(picture);
  } catch (const platform::image::ImageError& e) {
    throw platform::image::ImageError("could not write " + path + ": " + e.what());
  }
  return StagedFile(path, bytes);
}

// Frames in flight: enough to keep every core busy while the reader decodes ahead, bounded so that
// large frames do not pile up in memory.
size_t framesInFlight(size_t workers, int64_t width, int64_t height) {
  const double frameBytes = std::max(1.0, 4.0 * static_cast<double>(width) * static_cast<double>(height));
  const size_t byMemory = static_cast<size_t>(std::max(2.0, (256.0 * 1024 * 1024) / frameBytes));
  return std::clamp<size_t>(2 * (workers + 1), 2, std::min<size_t>(byMemory, 64));
}

}  // namespace

int64_t personMasks(const std::string& video, double start, double end, const std::string& dir) {
  using platform::media::PixelFormat;
  VideoFrameSource source(video, PixelFormat::bgra, timeRangeFromSeconds(start, end));
  const fs::path out(dir);
  createOutputDirectory(out);
  // Frames are decoded at the track's natural size, so the network can be chosen up front.
  SegmenterPool segmenters(
      platform::vision::findSegmentationModel(platform::vision::segmentationModelFor(source.width(), source.height())));

  // Frames are independent: the reader decodes ahead on this thread while the pool segments,
  // stretches and encodes several frames at once, each to a temporary file. Files take their
  // names strictly in frame order, so a failure leaves exactly the masks before it.
  auto& pool = platform::ThreadPool::shared();
  const size_t inFlight = framesInFlight(pool.size(), source.width(), source.height());
  std::deque<std::future<StagedFile>> pending;
  // Work still queued refers to this frame's locals; it must finish before they go away. Files it
  // staged and nobody committed are taken out and removed here: left in the future's shared
  // state, they would go only when the worker drops its task, which may be after the process has
  // exited with the error.
  struct Drain {
    std::deque<std::future<StagedFile>>& q;
    ~Drain() {
      for (auto& f : q) {
        if (!f.valid()) continue;
        try {
          StagedFile uncommitted = f.get();
        } catch (...) {  // the frame's own failure; the first one was already reported
        }
      }
    }
  } drain{pending};
  auto commitOldest = [&] {
    std::future<StagedFile> f = std::move(pending.front());
    pending.pop_front();
    f.get().commit();
  };

  int64_t count = 0;
  bool stoppedHere = false;
  try {
    source.showProgress("Segmenting people");
    source.forEachFrame([&](double, platform::media::PixelBuffer&& frame) {
      try {
        platform::cancellation::throwIfCancelled();
        ++count;
        std::string path = (out / maskFileName(count)).string();
        if (pool.size() == 0) {
          stageMask(segmenters, frame, path).commit();
          return;
        }
        auto shared = std::make_shared<platform::media::PixelBuffer>(std::move(frame));
        pending.push_back(pool.submit([&segmenters, shared, path = std::move(path)] {
          // Each frame already has a core of its own; its kernels stay on it.
          platform::ThreadPool::InlineScope inlineKernels;
          return stageMask(segmenters, *shared, path);
        }));
        while (pending.size() >= inFlight) commitOldest();
      } catch (...) {
        stoppedHere = true;
        throw;
      }
    });
  } catch (...) {
    // A reading failure comes after every frame already delivered, whose masks are written first
    // (or the earlier failure among them is the one reported).
    if (stoppedHere) throw;
    while (!pending.empty()) commitOldest();
    throw;
  }
  while (!pending.empty()) commitOldest();
  removeMasksAfter(out, count);
  return count;
}

}  // namespace vantrel
