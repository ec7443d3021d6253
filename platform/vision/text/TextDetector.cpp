#include "platform/vision/text/TextDetector.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "platform/vision/faces/VisionTypes.h"

namespace platform::vision {

namespace {

// A pixel belongs to type when it differs from the mean of its neighbourhood by this much. Plain
// type over busy texture touches texture of its own polarity at the low margin; at the high one
// only the type and the brightest (or darkest) texture stand out, and the two come apart.
constexpr int kContrast = 22;
constexpr int kHighContrast = 64;
// Characters of a line differ in mean luma by at most this (type is drawn in one colour).
constexpr double kLumaSpread = 50;
// The recogniser reads best at about this character height.
constexpr double kCropCharacterHeight = 20;
constexpr int kCropBorder = 10;

enum : uint8_t { kNone = 0, kDark = 1, kLight = 2 };

struct Component {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // box, exclusive maximum
  int area = 0;
  uint8_t polarity = kNone;
  int64_t lumaSum = 0;
  int64_t contrastSum = 0;
  int boundary = 0;  // pixels with a 4-neighbour outside the part
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  double meanLuma() const { return static_cast<double>(lumaSum) / area; }
  // Twice the area over the boundary: the width of a stroke for thin shapes, half the side for solid
  // ones.
  double strokeWidth() const { return 2.0 * area / std::max(1, boundary); }
};

int findRoot(std::vector<int>& parent, int i) {
  while (parent[i] != i) {
    parent[i] = parent[parent[i]];
    i = parent[i];
  }
  return i;
}

void unite(std::vector<int>& parent, int a, int b) {
  a = findRoot(parent, a), b = findRoot(parent, b);
  if (a != b) parent[std::max(a, b)] = std::min(a, b);
}

// Luma, the local mean, and for each pixel whether it is darker or lighter than that mean by the
// contrast margin. The neighbourhood scales with the picture, so that strokes of large type stay
// well inside it.
struct Planes {
  int width = 0, height = 0;
  int margin = kContrast;
  std::vector<uint8_t> luma;
  std::vector<uint8_t> mean;
  std::vector<uint8_t> polarity;
  std::vector<int32_t> label;  // component index + 1, or 0
  std::vector<Component> components;
};

void classify(const GrayImageView& image, Planes& p) {
  const int W = image.width, H = image.height;
  p.width = W, p.height = H;
  p.luma.resize(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y) std::copy_n(image.data + static_cast<size_t>(y) * image.stride, W, &p.luma[size_t(y) * W]);
  std::vector<uint32_t> integral(static_cast<size_t>(W + 1) * (H + 1), 0);
  for (int y = 0; y < H; ++y) {
    uint32_t row = 0;
    for (int x = 0; x < W; ++x) {
      row += p.luma[size_t(y) * W + x];
      integral[size_t(y + 1) * (W + 1) + x + 1] = integral[size_t(y) * (W + 1) + x + 1] + row;
    }
  }
  const int r = std::clamp(std::min(W, H) / 16, 8, 64);
  p.mean.resize(p.luma.size());
  p.polarity.resize(p.luma.size());
  for (int y = 0; y < H; ++y) {
    const int ya = std::max(0, y - r), yb = std::min(H, y + r + 1);
    for (int x = 0; x < W; ++x) {
      const int xa = std::max(0, x - r), xb = std::min(W, x + r + 1);
      const uint32_t sum = integral[size_t(yb) * (W + 1) + xb] - integral[size_t(ya) * (W + 1) + xb] -
                           integral[size_t(yb) * (W + 1) + xa] + integral[size_t(ya) * (W + 1) + xa];
      const int count = (xb - xa) * (yb - ya);
      const int m = static_cast<int>((sum + count / 2) / count);
      const size_t i = size_t(y) * W + x;
      const int l = p.luma[i];
      p.mean[i] = static_cast<uint8_t>(m);
      p.polarity[i] = l < m - kContrast ? kDark : l > m + kContrast ? kLight : kNone;
    }
  }
}

void raiseMargin(Planes& p, int margin) {
  p.margin = margin;
  for (size_t i = 0; i < p.luma.size(); ++i) {
    const int l = p.luma[i], m = p.mean[i];
    p.polarity[i] = l < m - margin ? kDark : l > m + margin ? kLight : kNone;
  }
}

// 4-connected parts of one polarity each, with their boxes and luma statistics.
void label(Planes& p) {
  const int W = p.width, H = p.height;
  p.label.assign(p.luma.size(), 0);
  std::vector<int> parent{0};
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const size_t i = size_t(y) * W + x;
      const uint8_t c = p.polarity[i];
      if (c == kNone) continue;
      const int left = x > 0 && p.polarity[i - 1] == c ? p.label[i - 1] : 0;
      const int up = y > 0 && p.polarity[i - W] == c ? p.label[i - W] : 0;
      if (!left && !up) {
        p.label[i] = static_cast<int32_t>(parent.size());
        parent.push_back(static_cast<int>(parent.size()));
      } else if (left && up) {
        p.label[i] = std::min(left, up);
        if (left != up) unite(parent, left, up);
      } else {
        p.label[i] = left ? left : up;
      }
    }
  }
  std::vector<int32_t> compact(parent.size(), 0);
  p.components.clear();
  for (size_t l = 1; l < parent.size(); ++l) {
    const int root = findRoot(parent, static_cast<int>(l));
    if (compact[root] == 0) {
      p.components.emplace_back();
      compact[root] = static_cast<int32_t>(p.components.size());
    }
    compact[l] = compact[root];
  }
  for (auto& c : p.components) c.x0 = W, c.y0 = H;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const size_t i = size_t(y) * W + x;
      if (!p.label[i]) continue;
      const int32_t k = compact[p.label[i]];
      p.label[i] = k;
      Component& c = p.components[k - 1];
      c.x0 = std::min(c.x0, x), c.x1 = std::max(c.x1, x + 1);
      c.y0 = std::min(c.y0, y), c.y1 = std::max(c.y1, y + 1);
      c.area += 1;
      c.polarity = p.polarity[i];
      c.lumaSum += p.luma[i];
      c.contrastSum += std::abs(int(p.luma[i]) - int(p.mean[i]));
      const int32_t own = p.label[i];
      // Neighbours before this pixel already hold compact labels, those after still provisional
      // ones; both name this part exactly when they name its own root.
      auto outside = [&](size_t n, bool before) {
        const int32_t l = p.label[n];
        if (!l) return true;
        return before ? l != own : compact[l] != own;
      };
      if (x == 0 || y == 0 || x + 1 == W || y + 1 == H || outside(i - 1, true) || outside(i - W, true) ||
          outside(i + 1, false) || outside(i + W, false))
        c.boundary += 1;
    }
  }
}

