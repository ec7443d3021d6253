/*
 * Decodes chosen frames of a video and shrinks them to thumbnails. The constructor opens the asset
 * and fixes the thumbnail size, and both lookups pass their BGRA frames through the same
 * conversion. Each lookup starts a reader of its own, so calls share no reading position and can
 * come in any order. frameAt seeks by time, while framesFrom counts frames in a single forward
 * pass.
 */
#include "tools/report/FrameGrabber.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "av/VideoFrameSource.h"

namespace vantrel {

using platform::media::MediaTime;
using platform::media::MediaTimeRange;
using platform::media::PixelFormat;
using platform::media::VideoAsset;
using platform::media::VideoReader;
using platform::media::VideoReaderSettings;

namespace {
// A range end far past any recording.
constexpr double kForever = 1e9;
}  // namespace

FrameGrabber::FrameGrabber(const std::string& path, int64_t thumbnailWidth) {
  asset_ = VideoAsset::open(path);
  track_ = uprightVideoTrack(*asset_);
  width_ = static_cast<int64_t>(track_.naturalWidth);
  height_ = static_cast<int64_t>(track_.naturalHeight);
  if (width_ <= 0 || height_ <= 0) throw platform::media::MediaError("the video track has no picture size");
  // Never enlarges: a track narrower than the requested width keeps its own size.
  thumbWidth_ = std::min(thumbnailWidth, width_);
  // Keeps the aspect ratio, so 1920x1080 at width 320 gives 320 * 1080 / 1920 = 180. The floor of
  // 1 keeps a very wide, flat picture from rounding to no height.
  thumbHeight_ = std::max<int64_t>(1, std::llround(static_cast<double>(height_) * thumbWidth_ / width_));
}

platform::image::RgbImage FrameGrabber::thumbnail(platform::media::PixelBuffer&& frame) const {
  // The stride is passed separately because rows of a pixel buffer may be padded beyond width * 4
  // bytes.
  auto full = platform::image::rgbFromBgra(frame.plane(0), frame.width, frame.height, frame.stride[0]);
  if (full.width == thumbWidth_ && full.height == thumbHeight_) return full;
  return platform::image::scaleArea(full, thumbWidth_, thumbHeight_);
}

platform::image::RgbImage FrameGrabber::frameAt(double t) {
  VideoReaderSettings settings;
  settings.pixelFormat = PixelFormat::bgra;
  // The millisecond of slack absorbs rounding in a time that went through text; the clamp keeps
  // the start from going below zero.
  settings.timeRange = timeRangeFromSeconds(std::max(0.0, t - 0.001), kForever);
  VideoReader reader(asset_, track_, settings);
  reader.startReading();
  if (!reader.advance()) throw platform::media::MediaError("no frame at " + std::to_string(t) + " s");
  return thumbnail(reader.pixelBuffer());
}

std::vector<FrameGrabber::Numbered> FrameGrabber::framesFrom(double start, const std::vector<int64_t>& ordinals) {
  std::vector<Numbered> out;
  if (ordinals.empty()) return out;
  VideoReaderSettings settings;
  settings.pixelFormat = PixelFormat::bgra;
  settings.timeRange = timeRangeFromSeconds(start, kForever);
  VideoReader reader(asset_, track_, settings);
  reader.startReading();
  size_t next = 0;
  // Counts every frame read but converts only the wanted ones. The ordinals must be strictly
  // ascending and start at 1 or more: one that is already passed never matches, and those after it
  // would be lost too.
  for (int64_t n = 1; next < ordinals.size() && reader.advance(); ++n) {
    if (n != ordinals[next]) continue;
    out.push_back({n, reader.time(), thumbnail(reader.pixelBuffer())});
    ++next;
  }
  return out;
}

}  // namespace vantrel
