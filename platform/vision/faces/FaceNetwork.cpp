/*
 * Turns windows of a grey picture into scored face boxes. The constructor reads the model file
 * once, works out which of the two known layouts it has and stores the network at its declared
 * size. Each detection then fetches the network for its window's shape, borrows scratch buffers
 * under a shared pixel budget, runs the model and decodes its raw outputs against the anchors.
 * Networks and scratch buffers are shared between threads under separate mutexes, and neither
 * mutex is held during inference. Several anchors may report one face, and combining them is left
 * to the caller.
 */
#include "platform/vision/faces/FaceNetwork.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numeric>
#include <span>

#include "platform/ml/tflite/TfliteModel.h"
#include "platform/vision/faces/FaceDetector.h"

namespace platform::vision {

// Two 10 x 10 boxes shifted by 5 along one axis share 50 of 150, giving 1/3.
double overlapRatio(const FaceCandidate& a, const FaceCandidate& b) {
  double iw = std::min(a.right, b.right) - std::max(a.left, b.left);
  double ih = std::min(a.bottom, b.bottom) - std::max(a.top, b.top);
  // Written as negations so that a NaN extent also counts as no overlap.
  if (!(iw > 0) || !(ih > 0)) return 0;
  double inter = iw * ih;
  double uni = a.width() * a.height() + b.width() * b.height() - inter;
  return uni > 0 ? inter / uni : 0;
}

// Overlap is measured against the best box of the cluster, not the running mean, so a cluster
// cannot drift along a chain of boxes. With scores 0.9 and 0.6 and left edges 10 and 20, the
// merged left edge is (9 + 12) / 1.5 = 14.
std::vector<FaceCandidate> mergeOverlapping(std::vector<FaceCandidate> candidates, double iou) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const FaceCandidate& a, const FaceCandidate& b) { return a.score > b.score; });
  std::vector<FaceCandidate> merged;
  std::vector<bool> used(candidates.size(), false);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (used[i]) continue;
    const FaceCandidate& best = candidates[i];
    double sum = 0, l = 0, t = 0, r = 0, b = 0;
    for (size_t j = i; j < candidates.size(); ++j) {
      // The j == i case lets the best candidate into its own cluster even when its box is empty
      // and overlaps nothing, so sum includes its score.
      if (used[j] || (j != i && overlapRatio(best, candidates[j]) <= iou)) continue;
      used[j] = true;
      const FaceCandidate& c = candidates[j];
      sum += c.score;
      l += c.score * c.left;
      t += c.score * c.top;
      r += c.score * c.right;
      b += c.score * c.bottom;
    }
    FaceCandidate m = best;
    // Without a positive total weight the best box stands as it is, which avoids a division by
    // zero. The weighted result starts with verifiedScore at 0.
    if (sum > 0) m = {l / sum, t / sum, r / sum, b / sum, best.score};
    merged.push_back(m);
  }
  return merged;
}

// The order must match the network's output rows, because detect() pairs them by index. For 128 x
// 128 with strides {8, 16, 16, 16} and perLayer 2, stride 8 gives 16 x 16 x 2 = 512 and the three
// layers of stride 16 give 8 x 8 x 6 = 384, together 896.
std::vector<Anchor> anchorGrid(int width, int height, const std::vector<int>& strides, int perLayer) {
  std::vector<Anchor> anchors;
  for (size_t layer = 0; layer < strides.size();) {
    size_t last = layer;
    while (last + 1 < strides.size() && strides[last + 1] == strides[layer]) ++last;
    const int stride = strides[layer];
    // Rounds up, so a partial cell at the edge still gets its anchors.
    const int cols = (width + stride - 1) / stride, rows = (height + stride - 1) / stride;
    const int repeat = static_cast<int>(last - layer + 1) * perLayer;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x)
        for (int k = 0; k < repeat; ++k)
          anchors.push_back({(static_cast<float>(x) + 0.5f) / static_cast<float>(cols),
                             (static_cast<float>(y) + 0.5f) / static_cast<float>(rows)});
    layer = last + 1;
  }
  return anchors;
}

// The network loaded for one input size, with its anchors.
struct FaceDetectionNetwork::Sized {
  std::unique_ptr<ml::tflite::TfliteModel> model;
  std::vector<Anchor> anchors;
};

