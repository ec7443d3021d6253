#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "av/Commands.h"
#include "av/VideoFrameSource.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/image/GrayImage.h"
#include "platform/vision/segmentation/PersonSegmenter.h"

namespace vantrel {

namespace {

class FileSystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void createOutputDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec && !std::filesystem::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) throw FileSystemError("could not create directory " + dir.string() + ": " + ec.message());
}

std::string maskFileName(int64_t ordinal) {
  char name[32];
  std::snprintf(name, sizeof name, "%06lld.png", static_cast<long long>(ordinal));
  return name;
}

}  // namespace

int64_t personMasks(const std::string& video, double start, double end, const std::string& dir) {
  using platform::media::PixelFormat;
  VideoFrameSource source(video, PixelFormat::bgra, timeRangeFromSeconds(start, end));
  const std::filesystem::path out(dir);
  createOutputDirectory(out);
  // Frames are decoded at the track's natural size, so the network can be chosen up front.
  platform::vision::PersonSegmenter segmenter(
      platform::vision::findSegmentationModel(platform::vision::segmentationModelFor(source.width(), source.height())));

  int64_t count = 0;
  source.forEachFrame([&](double, platform::media::PixelBuffer&& frame) {
    platform::cancellation::throwIfCancelled();
    const int64_t w = frame.width, h = frame.height;
    platform::image::GrayImage mask = segmenter.segment(frame.plane(0), w, h, frame.stride[0]);
    platform::image::GrayImage picture =
        (mask.width == w && mask.height == h) ? std::move(mask) : platform::image::scaleBilinear(mask, w, h);
    ++count;
    platform::image::writeGrayPng(picture, (out / maskFileName(count)).string());
  });
  return count;
}

}  // namespace vantrel
