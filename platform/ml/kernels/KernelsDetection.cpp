// non_maximum_suppression. Boxes are centre and size (x, y, width, height). Two layouts exist:
// boxes [n, B, 4] and scores [n, B, K] with a score threshold and a fourth output counting the
// boxes kept, or boxes [n, 4, B] and scores [n, K, B] without either. Boxes are taken in
// descending score; one is dropped when its IoU with a kept box exceeds the threshold. Unused
// rows are zero with index -1.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/ml/graph/Kernels.h"

namespace platform::ml {
namespace {

// Turns one batch entry at a time into padded rows of detections. Each box becomes corners for the
// overlap test, the candidates are sorted by score, and suppress walks them greedily, measuring
// every candidate with iou against those already kept. Selection runs either once on each box's
// best class score or once per class with the winners merged. The output rows are then filled from
// the original input values through the kept indices, so the corner form never leaves the kernel.
struct Box {
  float x0, y0, x1, y1;
};

// Width and height are clamped at zero, so disjoint boxes overlap by nothing instead of giving a
// positive product of two negatives. Corners (0,0,2,2) and (1,0,3,2) share 1 x 2 = 2 of a union 4
// + 4 - 2 = 6, giving 1/3. Two boxes without area give 0 rather than 0/0.
float iou(const Box& a, const Box& b) {
  float w = std::max(0.0f, std::min(a.x1, b.x1) - std::max(a.x0, b.x0));
  float h = std::max(0.0f, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
  float inter = w * h;
  float uni = (a.x1 - a.x0) * (a.y1 - a.y0) + (b.x1 - b.x0) * (b.y1 - b.y0) - inter;
  return uni > 0 ? inter / uni : 0.0f;
}

struct Pick {
  int64_t box;
  float score;
};

// Greedy selection over `order` (indices sorted by descending score).
void suppress(const std::vector<Box>& boxes, const std::vector<Pick>& order, float threshold, int64_t limit,
              std::vector<Pick>& kept) {
  for (const Pick& p : order) {
    // Tested before the candidate is looked at, so a limit of 0 keeps nothing.
    if (static_cast<int64_t>(kept.size()) >= limit) break;
    bool clash = false;
    // Only kept boxes can suppress: a box that was itself dropped has no say over later ones. The
    // comparison is strict, so an IoU equal to the threshold survives.
    for (const Pick& k : kept)
      if (iou(boxes[static_cast<size_t>(p.box)], boxes[static_cast<size_t>(k.box)]) > threshold) {
        clash = true;
        break;
      }
    if (!clash) kept.push_back(p);
  }
}

class NonMaximumSuppression final : public OpKernel {
 public:
  explicit NonMaximumSuppression(const KernelInfo& info)
      : boxes_(info.arg("boxes")),
        scores_(info.arg("scores")),
        iouThreshold_(info, "iou_threshold", 0.5),
        scoreThreshold_(info, "score_threshold", 0.0),
        maxBoxes_(info, "max_boxes"),
        perClassSuppression_(info, "per_class_suppression", false) {}
  void run(OpContext& c) const override;

 private:
  Arg boxes_;
  Arg scores_;
  Param<double> iouThreshold_;
  Param<double> scoreThreshold_;
  Param<int64_t> maxBoxes_;
  Param<bool> perClassSuppression_;
};

void NonMaximumSuppression::run(OpContext& c) const {
  const Tensor& boxesIn = c.in(boxes_);
  const Tensor& scoresIn = c.in(scores_);
  bool boxesLast = !c.has(scoreThreshold_);  // the later layout dropped the threshold
  if (boxesIn.rank() != 3 || scoresIn.rank() != 3) c.fail("boxes and scores must have rank 3");
  int64_t n = boxesIn.dim(0), B = boxesLast ? boxesIn.dim(2) : boxesIn.dim(1);
  int64_t K = boxesLast ? scoresIn.dim(1) : scoresIn.dim(2);
  if ((boxesLast ? boxesIn.dim(1) : boxesIn.dim(2)) != 4) c.fail("boxes must hold 4 coordinates");
  if (scoresIn.dim(0) != n || (boxesLast ? scoresIn.dim(2) : scoresIn.dim(1)) != B)
    c.fail("scores do not match the boxes");
  float iouThreshold = static_cast<float>(iouThreshold_(c));
  // Minus infinity lets every score but NaN through the >= tests below, so both layouts share one
  // selection path.
  float scoreThreshold = boxesLast ? -INFINITY : static_cast<float>(scoreThreshold_(c));
  int64_t maxBoxes = maxBoxes_(c);
  if (maxBoxes < 0) c.fail("max_boxes is negative");
  bool perClass = perClassSuppression_(c);
  size_t outs = c.outCount();
  if (outs < 3 || outs > 4) c.fail("non_maximum_suppression has 3 or 4 outputs");
  // The outputs are sized by max_boxes, not by how many boxes survive, so their shapes do not
  // depend on the scores.
  Tensor& yb = c.output(0, boxesLast ? Shape{n, 4, maxBoxes} : Shape{n, maxBoxes, 4});
  Tensor& ys = c.output(1, boxesLast ? Shape{n, K, maxBoxes} : Shape{n, maxBoxes, K});
  Tensor& yi = c.output(2, {n, maxBoxes});
  Tensor* yn = outs == 4 ? &c.output(3, {n}) : nullptr;
  // With B = 3, coordinate 1 of box 2 in the first batch entry is element 1 * 3 + 2 = 5 when boxes
  // come last, and 2 * 4 + 1 = 9 otherwise.
  auto coord = [&](int64_t b, int64_t j, int64_t q) {
    return boxesLast ? boxesIn.at((b * 4 + q) * B + j) : boxesIn.at((b * B + j) * 4 + q);
  };
  auto score = [&](int64_t b, int64_t j, int64_t k) {
    return static_cast<float>(boxesLast ? scoresIn.at((b * K + k) * B + j) : scoresIn.at((b * B + j) * K + k));
  };
  for (int64_t b = 0; b < n; ++b) {
    std::vector<Box> boxes(static_cast<size_t>(B));
    for (int64_t j = 0; j < B; ++j) {
      float x = static_cast<float>(coord(b, j, 0)), y = static_cast<float>(coord(b, j, 1));
      float w = static_cast<float>(coord(b, j, 2)), h = static_cast<float>(coord(b, j, 3));
      boxes[static_cast<size_t>(j)] = {x - w / 2, y - h / 2, x + w / 2, y + h / 2};
    }
    // Equal scores go to the lower box index, which makes the choice between ties deterministic.
    auto byScore = [](const Pick& a, const Pick& p) {
      return a.score > p.score || (a.score == p.score && a.box < p.box);
    };
    std::vector<Pick> kept;
    // Classes do not suppress each other here, so one box may be kept for several classes and fill
    // several rows.
    if (perClass) {
      for (int64_t k = 0; k < K; ++k) {
        std::vector<Pick> order;
        for (int64_t j = 0; j < B; ++j)
          if (score(b, j, k) >= scoreThreshold) order.push_back({j, score(b, j, k)});
        std::stable_sort(order.begin(), order.end(), byScore);
        std::vector<Pick> ofClass;
        suppress(boxes, order, iouThreshold, maxBoxes, ofClass);
        kept.insert(kept.end(), ofClass.begin(), ofClass.end());
      }
      std::stable_sort(kept.begin(), kept.end(), byScore);
      // The cut must follow the sort: the merged list is grouped by class until then, and cutting
      // it earlier would favour the low class numbers.
      if (static_cast<int64_t>(kept.size()) > maxBoxes) kept.resize(static_cast<size_t>(maxBoxes));
    } else {
      std::vector<Pick> order;
      for (int64_t j = 0; j < B; ++j) {
        // Each box competes once with its best class; std::max keeps best when a score is NaN.
        float best = -INFINITY;
        for (int64_t k = 0; k < K; ++k) best = std::max(best, score(b, j, k));
        if (best >= scoreThreshold) order.push_back({j, best});
      }
      std::stable_sort(order.begin(), order.end(), byScore);
      suppress(boxes, order, iouThreshold, maxBoxes, kept);
    }
    for (int64_t m = 0; m < maxBoxes; ++m) {
      bool used = m < static_cast<int64_t>(kept.size());
      int64_t j = used ? kept[static_cast<size_t>(m)].box : -1;
      // Coordinates are read again from the input, still as centre and size, and every class score
      // of the box is copied, not just the one that selected it.
      for (int64_t q = 0; q < 4; ++q)
        yb.set(boxesLast ? (b * 4 + q) * maxBoxes + m : (b * maxBoxes + m) * 4 + q, used ? coord(b, j, q) : 0.0);
      for (int64_t k = 0; k < K; ++k)
        ys.set(boxesLast ? (b * K + k) * maxBoxes + m : (b * maxBoxes + m) * K + k, used ? score(b, j, k) : 0.0);
      yi.set(b * maxBoxes + m, static_cast<double>(j));
    }
    if (yn) yn->set(b, static_cast<double>(kept.size()));
  }
}

}  // namespace

void registerDetectionKernels() { registerKernel<NonMaximumSuppression>("non_maximum_suppression"); }

}  // namespace platform::ml