FaceDetectionNetwork::FaceDetectionNetwork(const std::filesystem::path& file) : file_(file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw VisionError("could not load the face detection model: " + file.string() + ": cannot open the file");
  // The bytes are kept for the object's lifetime, since sized() loads the model again from them
  // for each new window shape.
  bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::unique_ptr<ml::tflite::TfliteModel> model;
  try {
    model = ml::tflite::TfliteModel::loadBytes(bytes_, file.string());
  } catch (const ml::tflite::TfliteError& e) {
    throw VisionError(std::string("could not load the face detection model: ") + e.what());
  }
  const auto& ins = model->inputs();
  const auto& outs = model->outputs();
  // The size checks come first, so that no shape is indexed beyond its length.
  bool ok = ins.size() == 1 && ins[0].shape.size() == 4 && ins[0].shape[0] == 1 && ins[0].shape[1] == ins[0].shape[2] &&
            ins[0].shape[3] == 3 && outs.size() == 2;
  if (ok) {
    size_ = static_cast<int>(ins[0].shape[1]);
    // Only a guess at this point: when output 0 does not look like the regressions, output 1 is
    // taken, and the check below rejects the file if that is wrong too.
    boxesOutput_ = outs[0].shape.size() == 3 && outs[0].shape.back() == 16 ? 0 : 1;
    const auto& boxes = outs[boxesOutput_].shape;
    const auto& scores = outs[1 - boxesOutput_].shape;
    ok = boxes.size() == 3 && boxes[0] == 1 && boxes[2] == 16 && scores.size() == 3 && scores[0] == 1 &&
         scores[1] == boxes[1] && scores[2] == 1;
    if (ok && size_ == 128 && boxes[1] == 896) {
      strides_ = {8, 16, 16, 16};
      perLayer_ = 2;
    } else if (ok && size_ == 192 && boxes[1] == 2304) {
      // 192 / 4 = 48 cells a side with one anchor each gives the 2304.
      strides_ = {4};
      perLayer_ = 1;
    } else {
      ok = false;
    }
  }
  if (!ok)
    throw VisionError(file.string() +
                      ": not a face detection network (expected input [1, 128, 128, 3] with 896 anchors or "
                      "[1, 192, 192, 3] with 2304)");
  auto declared = std::make_unique<Sized>();
  declared->model = std::move(model);
  declared->anchors = anchorGrid(size_, size_, strides_, perLayer_);
  // Seeds the cache, so windows of the declared size need no second load.
  sized_[{size_, size_}] = std::move(declared);
}

struct FaceDetectionNetwork::Scratch {
  ml::tflite::TfliteModel::Workspace workspace;
  std::vector<float> input, boxes, scores;
};

FaceDetectionNetwork::~FaceDetectionNetwork() = default;

namespace {

// Window pixels that may run at once, whatever the number of threads: a pass holds about 200
// bytes of activations and scratch per window pixel, so this keeps them near 256 MB, about seven
// of the largest windows. More threads than that mostly wait on memory bandwidth anyway.
constexpr int64_t kPixelsRunning = int64_t{256} * 1048576 / 200;

}  // namespace

// The bound comes to 1342177 pixels. Two 1024 x 1024 windows (1048576 each) exceed it together, so
// the second waits until the first is given back.
std::unique_ptr<FaceDetectionNetwork::Scratch> FaceDetectionNetwork::takeScratch(int64_t pixels) const {
  {
    std::unique_lock lock(scratchMutex_);
    // A window over the bound still runs, alone.
    scratchFreed_.wait(lock, [&] { return pixelsRunning_ == 0 || pixelsRunning_ + pixels <= kPixelsRunning; });
    pixelsRunning_ += pixels;
    if (!idle_.empty()) {
      auto s = std::move(idle_.back());
      idle_.pop_back();
      return s;
    }
  }
  // Reached when no idle scratch was available; the allocation happens outside the lock.
  return std::make_unique<Scratch>();
}

// The pixel count must be the one passed to takeScratch(), or the running total drifts.
void FaceDetectionNetwork::giveBack(std::unique_ptr<Scratch> scratch, int64_t pixels) const {
  {
    std::lock_guard lock(scratchMutex_);
    idle_.push_back(std::move(scratch));
    pixelsRunning_ -= pixels;
  }
  // Waiters may need different amounts, so all are woken and each tests its own window against the
  // bound.
  scratchFreed_.notify_all();
}