bool characterLike(const Component& c, int pictureHeight, int margin) {
  const int w = c.width(), h = c.height();
  if (h < 6 || h > std::min(pictureHeight / 3, 240) || c.area < 10) return false;
  if (w > 12 * h || w * 14 < h) return false;
  const double fill = static_cast<double>(c.area) / (static_cast<double>(w) * h);
  const bool stem = w * 5 <= h * 2;  // l, I, 1 fill their box
  if (fill < 0.1 || (fill > 0.92 && !stem)) return false;
  // Type is drawn in strokes; blobs of texture are mostly solid.
  if (c.strokeWidth() > 0.3 * h + 1.5) return false;
  return static_cast<double>(c.contrastSum) / c.area >= margin + 8;
}

bool sameLine(const Component& a, const Component& b) {
  const int ha = a.height(), hb = b.height();
  const int lo = std::min(ha, hb), hi = std::max(ha, hb);
  if (hi > 2 * lo) return false;
  const int overlap = std::min(a.y1, b.y1) - std::max(a.y0, b.y0);
  if (overlap * 2 < lo) return false;
  // Neighbours share their baseline or their top (x-height letters beside descenders); a part that
  // touches the line below shares neither with that line.
  const double tolerance = 0.25 * lo + 1;
  if (std::abs(a.y1 - b.y1) > tolerance && std::abs(a.y0 - b.y0) > tolerance) return false;
  const int gap = std::max(a.x0, b.x0) - std::min(a.x1, b.x1);
  if (gap > hi) return false;
  return std::abs(a.meanLuma() - b.meanLuma()) <= kLumaSpread;
}

