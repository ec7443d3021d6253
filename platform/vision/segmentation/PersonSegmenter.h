#pragma once
// Person segmentation of video frames with the packaged selfie-segmentation network.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/image/GrayImage.h"

namespace platform::ml::tflite {
class TfliteModel;
}

namespace platform::vision {

class SegmentationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The network files the package installs.
inline constexpr const char* kGeneralSegmentationModel = "selfie_segmentation.tflite";              // 256 x 256
inline constexpr const char* kLandscapeSegmentationModel = "selfie_segmentation_landscape.tflite";  // 144 x 256

// The network for frames of this size: the landscape one for frames wider than 4:3, whose shape it
// matches far better than the square input of the general one; the general one otherwise.
const char* segmentationModelFor(int64_t width, int64_t height);

// The folders searched for a model, in order: $VANTREL_MODEL_DIR (when set), the executable's
// ../share/vantrel-av/models, the executable's own folder, then the install prefix's data folder.
std::vector<std::filesystem::path> segmentationModelFolders();
// The first existing `file` in those folders; throws SegmentationError naming every place looked in.
std::filesystem::path findSegmentationModel(const std::string& file = kGeneralSegmentationModel);

class PersonSegmenter {
 public:
  // Loads the network (a TfliteError from the loader is reported as SegmentationError).
  explicit PersonSegmenter(const std::filesystem::path& modelFile);
  ~PersonSegmenter();
  PersonSegmenter(const PersonSegmenter&) = delete;
  PersonSegmenter& operator=(const PersonSegmenter&) = delete;

  int64_t inputWidth() const { return inW_; }
  int64_t inputHeight() const { return inH_; }

  // One BGRA frame (bytesPerRow >= 4 * width) to a mask at the network's resolution: 255 where
  // the network is sure of a person, 0 where it is sure of background.
  image::GrayImage segment(const uint8_t* bgra, int64_t width, int64_t height, int64_t bytesPerRow);

 private:
  std::unique_ptr<ml::tflite::TfliteModel> model_;
  int64_t inW_ = 0, inH_ = 0;
  std::vector<float> input_, output_;
};

// Resamples a BGRA frame to w x h RGB floats in [0, 1]: area averaging when shrinking an axis,
// bilinear (pixel centres aligned) when enlarging it.
void bgraToRgbInput(const uint8_t* bgra, int64_t width, int64_t height, int64_t bytesPerRow, int64_t w, int64_t h,
                    float* out);

}  // namespace platform::vision