// The lock is held through loading, so callers asking for the same new shape load it once, while
// others wait. The returned reference outlives the lock because filled entries are neither
// replaced nor erased, and map growth does not move them.
const FaceDetectionNetwork::Sized& FaceDetectionNetwork::sized(int64_t width, int64_t height) const {
  std::lock_guard lock(mutex_);
  auto& slot = sized_[{width, height}];
  if (!slot) {
    auto s = std::make_unique<Sized>();
    try {
      // The shape puts height before width, the reverse of the cache key.
      s->model = ml::tflite::TfliteModel::loadBytes(bytes_, file_.string(), {1, height, width, 3});
    } catch (const ml::tflite::TfliteError& e) {
      // Removes the empty slot that the lookup created; a later call with this shape tries again.
      sized_.erase({width, height});
      throw VisionError("the face detection model cannot run on " + std::to_string(width) + "x" +
                        std::to_string(height) + " windows: " + e.what());
    }
    s->anchors = anchorGrid(static_cast<int>(width), static_cast<int>(height), strides_, perLayer_);
    const auto& outs = s->model->outputs();
    // A different anchor count would pair regressions with the wrong centres.
    if (outs.size() != 2 || outs[boxesOutput_].shape.size() != 3 ||
        outs[boxesOutput_].shape[1] != static_cast<int64_t>(s->anchors.size())) {
      sized_.erase({width, height});
      throw VisionError("the face detection model does not keep its anchor grid on " + std::to_string(width) + "x" +
                        std::to_string(height) + " windows");
    }
    slot = std::move(s);
  }
  return *slot;
}

std::vector<FaceCandidate> FaceDetectionNetwork::detect(const GrayImageView& image, int64_t x0, int64_t y0,
                                                        int64_t width, int64_t height, float minScore) const {
  const int64_t a = alignment();
  if (width <= 0 || height <= 0 || width % a != 0 || height % a != 0 || width > 8192 || height > 8192)
    throw VisionError("invalid window for face detection");
  // Fetched before the scratch is taken, so a failed or slow load holds none of the pixel budget.
  const Sized& net = sized(width, height);
  // Each concurrent caller takes a scratch of its own, so there are never more than the callers at
  // once, and each grows only to the largest window it has run.
  struct Held {
    const FaceDetectionNetwork& owner;
    int64_t pixels;
    std::unique_ptr<Scratch> s;
    // Returns the buffers and the pixel budget on every way out, including the exception thrown
    // when inference fails.
    ~Held() { owner.giveBack(std::move(s), pixels); }
  } held{*this, width * height, takeScratch(width * height)};
  Scratch& scratch = *held.s;
  std::vector<float>& input = scratch.input;
  // The buffer may hold an earlier window, so all of it is reset to -1, the value of black; pixels
  // outside the picture are simply not written below.
  input.assign(static_cast<size_t>(width * height * 3), -1.0f);
  for (int64_t y = 0; y < height; ++y) {
    int64_t sy = y0 + y;
    if (sy < 0 || sy >= image.height) continue;
    const uint8_t* row = image.data + sy * image.stride;
    float* dst = input.data() + y * width * 3;
    // With x0 = -5 the first five columns stay black and x starts at 5, which reads picture column
    // 0.
    for (int64_t x = std::max<int64_t>(0, -x0); x < width && x0 + x < image.width; ++x) {
      // Maps 0 to -1 and 255 to 1, repeated over the three channels.
      float v = static_cast<float>(row[x0 + x]) * (2.0f / 255.0f) - 1.0f;
      dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = v;
    }
  }
  const size_t n = net.anchors.size();
  std::vector<float>& boxes = scratch.boxes;
  std::vector<float>& scores = scratch.scores;
  boxes.resize(n * 16);
  scores.resize(n);
  std::vector<std::span<float>> outs(2);
  // The spans are taken after the resizes, which could otherwise move the storage under them.
  outs[boxesOutput_] = boxes;
  outs[1 - boxesOutput_] = scores;
  try {
    net.model->predict({input}, outs, scratch.workspace);
  } catch (const ml::tflite::TfliteError& e) {
    throw VisionError(std::string("face detection failed: ") + e.what());
  }
  // sigmoid(s) >= minScore, tested on the logit so no exponent is taken for the many misses.
  const float m = std::clamp(minScore, 1e-6f, 1 - 1e-6f);
  const float logit = std::log(m / (1 - m));
  std::vector<FaceCandidate> found;
  for (size_t i = 0; i < n; ++i) {
    float s = scores[i];
    if (!(s >= logit)) continue;  // NaN included
    const float* r = boxes.data() + i * 16;
    // Regressions are in input pixels, offsets from the anchor's centre.
    double cx = net.anchors[i].x * width + r[0], cy = net.anchors[i].y * height + r[1];
    double w = r[2], h = r[3];
    // Drops empty, NaN and infinite boxes, so later geometry works on finite positive sizes.
    if (!(w > 0) || !(h > 0) || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(w) || !std::isfinite(h))
      continue;
    FaceCandidate c;
    c.left = x0 + cx - w / 2;
    c.right = x0 + cx + w / 2;
    c.top = y0 + cy - h / 2;
    c.bottom = y0 + cy + h / 2;
    c.score = 1 / (1 + std::exp(-std::min(s, 100.0f)));
    found.push_back(c);
  }
  return found;
}

}  // namespace platform::vision