// Small type blurs into one part a word; large type keeps its letters apart.
bool mergedWord(const Component& c) {
  const double fill = static_cast<double>(c.area) / (static_cast<double>(c.width()) * c.height());
  return c.width() >= 3 * c.height() && c.height() <= 40 && fill >= 0.2 && fill <= 0.75;
}

struct Group {
  std::vector<int> members;  // component indices
  PixelBox box;
  uint8_t polarity = kNone;
  int characterHeight = 0;
  double meanLuma = 0;
};

Group groupOf(const Planes& p, std::vector<int> members) {
  Group g;
  g.members = std::move(members);
  int x0 = p.width, y0 = p.height, x1 = 0, y1 = 0;
  std::vector<int> heights;
  int64_t luma = 0, area = 0;
  for (int k : g.members) {
    const Component& c = p.components[k];
    x0 = std::min(x0, c.x0), y0 = std::min(y0, c.y0), x1 = std::max(x1, c.x1), y1 = std::max(y1, c.y1);
    heights.push_back(c.height());
    luma += c.lumaSum, area += c.area;
    g.polarity = c.polarity;
  }
  std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
  g.characterHeight = heights[heights.size() / 2];
  g.box = {x0, y0, x1 - x0, y1 - y0};
  g.meanLuma = static_cast<double>(luma) / static_cast<double>(area);
  return g;
}

// Most characters of a line stand on one baseline; a chain of texture rarely does.
bool onOneBaseline(const Planes& p, const Group& g) {
  if (g.members.size() == 1) return true;
  std::vector<int> bottoms;
  for (int k : g.members) bottoms.push_back(p.components[k].y1);
  std::nth_element(bottoms.begin(), bottoms.begin() + bottoms.size() / 2, bottoms.end());
  const int base = bottoms[bottoms.size() / 2];
  const double tolerance = 0.2 * g.characterHeight + 1;
  size_t on = 0;
  for (int b : bottoms) on += std::abs(b - base) <= tolerance;
  return on * 10 >= bottoms.size() * 6;
}

// The strokes of one typeface at one size are of one width.
bool evenStrokes(const Planes& p, const Group& g) {
  std::vector<double> widths;
  for (int k : g.members) widths.push_back(p.components[k].strokeWidth());
  std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
  const double median = widths[widths.size() / 2];
  size_t even = 0;
  for (double w : widths) even += w >= 0.6 * median - 0.5 && w <= 1.7 * median + 0.5;
  return even * 10 >= widths.size() * 7;
}

// Three characters at least (or a word whose letters touch), on one baseline, in even strokes.
bool lineLike(const Planes& p, const Group& g) {
  if (g.members.size() == 1) return mergedWord(p.components[g.members[0]]);
  if (g.members.size() == 2) return g.box.width >= 3 * g.box.height && onOneBaseline(p, g);
  return onOneBaseline(p, g) && evenStrokes(p, g);
}

// Lines set close together can chain into one group through a descender that touches the line
// below; a group much taller than its characters is cut where the centres of its characters leave
// a gap.
std::vector<Group> rowsOf(const Planes& p, Group g) {
  std::vector<Group> rows;
  if (g.members.size() < 6 || g.box.height * 10 < g.characterHeight * 19) {
    rows.push_back(std::move(g));
    return rows;
  }
  auto centre = [&](int k) { return p.components[k].y0 + p.components[k].y1; };  // twice the centre
  std::vector<int> members = g.members;
  std::sort(members.begin(), members.end(), [&](int a, int b) { return centre(a) < centre(b); });
  std::vector<int> row{members[0]};
  for (size_t i = 1; i <= members.size(); ++i) {
    if (i == members.size() || centre(members[i]) - centre(members[i - 1]) > g.characterHeight) {
      rows.push_back(groupOf(p, std::move(row)));
      row.clear();
    }
    if (i < members.size()) row.push_back(members[i]);
  }
  return rows;
}

