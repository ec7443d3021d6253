#include "platform/vision/text/TextRecognizer.h"

#include "platform/vision/text/TextDetector.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <leptonica/allheaders.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

namespace platform::vision {

std::optional<NormalizedRect> RecognizedTextLine::boundingBox(size_t begin, size_t end) const {
  bool any = false;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  for (const auto& c : characters) {
    if (c.end <= begin || c.begin >= end) continue;
    if (!any) {
      x0 = c.box.x, y0 = c.box.y, x1 = c.box.maxX(), y1 = c.box.maxY();
      any = true;
    } else {
      x0 = std::min(x0, c.box.x), y0 = std::min(y0, c.box.y);
      x1 = std::max(x1, c.box.maxX()), y1 = std::max(y1, c.box.maxY());
    }
  }
  if (!any) return std::nullopt;
  return NormalizedRect{x0, y0, x1 - x0, y1 - y0};
}

namespace {

struct TextDeleter {
  void operator()(char* p) const { delete[] p; }
};
using TessText = std::unique_ptr<char[], TextDeleter>;

// Tesseract's crack coordinates (top-left origin, right and bottom exclusive) to normalised
// lower-left-origin coordinates.
NormalizedRect normalise(int l, int t, int r, int b, int width, int height) {
  l = std::clamp(l, 0, width), r = std::clamp(r, 0, width);
  t = std::clamp(t, 0, height), b = std::clamp(b, 0, height);
  NormalizedRect n;
  n.x = static_cast<double>(l) / width;
  n.width = static_cast<double>(r - l) / width;
  n.y = 1.0 - static_cast<double>(b) / height;
  n.height = static_cast<double>(b - t) / height;
  return n;
}

// The engine may spread each recognition over OpenMP threads of its own. Callers run several
// engines side by side instead, and nested teams would oversubscribe the cores several times over,
// so OpenMP parallel regions are made single-threaded. The runtime is looked up rather than linked:
// it is present only when the engine was built with it.
void keepEngineSingleThreaded() {
  using SetLevels = void (*)(int);
  static const SetLevels set = reinterpret_cast<SetLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  // The setting belongs to the calling thread, so each thread that recognises makes it once.
  thread_local bool done = false;
  if (set && !done) set(0);
  done = true;
}

}  // namespace

struct TextRecognizer::Impl {
  tesseract::TessBaseAPI api;
  std::vector<uint8_t> grey;
};

// Leptonica, under the engine, reports on standard error by itself ("Error in boxClipToRectangle:
// ..." on some frames); what it has to say about a frame is no business of the tool's output.
void quietImageLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    setMsgSeverity(L_SEVERITY_NONE);
    leptSetStderrHandler([](const char*) {});
  });
}

TextRecognizer::TextRecognizer() : impl_(std::make_unique<Impl>()) {
  quietImageLibrary();
  keepEngineSingleThreaded();
  // The engine's diagnostics would otherwise land on standard error.
  impl_->api.SetVariable("debug_file", "/dev/null");
  // "eng" is the engine's own default language; naming it avoids a crash on a null language list.
  if (impl_->api.Init(nullptr, "eng") != 0) {
    throw VisionError(
        "could not start text recognition: Tesseract language data not found (install tesseract-ocr-eng or set "
        "TESSDATA_PREFIX)");
  }
  impl_->api.SetVariable("debug_file", "/dev/null");
  impl_->api.SetPageSegMode(tesseract::PSM_AUTO);
}

TextRecognizer::~TextRecognizer() {
  if (impl_) impl_->api.End();
}

