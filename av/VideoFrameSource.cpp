/*
 * Opens one video file and hands its decoded frames to a callback. The constructor picks the
 * track, builds the reader and starts it, so frames can be pulled as soon as it returns. Both
 * frame loops advance that one reader and neither rewinds it, so an object gives a single pass
 * over its frames. The sampling state lives in a FrameSampler local to its loop.
 */
#include "av/VideoFrameSource.h"

#include <algorithm>
#include <cmath>

#include "platform/concurrency/ThreadPool.h"

namespace vantrel {

using platform::media::MediaError;
using platform::media::MediaTime;
using platform::media::MediaTimeRange;
using platform::media::PixelBuffer;
using platform::media::PixelFormat;
using platform::media::VideoAsset;
using platform::media::VideoReader;
using platform::media::VideoReaderSettings;
using platform::media::VideoTrackInfo;

// Looks at the first track alone: when its transform is not the identity the call throws, even if
// a later track is upright.
VideoTrackInfo uprightVideoTrack(const VideoAsset& asset) {
  const auto& tracks = asset.videoTracks();
  if (tracks.empty()) throw AVError(AVError::Case::noVideoTrack);
  const VideoTrackInfo& track = tracks.front();
  if (!track.identityTransform) throw AVError(AVError::Case::rotated);
  return track;
}

bool FrameSampler::accepts(double t) const {
  // Written as a negation so that a NaN `next` skips the frame.
  return !(next_ > t + 0.000001) && !std::isnan(next_);
}

// Snaps to the grid instead of adding 1/fps to t, so uneven frame times do not accumulate drift.
// At 5 fps a frame at 0.41 gives floor(2.05) + 1 = 3, so the next point is 0.6.
void FrameSampler::analysed(double t) { next_ = (std::floor(t * fps_) + 1) / fps_; }

MediaTimeRange timeRangeFromSeconds(double start, double end) {
  return MediaTimeRange{MediaTime::fromSeconds(start, 600), MediaTime::fromSeconds(end, 600)};
}

namespace {

// The media layer's own description when it has one, else ours.
[[noreturn]] void rethrowRead(const MediaError& e) {
  if (e.hasDescription()) throw e;
  throw AVError(AVError::Case::readFailed);
}

}  // namespace

VideoFrameSource::VideoFrameSource(const std::string& path, PixelFormat format, std::optional<MediaTimeRange> range) {
  asset_ = VideoAsset::open(path);
  track_ = uprightVideoTrack(*asset_);
  VideoReaderSettings settings;
  settings.pixelFormat = format;
  settings.timeRange = range;
  // The decoder's own threads stay within a narrowed budget too; left to FFmpeg it takes every core.
  if (platform::ThreadPool::threadBudget() < platform::ThreadPool::usableCores())
    settings.decoderThreads = static_cast<int>(platform::ThreadPool::threadBudget());
  reader_ = std::make_unique<VideoReader>(asset_, track_, settings);
  progressLength_ = track_.durationSeconds;
  if (range) {
    progressFrom_ = range->start.seconds();
    // A range running past a known track length is cut there, so progress can still reach 100%: 5
    // to 20 s on a 12 s track counts 7 s.
    progressLength_ =
        std::min(range->end.seconds(), progressLength_ > 0 ? progressLength_ : range->end.seconds()) - progressFrom_;
  }
  try {
    reader_->startReading();
  } catch (const MediaError& e) {
    rethrowRead(e);
  }
}

VideoFrameSource::~VideoFrameSource() = default;

void VideoFrameSource::showProgress(const std::string& label) {
  if (!(progressLength_ > 0) || !std::isfinite(progressLength_)) return;
  meter_ = std::make_unique<ProgressMeter>(label);
  meter_->start();
}

void VideoFrameSource::progress(double t) {
  if (meter_) meter_->update((t - progressFrom_) / progressLength_);
}

int64_t VideoFrameSource::width() const { return static_cast<int64_t>(std::trunc(track_.naturalWidth)); }
int64_t VideoFrameSource::height() const { return static_cast<int64_t>(std::trunc(track_.naturalHeight)); }

void VideoFrameSource::forEachFrame(const std::function<void(double, PixelBuffer&&)>& fn) {
  for (;;) {
    PixelBuffer frame;
    double t;
    // Only the reader's calls are inside the try, so an exception thrown by `fn` reaches the
    // caller unchanged.
    try {
      if (!reader_->advance()) return;
      t = reader_->time();
      frame = reader_->pixelBuffer();
    } catch (const MediaError& e) {
      rethrowRead(e);
    }
    progress(t);
    fn(t, std::move(frame));
  }
}

void VideoFrameSource::forEachSampledFrame(double fps, const std::function<void(double, PixelBuffer&&)>& fn) {
  FrameSampler sampler(fps);
  for (;;) {
    PixelBuffer frame;
    double t;
    try {
      if (!reader_->advance()) return;
      t = reader_->time();
      // Reported before the sampling test, so the meter also moves over skipped frames.
      progress(t);
      if (!sampler.accepts(t)) continue;
      frame = reader_->pixelBuffer();
    } catch (const MediaError& e) {
      rethrowRead(e);
    }
    fn(t, std::move(frame));
    sampler.analysed(t);
  }
}

}  // namespace vantrel