std::vector<Group> findLines(const Planes& p) {
  std::vector<int> candidates;
  for (size_t k = 0; k < p.components.size(); ++k)
    if (characterLike(p.components[k], p.height, p.margin)) candidates.push_back(static_cast<int>(k));
  std::sort(candidates.begin(), candidates.end(),
            [&](int a, int b) { return p.components[a].x0 < p.components[b].x0; });
  std::vector<int> parent(candidates.size());
  std::iota(parent.begin(), parent.end(), 0);
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Component& a = p.components[candidates[i]];
    const int reach = a.x1 + 2 * a.height();
    for (size_t j = i + 1; j < candidates.size(); ++j) {
      const Component& b = p.components[candidates[j]];
      if (b.x0 > reach) break;
      if (a.polarity == b.polarity && sameLine(a, b)) unite(parent, static_cast<int>(i), static_cast<int>(j));
    }
  }
  std::vector<std::vector<int>> byRoot(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) byRoot[findRoot(parent, static_cast<int>(i))].push_back(candidates[i]);
  std::vector<Group> lines;
  for (auto& members : byRoot) {
    if (members.empty()) continue;
    Group g = groupOf(p, std::move(members));
    lines.push_back(std::move(g));
  }

  // Words of one line apart by more than a character's gap: same height, colour and row. Lone
  // characters take part, so that a short word joins its line.
  std::sort(lines.begin(), lines.end(), [](const Group& a, const Group& b) { return a.box.x < b.box.x; });
  parent.resize(lines.size());
  std::iota(parent.begin(), parent.end(), 0);
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t j = i + 1; j < lines.size(); ++j) {
      const Group& a = lines[i];
      const Group& b = lines[j];
      if (b.box.x > a.box.maxX() + 6 * a.characterHeight) break;
      const int hi = std::max(a.characterHeight, b.characterHeight);
      const int lo = std::min(a.characterHeight, b.characterHeight);
      const int gap = std::max(a.box.x, b.box.x) - std::min(a.box.maxX(), b.box.maxX());
      const bool lone = a.members.size() == 1 || b.members.size() == 1;
      if (gap > (lone ? 3 * hi / 2 : 3 * hi)) continue;
      if (a.polarity != b.polarity || hi * 2 > lo * 3) continue;
      const int overlap = std::min(a.box.maxY(), b.box.maxY()) - std::max(a.box.y, b.box.y);
      if (overlap * 10 < 6 * std::min(a.box.height, b.box.height)) continue;
      if (std::abs(a.meanLuma - b.meanLuma) > kLumaSpread) continue;
      unite(parent, static_cast<int>(i), static_cast<int>(j));
    }
  }
  std::vector<std::vector<int>> merged(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto& m = merged[findRoot(parent, static_cast<int>(i))];
    m.insert(m.end(), lines[i].members.begin(), lines[i].members.end());
  }
  std::vector<Group> out;
  for (auto& members : merged) {
    if (members.empty()) continue;
    for (Group& g : rowsOf(p, groupOf(p, std::move(members))))
      if (lineLike(p, g)) out.push_back(std::move(g));
  }
  return out;
}

// Type that touches darker (or lighter) texture is one part with it in the picture's own parts and
// so is missing from the line. Within the line's box the type's own level separates them: pixels
// much nearer the type's level than the local mean form parts of their own, and those that lie inside
// the box (texture runs through it) and are no taller than the line's characters join the mask.
void addCloserToType(const Planes& p, const Group& g, int x0, int y0, int rw, int rh, std::vector<uint8_t>& mask) {
  const int W = p.width;
  std::vector<int32_t> lab(static_cast<size_t>(rw) * rh, 0);
  std::vector<int> parent{0};
  for (int y = 0; y < rh; ++y) {
    for (int x = 0; x < rw; ++x) {
      const size_t i = size_t(y + y0) * W + (x + x0);
      const double span = g.meanLuma - p.mean[i];
      if (std::abs(span) < kContrast || (p.luma[i] - p.mean[i]) / span < 0.7) continue;
      const size_t j = size_t(y) * rw + x;
      const int left = x > 0 ? lab[j - 1] : 0, up = y > 0 ? lab[j - rw] : 0;
      if (!left && !up) {
        lab[j] = static_cast<int32_t>(parent.size());
        parent.push_back(static_cast<int>(parent.size()));
      } else {
        lab[j] = left && up ? std::min(left, up) : std::max(left, up);
        if (left && up && left != up) unite(parent, left, up);
      }
    }
  }
  struct Extent {
    int y0 = 1 << 30, y1 = -1;
    bool edge = false;
  };
  std::vector<Extent> extent(parent.size());
  for (int y = 0; y < rh; ++y) {
    for (int x = 0; x < rw; ++x) {
      int32_t& l = lab[size_t(y) * rw + x];
      if (!l) continue;
      l = findRoot(parent, l);
      Extent& e = extent[l];
      e.y0 = std::min(e.y0, y), e.y1 = std::max(e.y1, y + 1);
      e.edge |= x == 0 || y == 0 || x + 1 == rw || y + 1 == rh;
    }
  }
  // Specks of texture are left out too: marks that small are in the mask already when they are
  // the type's.
  const int tallest = g.characterHeight * 8 / 5 + 1, shortest = std::max(3, g.characterHeight / 2);
  for (size_t j = 0; j < lab.size(); ++j) {
    if (!lab[j]) continue;
    const Extent& e = extent[lab[j]];
    if (!e.edge && e.y1 - e.y0 <= tallest && e.y1 - e.y0 >= shortest) mask[j] = 1;
  }
}