namespace {

void checkView(const BgraImageView& image) {
  if (!image.data || image.width <= 0 || image.height <= 0 || image.stride < image.width * 4)
    throw VisionError("invalid picture for text recognition");
}

// Grey by Rec. 601 luma, the weighting the engine applies to colour input itself.
void toGrey(const BgraImageView& image, std::vector<uint8_t>& grey) {
  const int W = image.width, H = image.height;
  grey.resize(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y) {
    const uint8_t* src = image.data + static_cast<size_t>(y) * image.stride;
    uint8_t* dst = grey.data() + static_cast<size_t>(y) * W;
    for (int x = 0; x < W; ++x) {
      const uint8_t* p = src + 4 * x;
      dst[x] = static_cast<uint8_t>((p[0] * 29u + p[1] * 150u + p[2] * 77u + 128u) >> 8);
    }
  }
}

// Words the engine is less sure of than this are texture or stray marks far more often than type.
constexpr float kMinWordConfidence = 0.6f;
// A number standing alone reads with less confidence (0 or O, 1 or l), so in a line that reads
// clearly otherwise it may be less sure than that.
constexpr float kMinNumberConfidence = 0.4f;
constexpr float kClearLineConfidence = 0.85f;
constexpr size_t kShortLine = 4;  // letters and digits

bool allDigits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

size_t lettersAndDigits(const std::string& s) {
  size_t n = 0;
  const auto* b = reinterpret_cast<const uint8_t*>(s.data());
  for (int32_t i = 0, len = static_cast<int32_t>(s.size()); i < len;) {
    UChar32 c;
    U8_NEXT(b, i, len, c);
    n += c >= 0 && u_isalnum(c);
  }
  return n;
}

NormalizedRect unionOf(const NormalizedRect& a, const NormalizedRect& b) {
  const double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  return {x0, y0, std::max(a.maxX(), b.maxX()) - x0, std::max(a.maxY(), b.maxY()) - y0};
}

double area(const NormalizedRect& r) { return r.width * r.height; }

double overlapArea(const NormalizedRect& a, const NormalizedRect& b) {
  const double w = std::min(a.maxX(), b.maxX()) - std::max(a.x, b.x);
  const double h = std::min(a.maxY(), b.maxY()) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Whether the characters read span the region from end to end: a line read in part is read again.
bool covers(const RecognizedTextLine& l, const NormalizedRect& region) {
  if (l.characters.empty()) return false;
  double x0 = l.characters.front().box.x, x1 = l.characters.front().box.maxX();
  for (const auto& c : l.characters) x0 = std::min(x0, c.box.x), x1 = std::max(x1, c.box.maxX());
  const double slack = 0.1 * region.width;
  return x0 <= region.x + slack && x1 >= region.maxX() - slack;
}

// How much a reading is worth when two readings claim one place: its characters by confidence.
double weight(const RecognizedTextLine& l) { return l.confidence * static_cast<double>(l.characters.size()); }

}  // namespace

std::vector<RecognizedTextLine> TextRecognizer::recognize(const BgraImageView& image) {
  checkView(image);
  keepEngineSingleThreaded();
  const int W = image.width, H = image.height;
  toGrey(image, impl_->grey);
  std::vector<TextLineRegion> regions = detectTextLines(GrayImageView{impl_->grey.data(), W, H, W});

  tesseract::TessBaseAPI& api = impl_->api;
  api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
  // Crops are dark on white already; reading each unsure line again inverted would only double the
  // cost of texture.
  api.SetVariable("tessedit_do_invert", "0");
  std::vector<RecognizedTextLine> lines;
  std::vector<const TextLineRegion*> found;
  // The high-margin pass second: where the first already read a line clearly, it is not read again.
  std::vector<const TextLineRegion*> order;
  for (int pass : {0, 1})
    for (const auto& r : regions)
      if (r.pass == pass) order.push_back(&r);
  for (const TextLineRegion* at : order) {
    const TextLineRegion& region = *at;
    const NormalizedRect regionBox =
        normalise(region.box.x, region.box.y, region.box.maxX(), region.box.maxY(), W, H);
    bool readClearly = false;
    for (size_t k = 0; k < lines.size() && region.pass > 0 && !readClearly; ++k) {
      readClearly = found[k]->pass == 0 && found[k]->lightOnDark == region.lightOnDark &&
                    lines[k].confidence >= kClearLineConfidence &&
                    overlapArea(lines[k].box, regionBox) > 0.5 * std::min(area(lines[k].box), area(regionBox)) &&
                    covers(lines[k], regionBox);
    }
    if (readClearly) continue;
    const TextLineCrop& crop = region.crop;
    api.SetImage(crop.pixels.data(), crop.width, crop.height, 1, crop.width);
    if (api.Recognize(nullptr) != 0) {
      api.Clear();
      throw VisionError("text recognition failed");
    }
    // Crop pixels back to the picture's pixels, then to normalised coordinates.
    auto toPicture = [&](int l, int t, int r, int b) {
      auto px = [&](int cx) { return static_cast<int>(std::lround(crop.originX + cx / crop.scale)); };
      auto py = [&](int cy) { return static_cast<int>(std::lround(crop.originY + cy / crop.scale)); };
      return normalise(px(l), py(t), px(r), py(b), W, H);
    };
    RecognizedTextLine line;
    double confidenceSum = 0;
    size_t words = 0;
    struct Word {
      tesseract::ResultIterator at;
      std::string text;
      float confidence;
    };
    std::vector<Word> read;
    float clearest = 0;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it && !it->Empty(tesseract::RIL_WORD)) {
      do {
        if (it->Empty(tesseract::RIL_WORD)) continue;
        const float confidence = std::clamp(it->Confidence(tesseract::RIL_WORD) / 100.0f, 0.0f, 1.0f);
        TessText raw(it->GetUTF8Text(tesseract::RIL_WORD));
        if (!raw || !lettersAndDigits(raw.get())) continue;
        read.push_back({*it, raw.get(), confidence});
        clearest = std::max(clearest, confidence);
      } while (it->Next(tesseract::RIL_WORD));
    }
    for (Word& word : read) {
      const bool number = allDigits(word.text) && clearest >= kClearLineConfidence;
      if (word.confidence < (number ? kMinNumberConfidence : kMinWordConfidence)) continue;
      if (!line.text.empty()) line.text += ' ';
      // The word's characters, each at its place in the line's text.
      tesseract::ResultIterator& sym = word.at;
      do {
        TessText glyph(sym.GetUTF8Text(tesseract::RIL_SYMBOL));
        if (!glyph || !*glyph.get()) continue;
        const size_t begin = line.text.size();
        line.text += glyph.get();
        int l, t, r, b;
        if (sym.BoundingBox(tesseract::RIL_SYMBOL, &l, &t, &r, &b))
          line.characters.push_back({begin, line.text.size(), toPicture(l, t, r, b)});
      } while (!sym.IsAtFinalElement(tesseract::RIL_WORD, tesseract::RIL_SYMBOL) && sym.Next(tesseract::RIL_SYMBOL));
      confidenceSum += word.confidence;
      ++words;
    }
    read.clear();
    it.reset();
    api.Clear();
    // Texture reads as a word of two or three letters; a caption that short is rare, so it must read
    // clearly.
    const size_t letters = lettersAndDigits(line.text);
    if (!words || letters < 2) continue;
    line.confidence = static_cast<float>(confidenceSum / static_cast<double>(words));
    if (letters < kShortLine && line.confidence < kClearLineConfidence) continue;
    // The region, grown to hold every character read in it (marks beside it, rounding).
    line.box = regionBox;
    for (const auto& c : line.characters) line.box = unionOf(line.box, c.box);
    lines.push_back(std::move(line));
    found.push_back(&region);
  }

