#pragma once
// Small pictures of chosen frames of a video, for the report's previews.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/image/RgbImage.h"
#include "platform/media/video/VideoReader.h"

namespace vantrel {

class FrameGrabber {
 public:
  // Opens the upright first video track of `path`. Throws AVError or MediaError.
  FrameGrabber(const std::string& path, int64_t thumbnailWidth);

  // Natural size of the track.
  int64_t width() const { return width_; }
  int64_t height() const { return height_; }
  int64_t thumbnailWidth() const { return thumbWidth_; }
  int64_t thumbnailHeight() const { return thumbHeight_; }

  // The first frame presented at or after `t` (within a millisecond before it, so a time
  // written from a frame's own timestamp finds that frame). Throws when there is none.
  platform::image::RgbImage frameAt(double t);

  struct Numbered {
    int64_t ordinal;  // counted from 1 at `start`
    double t;
    platform::image::RgbImage picture;
  };
  // The frames with the given ordinals (ascending) among the frames from `start` on. Stops at the
  // end of the video; missing ordinals are left out.
  std::vector<Numbered> framesFrom(double start, const std::vector<int64_t>& ordinals);

 private:
  platform::image::RgbImage thumbnail(platform::media::PixelBuffer&& frame) const;

  std::shared_ptr<platform::media::VideoAsset> asset_;
  platform::media::VideoTrackInfo track_;
  int64_t width_ = 0, height_ = 0, thumbWidth_ = 0, thumbHeight_ = 0;
};

}  // namespace vantrel