// The line's box with room for its accents and punctuation, its type dark on white: each pixel of
// the line's colour that belongs to a part lying wholly inside the box keeps its contrast to the
// local mean, everything else is white. Background that merely passes through the box is dropped,
// so texture beside the type does not become letters.
TextLineCrop cropOf(const Planes& p, const Group& g, std::vector<int>& verdict) {
  const int W = p.width, H = p.height;
  const int padX = std::max(3, g.characterHeight * 3 / 4), padY = std::max(2, g.characterHeight * 2 / 5);
  const int x0 = std::max(0, g.box.x - padX), x1 = std::min(W, g.box.maxX() + padX);
  const int y0 = std::max(0, g.box.y - padY), y1 = std::min(H, g.box.maxY() + padY);
  const int rw = x1 - x0, rh = y1 - y0;
  // verdict: 0 not yet decided for this line, 1 kept, 2 dropped; reset below for what was touched.
  std::vector<int> touched;
  for (int k : g.members) verdict[k] = 1, touched.push_back(k);
  // Other parts stay when they could be marks of the line: smaller than its characters, of its
  // colour, within its row (accents a little above it).
  const int bandTop = g.box.y - g.characterHeight / 3, bandBottom = g.box.maxY() + 1;
  const int bandLeft = g.box.x - g.characterHeight * 3 / 4, bandRight = g.box.maxX() + g.characterHeight * 3 / 4;
  auto keep = [&](int32_t lab) {
    if (!lab) return false;
    int& v = verdict[lab - 1];
    if (!v) {
      const Component& c = p.components[lab - 1];
      const bool mark = c.y0 >= bandTop && c.y1 <= bandBottom && c.x0 >= bandLeft && c.x1 <= bandRight &&
                        c.height() * 3 <= g.characterHeight * 2 && c.width() <= g.characterHeight;
      v = mark && c.polarity == g.polarity && std::abs(c.meanLuma() - g.meanLuma) <= kLumaSpread ? 1 : 2;
      touched.push_back(lab - 1);
    }
    return v == 1;
  };
  const double textLevel = g.meanLuma;
  std::vector<float> ink(static_cast<size_t>(rw) * rh, 0.f);  // 1 = type, 0 = paper
  std::vector<uint8_t> mask(ink.size(), 0);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) mask[size_t(y - y0) * rw + (x - x0)] = keep(p.label[size_t(y) * W + x]);
  addCloserToType(p, g, x0, y0, rw, rh, mask);
  for (int y = 0; y < rh; ++y) {
    for (int x = 0; x < rw; ++x) {
      const size_t j = size_t(y) * rw + x;
      bool near = mask[j];
      if (!near) {
        near = (x > 0 && mask[j - 1]) || (x + 1 < rw && mask[j + 1]) || (y > 0 && mask[j - rw]) ||
               (y + 1 < rh && mask[j + rw]);
      }
      if (!near) continue;
      const size_t i = size_t(y + y0) * W + (x + x0);
      const double m = p.mean[i];
      const double span = textLevel - m;
      if (std::abs(span) < 1) continue;
      ink[j] = static_cast<float>(std::clamp(1.6 * (p.luma[i] - m) / span, 0.0, 1.0));
    }
  }
  for (int k : touched) verdict[k] = 0;

  TextLineCrop crop;
  crop.scale = std::clamp(kCropCharacterHeight / std::max(1, g.characterHeight), 0.5, 4.0);
  crop.width = static_cast<int>(std::lround(rw * crop.scale)) + 2 * kCropBorder;
  crop.height = static_cast<int>(std::lround(rh * crop.scale)) + 2 * kCropBorder;
  crop.originX = x0 - kCropBorder / crop.scale;
  crop.originY = y0 - kCropBorder / crop.scale;
  crop.pixels.assign(static_cast<size_t>(crop.width) * crop.height, 255);
  // Bilinear resampling; each crop pixel takes the ink at its centre.
  for (int cy = kCropBorder; cy < crop.height - kCropBorder; ++cy) {
    const double sy = std::clamp((cy - kCropBorder + 0.5) / crop.scale - 0.5, 0.0, rh - 1.0);
    const int ya = static_cast<int>(sy), yb = std::min(rh - 1, ya + 1);
    const double fy = sy - ya;
    for (int cx = kCropBorder; cx < crop.width - kCropBorder; ++cx) {
      const double sx = std::clamp((cx - kCropBorder + 0.5) / crop.scale - 0.5, 0.0, rw - 1.0);
      const int xa = static_cast<int>(sx), xb = std::min(rw - 1, xa + 1);
      const double fx = sx - xa;
      const double v = (1 - fy) * ((1 - fx) * ink[size_t(ya) * rw + xa] + fx * ink[size_t(ya) * rw + xb]) +
                       fy * ((1 - fx) * ink[size_t(yb) * rw + xa] + fx * ink[size_t(yb) * rw + xb]);
      crop.pixels[size_t(cy) * crop.width + cx] = static_cast<uint8_t>(std::lround(255 * (1 - v)));
    }
  }
  return crop;
}

}  // namespace