  // A line found in both passes or both polarities (outline, shadow) keeps its better reading.
  std::vector<bool> dropped(lines.size(), false);
  for (size_t i = 0; i < lines.size(); ++i) {
    for (size_t j = i + 1; j < lines.size() && !dropped[i]; ++j) {
      if (dropped[j] || (found[i]->lightOnDark == found[j]->lightOnDark && found[i]->pass == found[j]->pass)) continue;
      const double shared = overlapArea(lines[i].box, lines[j].box);
      if (shared <= 0.5 * std::min(area(lines[i].box), area(lines[j].box))) continue;
      if (weight(lines[j]) > weight(lines[i])) dropped[i] = true;
      else dropped[j] = true;
    }
  }
  std::vector<RecognizedTextLine> kept;
  for (size_t i = 0; i < lines.size(); ++i)
    if (!dropped[i]) kept.push_back(std::move(lines[i]));
  // Top to bottom, then left to right, by the lines' upper edges.
  std::stable_sort(kept.begin(), kept.end(), [](const RecognizedTextLine& a, const RecognizedTextLine& b) {
    return a.box.maxY() != b.box.maxY() ? a.box.maxY() > b.box.maxY() : a.box.x < b.box.x;
  });
  return kept;
}

std::vector<RecognizedTextLine> TextRecognizer::recognizeWholePicture(const BgraImageView& image) {
  checkView(image);
  keepEngineSingleThreaded();
  const int W = image.width, H = image.height;
  auto& grey = impl_->grey;
  toGrey(image, grey);
  tesseract::TessBaseAPI& api = impl_->api;
  api.SetPageSegMode(tesseract::PSM_AUTO);
  api.SetVariable("tessedit_do_invert", "1");
  api.SetImage(grey.data(), W, H, 1, W);
  if (api.Recognize(nullptr) != 0) {
    api.Clear();
    throw VisionError("text recognition failed");
  }
  std::vector<RecognizedTextLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
    do {
      TessText raw(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
      if (!raw) continue;
      RecognizedTextLine line;
      line.text = raw.get();
      while (!line.text.empty() && (line.text.back() == '\n' || line.text.back() == '\r' || line.text.back() == ' '))
        line.text.pop_back();
      if (line.text.empty()) continue;
      line.confidence = std::clamp(it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f, 0.0f, 1.0f);
      int l, t, r, b;
      if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &l, &t, &r, &b)) continue;
      line.box = normalise(l, t, r, b, W, H);

      // The characters of this line, matched in order to their place in the line's text.
      tesseract::ResultIterator sym(*it);
      size_t cursor = 0;
      do {
        if (sym.Empty(tesseract::RIL_SYMBOL)) continue;
        TessText s(sym.GetUTF8Text(tesseract::RIL_SYMBOL));
        if (!s || !*s.get()) continue;
        std::string glyph = s.get();
        size_t pos = line.text.find(glyph, cursor);
        if (pos == std::string::npos) continue;
        int sl, st, sr, sb;
        if (sym.BoundingBox(tesseract::RIL_SYMBOL, &sl, &st, &sr, &sb)) {
          line.characters.push_back({pos, pos + glyph.size(), normalise(sl, st, sr, sb, W, H)});
        }
        cursor = pos + glyph.size();
      } while (sym.Next(tesseract::RIL_SYMBOL) && !sym.IsAtBeginningOf(tesseract::RIL_TEXTLINE));
      lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
  }
  it.reset();
  api.Clear();
  return lines;
}

}  // namespace platform::vision
