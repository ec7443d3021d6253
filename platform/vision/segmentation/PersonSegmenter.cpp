/*
 * Turns a BGRA video frame into a grey mask of where people are, using a .tflite network. Free
 * functions choose a model file by frame shape and search a list of folders for it; the
 * constructor loads the file and checks its tensor shapes. For each frame, segment() resamples the
 * pixels to the network's input size, runs the prediction and converts the resulting probabilities
 * to bytes. The resampling works one axis at a time from precomputed weight tables. Input and
 * output buffers are allocated once and reused for every frame.
 */
#include "platform/vision/segmentation/PersonSegmenter.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/concurrency/ThreadPool.h"
#include "platform/ml/tflite/TfliteModel.h"

namespace platform::vision {

namespace fs = std::filesystem;

namespace {

// Reads the link Linux keeps to the running program. On failure the path is empty, and the folder
// search leaves out the entries based on it.
fs::path executableFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Per output index along one axis: the source span it draws from and the weights of its taps.
struct AxisMap {
  std::vector<int64_t> first;  // first source index
  std::vector<int64_t> count;  // number of taps
  std::vector<float> weights;  // count per output, concatenated
  std::vector<size_t> start;   // offset into weights
};

// Builds the weights for one axis; each output's weights add up to 1 apart from rounding.
// Shrinking 5 pixels to 2 gives a scale of 2.5: output 0 takes pixels 0, 1, 2 with weights 0.4,
// 0.4, 0.2, and output 1 takes pixels 2, 3, 4 with 0.2, 0.4, 0.4.
AxisMap mapAxis(int64_t in, int64_t out) {
  AxisMap m;
  double scale = static_cast<double>(in) / static_cast<double>(out);
  for (int64_t o = 0; o < out; ++o) {
    m.start.push_back(m.weights.size());
    if (scale > 1) {
      // Box filter over [o * scale, (o + 1) * scale), partial pixels weighted by their cover.
      double a = static_cast<double>(o) * scale, b = a + scale;
      // Rounding can put b just above `in`; the min keeps the last output from drawing on a pixel
      // past the end.
      int64_t lo = static_cast<int64_t>(std::floor(a)), hi = std::min<int64_t>(static_cast<int64_t>(std::ceil(b)), in);
      m.first.push_back(lo);
      m.count.push_back(hi - lo);
      for (int64_t i = lo; i < hi; ++i) {
        double cover = std::min<double>(static_cast<double>(i + 1), b) - std::max<double>(static_cast<double>(i), a);
        m.weights.push_back(static_cast<float>(cover / scale));
      }
    } else {
      // The half-pixel shifts line up pixel centres, and the clamp repeats the edge pixel beyond
      // the outermost centres. Enlarging 2 pixels to 4 gives positions 0, 0.25, 0.75 and 1, so
      // output 1 mixes 0.75 of pixel 0 with 0.25 of pixel 1. At the last pixel there is no right
      // neighbour, so a single tap takes the full weight.
      double v = std::clamp((static_cast<double>(o) + 0.5) * scale - 0.5, 0.0, static_cast<double>(in - 1));
      int64_t lo = static_cast<int64_t>(std::floor(v));
      int64_t hi = std::min(lo + 1, in - 1);
      float f = static_cast<float>(v - static_cast<double>(lo));
      m.first.push_back(lo);
      m.count.push_back(hi - lo + 1);
      m.weights.push_back(1 - f);
      if (hi != lo)
        m.weights.push_back(f);
      else
        m.weights.back() = 1;
    }
  }
  return m;
}

}  // namespace

const char* segmentationModelFor(int64_t width, int64_t height) {
  // Cross-multiplied to compare with 4:3 exactly in integers: 1920 x 1080 gives 5760 > 4320 and is
  // landscape, while 640 x 480 gives 1920 on both sides and stays general.
  return width > 0 && height > 0 && width * 3 > height * 4 ? kLandscapeSegmentationModel : kGeneralSegmentationModel;
}

// Order is priority, as the search takes the first match. Folders are listed whether or not they
// exist.
std::vector<fs::path> segmentationModelFolders() {
  std::vector<fs::path> folders;
  if (const char* env = std::getenv("VANTREL_MODEL_DIR"); env && *env) folders.emplace_back(env);
  fs::path exe = executableFolder();
  if (!exe.empty()) {
    folders.push_back((exe / ".." / "share" / "vantrel-av" / "models").lexically_normal());
    folders.push_back(exe);
  }
#ifdef VANTREL_INSTALL_MODEL_DIR
  folders.emplace_back(VANTREL_INSTALL_MODEL_DIR);
#endif
  return folders;
}

fs::path findSegmentationModel(const std::string& file) {
  auto folders = segmentationModelFolders();
  std::string looked;
  for (const fs::path& f : folders) {
    std::error_code ec;
    fs::path candidate = f / file;
    // With the error code, a folder that is missing or cannot be read counts as a miss and the
    // search goes on.
    if (fs::is_regular_file(candidate, ec)) return candidate;
    looked += (looked.empty() ? "" : ", ") + f.string();
  }
  throw SegmentationError("person segmentation model " + file + " not found (looked in " + looked +
                          "); run scripts/setup or set VANTREL_MODEL_DIR");
}

PersonSegmenter::PersonSegmenter(const fs::path& modelFile) {
  try {
    model_ = ml::tflite::TfliteModel::loadFile(modelFile.string());
  } catch (const ml::tflite::TfliteError& e) {
    throw SegmentationError(std::string("could not load the person segmentation model: ") + e.what());
  }
  const auto& ins = model_->inputs();
  const auto& outs = model_->outputs();
  // The lengths are tested before the elements they protect, so a network with other tensor counts
  // or ranks is refused without indexing out of range.
  if (ins.size() != 1 || ins[0].shape.size() != 4 || ins[0].shape[0] != 1 || ins[0].shape[3] != 3 || outs.size() != 1 ||
      outs[0].shape.size() != 4 || outs[0].shape[0] != 1 || outs[0].shape[3] != 1)
    throw SegmentationError(modelFile.string() +
                            ": not a person segmentation network (expected input [1, H, W, 3] "
                            "and output [1, H, W, 1])");
  // The network's shapes put height before width.
  inH_ = ins[0].shape[1];
  inW_ = ins[0].shape[2];
  input_.resize(static_cast<size_t>(ins[0].count()));
  output_.resize(static_cast<size_t>(outs[0].count()));
}

PersonSegmenter::~PersonSegmenter() = default;

// Blends source rows first, at full source width, then columns. Each task writes only its own
// output rows and has its own colour planes, so the tasks need no locking.
void bgraToRgbInput(const uint8_t* bgra, int64_t width, int64_t height, int64_t bytesPerRow, int64_t w, int64_t h,
                    float* out) {
  AxisMap xs = mapAxis(width, w), ys = mapAxis(height, h);
  const size_t W = static_cast<size_t>(width);
  ThreadPool::shared().parallelFor(static_cast<size_t>(h), 8, [&](size_t y0, size_t y1) {
    // Channel planes, so the accumulation over source rows is a plain vector loop; each value
    // still sums its taps in the same order.
    std::vector<float> red(W), green(W), blue(W);
    for (size_t y = y0; y < y1; ++y) {
      std::fill(red.begin(), red.end(), 0.0f);
      std::fill(green.begin(), green.end(), 0.0f);
      std::fill(blue.begin(), blue.end(), 0.0f);
      const float* wy = ys.weights.data() + ys.start[y];
      for (int64_t k = 0; k < ys.count[y]; ++k) {
        // The row table picks the source rows for this output row; their weighted sum builds up in
        // the three planes.
        const uint8_t* src = bgra + (ys.first[y] + k) * bytesPerRow;
        const float weight = wy[k];
        float* r = red.data();
        float* g = green.data();
        float* b = blue.data();
        for (size_t x = 0; x < W; ++x) {
          // The bytes run blue, green, red, alpha. Alpha is ignored, and the output order becomes
          // red, green, blue.
          r[x] += weight * static_cast<float>(src[4 * x + 2]);
          g[x] += weight * static_cast<float>(src[4 * x + 1]);
          b[x] += weight * static_cast<float>(src[4 * x]);
        }
      }
      float* dst = out + static_cast<int64_t>(y) * w * 3;
      for (int64_t x = 0; x < w; ++x) {
        const float* wx = xs.weights.data() + xs.start[static_cast<size_t>(x)];
        const size_t first = static_cast<size_t>(xs.first[static_cast<size_t>(x)]);
        float r = 0, g = 0, b = 0;
        for (int64_t k = 0; k < xs.count[static_cast<size_t>(x)]; ++k) {
          r += wx[k] * red[first + static_cast<size_t>(k)];
          g += wx[k] * green[first + static_cast<size_t>(k)];
          b += wx[k] * blue[first + static_cast<size_t>(k)];
        }
        dst[3 * x] = r / 255.0f;
        dst[3 * x + 1] = g / 255.0f;
        dst[3 * x + 2] = b / 255.0f;
      }
    }
  });
}

// Calls on one object must not overlap, because they share input_ and output_; the model's own
// lock covers only the prediction.
image::GrayImage PersonSegmenter::segment(const uint8_t* bgra, int64_t width, int64_t height, int64_t bytesPerRow) {
  if (!bgra || width <= 0 || height <= 0 || bytesPerRow < 4 * width)
    throw SegmentationError("invalid frame for person segmentation");
  bgraToRgbInput(bgra, width, height, bytesPerRow, inW_, inH_, input_.data());
  try {
    // Each buffer is passed as a one-element list of spans, so the network's result is written
    // straight into output_.
    model_->predict({input_}, {output_});
  } catch (const ml::tflite::TfliteError& e) {
    throw SegmentationError(std::string("person segmentation failed: ") + e.what());
  }
  image::GrayImage mask(inW_, inH_);
  for (size_t i = 0; i < output_.size(); ++i) {
    float p = output_[i];
    // NaN (a damaged network) reads as background.
    mask.pixels[i] = p > 0 ? static_cast<uint8_t>(std::lround(std::min(p, 1.0f) * 255.0f)) : 0;
  }
  return mask;
}

}  // namespace platform::vision
