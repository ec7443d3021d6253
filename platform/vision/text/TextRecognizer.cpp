#include "platform/vision/text/TextRecognizer.h"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include <leptonica/allheaders.h>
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

std::vector<RecognizedTextLine> TextRecognizer::recognize(const BgraImageView& image) {
  if (!image.data || image.width <= 0 || image.height <= 0 || image.stride < image.width * 4)
    throw VisionError("invalid picture for text recognition");
  keepEngineSingleThreaded();
  const int W = image.width, H = image.height;
  // Grey by Rec. 601 luma, the weighting the engine applies to colour input itself.
  auto& grey = impl_->grey;
  grey.resize(static_cast<size_t>(W) * H);
  for (int y = 0; y < H; ++y) {
    const uint8_t* src = image.data + static_cast<size_t>(y) * image.stride;
    uint8_t* dst = grey.data() + static_cast<size_t>(y) * W;
    for (int x = 0; x < W; ++x) {
      const uint8_t* p = src + 4 * x;
      dst[x] = static_cast<uint8_t>((p[0] * 29u + p[1] * 150u + p[2] * 77u + 128u) >> 8);
    }
  }
  tesseract::TessBaseAPI& api = impl_->api;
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
