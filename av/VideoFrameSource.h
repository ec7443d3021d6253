#pragma once
// The frame source shared by the video commands: the upright first video track of a file, decoded
// in file order in one pixel format, optionally limited to a time range, optionally sampled on a
// grid of a given rate.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "av/AVError.h"
#include "av/ProgressMeter.h"
#include "platform/media/video/PixelBuffer.h"
#include "platform/media/video/VideoReader.h"

namespace vantrel {

// The first video track of an opened asset. Throws AVError::noVideoTrack or AVError::rotated.
platform::media::VideoTrackInfo uprightVideoTrack(const platform::media::VideoAsset& asset);

// The sampling rule: a frame at time t is analysed when the next grid point is at most one
// microsecond after t; after it the next grid point is the start of the following cell of 1/fps.
// The rate is used as given (zero, negative and non-finite rates follow IEEE arithmetic).
class FrameSampler {
 public:
  explicit FrameSampler(double fps) : fps_(fps) {}
  bool accepts(double t) const;
  // Records that the frame at t was analysed.
  void analysed(double t);
  double next() const { return next_; }

 private:
  double fps_;
  double next_ = 0;
};

// Seconds to reader time, at 600 units per second.
platform::media::MediaTimeRange timeRangeFromSeconds(double start, double end);

class VideoFrameSource {
 public:
  // Opens `path`, takes its upright first video track and starts reading it in `format`,
  // limited to `range` when given. Throws AVError, or platform::media::MediaError with the media
  // layer's own text.
  VideoFrameSource(const std::string& path, platform::media::PixelFormat format,
                   std::optional<platform::media::MediaTimeRange> range = std::nullopt);
  ~VideoFrameSource();
  VideoFrameSource(const VideoFrameSource&) = delete;
  VideoFrameSource& operator=(const VideoFrameSource&) = delete;

  // From now on the terminal's progress line shows "<label>: NN%" of the track (or of the range)
  // read so far; nothing when standard error is no terminal or the length is unknown.
  void showProgress(const std::string& label);

  // Natural size with the fractions dropped.
  int64_t width() const;
  int64_t height() const;

  // Calls `fn` with every frame in file order. A failed read throws (the media layer's error, else
  // AVError::readFailed) and nothing after the failure is delivered.
  void forEachFrame(const std::function<void(double t, platform::media::PixelBuffer&& frame)>& fn);

  // As forEachFrame, but only the frames that pass the sampling rule of `fps`; frames that do not
  // are never converted.
  void forEachSampledFrame(double fps, const std::function<void(double t, platform::media::PixelBuffer&& frame)>& fn);

 private:
  std::shared_ptr<platform::media::VideoAsset> asset_;
  platform::media::VideoTrackInfo track_;
  std::unique_ptr<platform::media::VideoReader> reader_;
  // What the progress line counts: seconds from `progressFrom_` over `progressLength_`.
  void progress(double t);
  std::unique_ptr<ProgressMeter> meter_;
  double progressFrom_ = 0;
  double progressLength_ = 0;
};

}  // namespace vantrel
