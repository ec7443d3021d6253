#include <algorithm>
#include <deque>
#include <future>
#include <mutex>

#include "av/Commands.h"
#include "av/records/Json.h"
#include "av/TextRecognition.h"
#include "av/VideoFrameSource.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/concurrency/ThreadPool.h"

namespace vantrel {

using platform::vision::NormalizedRect;
using platform::vision::RecognizedTextLine;
using platform::vision::TextRecognizer;

TextFrame textFrameFrom(double t, const std::vector<RecognizedTextLine>& lines) {
  TextFrame frame;
  frame.t = t;
  for (const auto& l : lines) {
    TextLine line;
    line.text = l.text;
    line.confidence = static_cast<double>(l.confidence);
    line.x = l.box.x;
    line.y = 1 - l.box.maxY();
    line.w = l.box.width;
    line.h = l.box.height;
    for (const auto& range : platform::vision::wordRanges(l.text)) {
      if (range.end <= range.begin) continue;
      std::optional<NormalizedRect> box = l.boundingBox(range.begin, range.end);
      if (!box) continue;
      TextWord word;
      word.w = l.text.substr(range.begin, range.end - range.begin);
      word.x = box->x;
      word.y = 1 - box->maxY();
      word.width = box->width;
      word.height = box->height;
      line.words.push_back(std::move(word));
    }
    frame.lines.push_back(std::move(line));
  }
  return frame;
}

namespace {

// Engines are costly to start, so each is made on first need and reused by later frames.
class RecognizerPool {
 public:
  std::unique_ptr<TextRecognizer> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        auto r = std::move(free_.back());
        free_.pop_back();
        return r;
      }
    }
    return std::make_unique<TextRecognizer>();
  }
  void give(std::unique_ptr<TextRecognizer> r) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(r));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<TextRecognizer>> free_;
};

}  // namespace

TextResult recognizeText(const std::string& video, double fps) {
  VideoFrameSource source(video, platform::media::PixelFormat::bgra);
  // The rate is part of the result; one that cannot be written fails now, not after every frame.
  encodeDouble(fps);
  TextResult result;
  result.width = source.width();
  result.height = source.height();
  result.fps = fps;

  // Frames carry no state from one to the next, so they are recognised on several cores while the
  // reader decodes ahead; results are collected in file order.
  RecognizerPool engines;
  engines.give(std::make_unique<TextRecognizer>());  // fails early when the engine cannot start
  auto& pool = platform::ThreadPool::shared();
  // Each engine holds its own copy of the language model, so a large machine gets at most 16.
  const size_t inFlightLimit = std::min<size_t>(std::max<size_t>(1, pool.size()) + 1, 16);
  std::deque<std::future<TextFrame>> pending;
  // Work still queued refers to this frame's locals; it must finish before they go away.
  struct Drain {
    std::deque<std::future<TextFrame>>& q;
    ~Drain() {
      for (auto& f : q) {
        if (f.valid()) f.wait();
      }
    }
  } drain{pending};

  auto collectOldest = [&] {
    result.frames.push_back(pending.front().get());
    pending.pop_front();
  };
  source.showProgress("Reading text");
  source.forEachSampledFrame(fps, [&](double t, platform::media::PixelBuffer&& frame) {
    platform::cancellation::throwIfCancelled();
    auto shared = std::make_shared<platform::media::PixelBuffer>(std::move(frame));
    auto job = [t, shared, &engines] {
      auto engine = engines.take();
      platform::vision::BgraImageView view{shared->plane(0), shared->width, shared->height, shared->stride[0]};
      std::vector<RecognizedTextLine> lines;
      try {
        lines = engine->recognize(view);
      } catch (...) {
        engines.give(std::move(engine));
        throw;
      }
      engines.give(std::move(engine));
      return textFrameFrom(t, lines);
    };
    if (pool.size() == 0) {
      result.frames.push_back(job());
      return;
    }
    pending.push_back(pool.submit(std::move(job)));
    while (pending.size() >= inFlightLimit) collectOldest();
  });
  while (!pending.empty()) collectOldest();
  return result;
}

}  // namespace vantrel