namespace {

bool sameBox(const PixelBox& a, const PixelBox& b) {
  const int w = std::min(a.maxX(), b.maxX()) - std::max(a.x, b.x);
  const int h = std::min(a.maxY(), b.maxY()) - std::max(a.y, b.y);
  if (w <= 0 || h <= 0) return false;
  const int64_t shared = int64_t(w) * h;
  const int64_t both = int64_t(a.width) * a.height + int64_t(b.width) * b.height - shared;
  return shared * 10 >= both * 8;
}

// The lines of the picture's parts at their current margin, with their crops. A line found as it
// was in an earlier pass (same polarity, same box, as many characters) would read the same, so it
// is left out.
void addLines(const Planes& p, int pass, std::vector<TextLineRegion>& out) {
  std::vector<int> verdict(p.components.size(), 0);
  const size_t earlier = out.size();
  for (const Group& g : findLines(p)) {
    const int count = static_cast<int>(g.members.size());
    bool seen = false;
    for (size_t k = 0; k < earlier && !seen; ++k) {
      const TextLineRegion& o = out[k];
      seen = o.lightOnDark == (g.polarity == kLight) && std::abs(o.characterCount - count) * 10 <= count &&
             sameBox(o.box, g.box);
    }
    if (seen) continue;
    TextLineRegion r;
    r.box = g.box;
    r.pass = pass;
    r.lightOnDark = g.polarity == kLight;
    r.characterCount = static_cast<int>(g.members.size());
    r.characterHeight = g.characterHeight;
    r.crop = cropOf(p, g, verdict);
    out.push_back(std::move(r));
  }
}

}  // namespace

std::vector<TextLineRegion> detectTextLines(const GrayImageView& image) {
  if (!image.data || image.width <= 0 || image.height <= 0 || image.stride < image.width)
    throw VisionError("invalid picture for text detection");
  Planes p;
  classify(image, p);
  label(p);
  std::vector<TextLineRegion> out;
  addLines(p, 0, out);
  raiseMargin(p, kHighContrast);
  label(p);
  addLines(p, 1, out);
  std::stable_sort(out.begin(), out.end(), [](const TextLineRegion& a, const TextLineRegion& b) {
    return a.box.y != b.box.y ? a.box.y < b.box.y : a.box.x < b.box.x;
  });
  return out;
}

}  // namespace platform::vision
