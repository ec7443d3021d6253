#pragma once
// A single-shot face detection network of the BlazeFace family (.tflite, input [1, S, S, 3] RGB in
// [-1, 1], outputs [1, N, 16] box regressions with six key points and [1, N, 1] scores over a grid
// of anchors), run on windows of a grey picture. The network is fully convolutional, so a window
// of any size that is a multiple of its largest stride runs in one pass with the anchor grid
// stretched to fit, sparing the overlap that fixed-size windows would need.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::ml::tflite {
class TfliteModel;
}

namespace platform::vision {

struct GrayImageView;

// A face in pixels of the picture searched, top-left origin, continuous coordinates.
struct FaceCandidate {
  double left = 0, top = 0, right = 0, bottom = 0;
  float score = 0;
  // The score of the same face when the network looks at it again centred and at the size it sees
  // best; 0 until checked.
  float verifiedScore = 0;
  double width() const { return right - left; }
  double height() const { return bottom - top; }
};

// Intersection over union of two boxes; 0 when either is empty.
double overlapRatio(const FaceCandidate& a, const FaceCandidate& b);

// Merges candidates that overlap by more than `iou`: each cluster, taken from the best score down,
// becomes the score-weighted mean of its boxes with the best score, which steadies the box of a
// face seen by several anchors or windows. Best first.
std::vector<FaceCandidate> mergeOverlapping(std::vector<FaceCandidate> candidates, double iou);

// Anchor centres of the network's grid, in input fractions, in the order of its outputs.
struct Anchor {
  float x = 0, y = 0;
};
// Anchors of a width x height input with feature maps of the given strides (layers of one stride
// share a map and add `perLayer` anchors per cell each), row by row, as input fractions.
std::vector<Anchor> anchorGrid(int width, int height, const std::vector<int>& strides, int perLayer);

class FaceDetectionNetwork {
 public:
  // Loads and checks the network; throws VisionError naming the file when it is not one of the two
  // known layouts (128 pixels and 896 anchors, 192 pixels and 2304 anchors).
  explicit FaceDetectionNetwork(const std::filesystem::path& file);
  ~FaceDetectionNetwork();
  FaceDetectionNetwork(const FaceDetectionNetwork&) = delete;
  FaceDetectionNetwork& operator=(const FaceDetectionNetwork&) = delete;

  // The side of the input the file declares, and the multiple every window side must be.
  int inputSize() const { return size_; }
  int alignment() const { return strides_.back(); }

  // Faces in the width x height window of `image` (already at the working resolution) whose
  // top-left corner is (x0, y0); parts outside the picture read as black. Candidates scoring at
  // least `minScore`, unmerged, in the picture's pixels. Thread-safe. Throws VisionError when
  // the side is not a multiple of alignment() or the network cannot run at that size.
  std::vector<FaceCandidate> detect(const GrayImageView& image, int64_t x0, int64_t y0, int64_t width, int64_t height,
                                    float minScore) const;

 private:
  struct Sized;
  const Sized& sized(int64_t width, int64_t height) const;
  // Buffers of one running detection; kept for the next, whatever its window size.
  struct Scratch;
  // Waits until `pixels` more window pixels fit the bound on those running at once.
  std::unique_ptr<Scratch> takeScratch(int64_t pixels) const;
  void giveBack(std::unique_ptr<Scratch> scratch, int64_t pixels) const;

  std::filesystem::path file_;
  std::vector<uint8_t> bytes_;
  int size_ = 0;
  std::vector<int> strides_;
  int perLayer_ = 1;
  size_t boxesOutput_ = 0;  // which output holds the regressions
  mutable std::mutex mutex_;
  mutable std::map<std::pair<int64_t, int64_t>, std::unique_ptr<Sized>> sized_;
  mutable std::mutex scratchMutex_;
  mutable std::vector<std::unique_ptr<Scratch>> idle_;
  mutable std::condition_variable scratchFreed_;
  mutable int64_t pixelsRunning_ = 0;
};

}  // namespace platform::vision
