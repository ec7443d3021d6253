#pragma once
// Sequential video frame reading on FFmpeg: the first video stream of a file, its orientation and
// natural size, and its decoded frames in file order converted to one output pixel format.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/media/video/PixelBuffer.h"

namespace platform::media {

// A failure of the media layer; what() is the layer's own description. A failure that the layer
// cannot describe (data that ends early, a frame that never arrives) has no description: callers
// report it in their own words.
class MediaError : public std::runtime_error {
 public:
  explicit MediaError(const std::string& description) : std::runtime_error(description), described_(true) {}
  static MediaError undescribed() { return MediaError(); }
  bool hasDescription() const { return described_; }

 private:
  MediaError() : std::runtime_error("media read failed"), described_(false) {}
  bool described_;
};

struct VideoTrackInfo {
  int streamIndex = -1;
  // Coded picture size; the track's transform is never applied to it.
  double naturalWidth = 0;
  double naturalHeight = 0;
  // False when the stream's display matrix or rotation tag is anything but the identity.
  bool identityTransform = true;
  // Nominal frame rate (0 when unknown); informational only.
  double frameRate = 0;
  // The stream's duration in seconds as its container states it (else the file's; 0 when
  // unknown); informational only, for progress.
  double durationSeconds = 0;
};

// An instant as a rational number of seconds: value / timescale.
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 1;
  static MediaTime fromSeconds(double seconds, int32_t preferredTimescale);
  double seconds() const { return static_cast<double>(value) / timescale; }
};

// Frames whose presentation time t satisfies start <= t < end.
struct MediaTimeRange {
  MediaTime start;
  MediaTime end;
};

class VideoAsset {
 public:
  // Opens and probes the file. Throws MediaError when it cannot be opened as media.
  static std::shared_ptr<VideoAsset> open(const std::string& path);
  ~VideoAsset();
  VideoAsset(const VideoAsset&) = delete;
  VideoAsset& operator=(const VideoAsset&) = delete;

  // The file's video streams in file order (attached cover pictures are not video).
  const std::vector<VideoTrackInfo>& videoTracks() const { return tracks_; }
  const std::string& path() const { return path_; }

 private:
  friend class VideoReader;
  struct Demuxer;
  VideoAsset();
  std::string path_;
  std::vector<VideoTrackInfo> tracks_;
  std::unique_ptr<Demuxer> demuxer_;
};

struct VideoReaderSettings {
  PixelFormat pixelFormat = PixelFormat::bgra;
  std::optional<MediaTimeRange> timeRange;
  // Decoder threads; 0 picks one per core.
  int decoderThreads = 0;
};

// One pass over one track. Not thread-safe; frames it hands out are independent of it.
class VideoReader {
 public:
  VideoReader(std::shared_ptr<VideoAsset> asset, const VideoTrackInfo& track, VideoReaderSettings settings);
  ~VideoReader();
  VideoReader(const VideoReader&) = delete;
  VideoReader& operator=(const VideoReader&) = delete;

  // Opens the decoder and positions at the start of the range. Throws MediaError. One reader per
  // asset reads at a time: they share the asset's demuxer.
  void startReading();

  // Advances to the next decoded frame in presentation order. False once the stream is finished;
  // a read or decode failure throws MediaError (never a silent early end).
  bool advance();
  // Presentation time of the current frame in seconds.
  double time() const;
  // Converts the current frame to the output pixel format. Only call after advance() returned true.
  PixelBuffer pixelBuffer();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace platform::media
