// Reads the frames of make_text_set.py with the text command's recogniser (the line detector in
// front of Tesseract) and with Tesseract's own page layout over the whole frame (the path the command
// took before the detector), in one run, and writes what each reported for score_text.py:
//   text_bench <folder made by make_text_set.py>
// writes <folder>/pred-detector.tsv and <folder>/pred-whole.tsv, rows
//   file<TAB>line<TAB>word<TAB>x,y,w,h   (pixels, top-left origin; a line without words has word "")
// and prints processor time per frame of each. Frames are spread over TEXT_BENCH_THREADS threads (6
// unless given), one engine per thread and system, each frame timed on its own thread's clock.
// TEXT_BENCH_ONLY=text keeps the sets whose names hold the text.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "av/TextRecognition.h"
#include "platform/vision/text/TextDetector.h"
#include "platform/vision/text/TextRecognizer.h"

namespace {

namespace fs = std::filesystem;
using platform::vision::BgraImageView;
using platform::vision::RecognizedTextLine;
using platform::vision::TextRecognizer;

struct Frame {
  std::string file, set;
};

// Reads a binary PPM and returns it as packed BGRA, four bytes per pixel and no row padding.
// Throws on a wrong header, an unaccepted size or missing pixels.
std::vector<uint8_t> readPpmAsBgra(const fs::path& p, int& width, int& height) {
  std::ifstream in(p, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> width >> height >> maxval;
  // Skips the single white-space byte after the header; the next byte is already the first red
  // value.
  in.get();
  if (magic != "P6" || maxval != 255 || width <= 0 || height <= 0 || width > 16384 || height > 16384)
    throw std::runtime_error("not a binary PPM picture: " + p.string());
  // With both sides at most 16384, the BGRA copy stays within 1 GiB and the row stride W * 4 fits
  // easily in an int.
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
  if (!in) throw std::runtime_error("truncated picture: " + p.string());
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  // Swaps red and blue and sets alpha to opaque, as the PPM holds red, green, blue and no alpha.
  for (size_t i = 0, n = static_cast<size_t>(width) * height; i < n; ++i) {
    bgra[4 * i] = rgb[3 * i + 2];
    bgra[4 * i + 1] = rgb[3 * i + 1];
    bgra[4 * i + 2] = rgb[3 * i];
    bgra[4 * i + 3] = 255;
  }
  return bgra;
}

// Counts only the calling thread, so the other workers do not inflate a frame's time.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Passes the lines through the command's own textFrameFrom, then turns fractions of the frame into
// pixels: x = 0.25 in a picture 1920 wide is written as 480.0.
std::string rows(const std::string& file, const std::vector<RecognizedTextLine>& lines, int W, int H) {
  vantrel::TextFrame frame = vantrel::textFrameFrom(0, lines);
  std::ostringstream out;
  char box[128];
  for (size_t i = 0; i < frame.lines.size(); ++i) {
    const auto& l = frame.lines[i];
    // A line without words still gets one row, with the word column empty, so its box is not lost.
    // The words of a line share its index i.
    if (l.words.empty()) {
      std::snprintf(box, sizeof box, "%.1f,%.1f,%.1f,%.1f", l.x * W, l.y * H, l.w * W, l.h * H);
      out << file << '\t' << i << "\t\t" << box << '\n';
    }
    for (const auto& w : l.words) {
      std::snprintf(box, sizeof box, "%.1f,%.1f,%.1f,%.1f", w.x * W, w.y * H, w.width * W, w.height * H);
      out << file << '\t' << i << '\t' << w.w << '\t' << box << '\n';
    }
  }
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: text_bench <folder made by make_text_set.py>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::ifstream tsv(folder / "text.tsv");
  if (!tsv) {
    std::fprintf(stderr, "text_bench: no text.tsv in %s\n", folder.c_str());
    return 1;
  }
  const char* only = std::getenv("TEXT_BENCH_ONLY");
  std::vector<Frame> frames;
  for (std::string line; std::getline(tsv, line);) {
    std::istringstream cells(line);
    Frame f;
    // A row without both a file and a set is skipped; further columns are not read here.
    if (!std::getline(cells, f.file, '\t') || !std::getline(cells, f.set, '\t')) continue;
    if (only && f.set.find(only) == std::string::npos) continue;
    frames.push_back(f);
  }
  const char* threadsEnv = std::getenv("TEXT_BENCH_THREADS");
  // A value that is not a number reads as 0 and is raised to one thread.
  const int threads = std::max(1, threadsEnv ? std::atoi(threadsEnv) : 6);

  // out and seconds are indexed by frame, not by the order in which frames finish.
  struct System {
    const char* name;
    bool detector;
    std::vector<std::string> out;
    std::vector<double> seconds;
  };
  System systems[] = {{"detector", true, {}, {}}, {"whole", false, {}, {}}};
  // Sized before the threads start. Each frame index is claimed by one worker, so the workers
  // write to different elements and need no lock, and nothing may grow these vectors meanwhile.
  for (auto& s : systems) s.out.resize(frames.size()), s.seconds.resize(frames.size());
  // The detector alone: its share of the time and how many regions it hands the recogniser.
  std::vector<double> detectSeconds(frames.size());
  std::vector<size_t> regionCount(frames.size());
  std::atomic<size_t> next{0};
  std::mutex failMutex;
  std::string failure;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // An exception leaving a thread's function would end the process, so it is caught here and
      // reported after the join.
      try {
        TextRecognizer detectorEngine, wholeEngine;
        // The atomic increment hands out each index once. Faster workers simply take more frames.
        for (size_t i; (i = next++) < frames.size();) {
          int W = 0, H = 0;
          std::vector<uint8_t> bgra = readPpmAsBgra(folder / frames[i].file, W, H);
          BgraImageView view{bgra.data(), W, H, W * 4};
          {
            std::vector<uint8_t> grey(static_cast<size_t>(W) * H);
            // The weights add up to 256, so the shift by 8 divides them out and the 128 rounds:
            // white gives (255 * 256 + 128) >> 8 = 255. The conversion is done before the clock
            // starts.
            for (size_t p = 0; p < grey.size(); ++p)
              grey[p] = static_cast<uint8_t>((bgra[4 * p] * 29u + bgra[4 * p + 1] * 150u + bgra[4 * p + 2] * 77u + 128u) >> 8);
            const double t0 = threadSeconds();
            regionCount[i] = platform::vision::detectTextLines({grey.data(), W, H, W}).size();
            detectSeconds[i] = threadSeconds() - t0;
          }
          // Alternate which system goes first, so neither gains from the other warming the caches.
          for (int k = 0; k < 2; ++k) {
            // Even frames run the detector system first, odd frames the whole-picture one.
            System& s = systems[(k + i) % 2];
            const double t0 = threadSeconds();
            auto lines = s.detector ? detectorEngine.recognize(view) : wholeEngine.recognizeWholePicture(view);
            s.seconds[i] = threadSeconds() - t0;
            s.out[i] = rows(frames[i].file, lines, W, H);
          }
        }
      } catch (const std::exception& e) {
        // Moving next to the end stops the other workers from taking new frames; they still finish
        // the one in hand. If several fail, the last message stays.
        std::lock_guard<std::mutex> lock(failMutex);
        failure = e.what();
        next = frames.size();
      }
    });
  }
  // After the join the results and failure can be read without the lock. A failure leaves before
  // any prediction file is written.
  for (auto& w : workers) w.join();
  if (!failure.empty()) {
    std::fprintf(stderr, "text_bench: %s\n", failure.c_str());
    return 1;
  }
  std::printf("%zu frames, %d threads; processor time per frame:\n", frames.size(), threads);
  std::map<std::string, std::vector<size_t>> bySet;
  // Groups by the part before the first hyphen: "page-small" and "page-large" fall under "page",
  // and a name without a hyphen stays whole.
  for (size_t i = 0; i < frames.size(); ++i) bySet[frames[i].set.substr(0, frames[i].set.find('-'))].push_back(i);
  for (auto& s : systems) {
    // Joined in frame order, so the row order does not depend on how the threads were scheduled.
    std::ofstream(folder / (std::string("pred-") + s.name + ".tsv")) << [&] {
      std::string all;
      for (const auto& o : s.out) all += o;
      return all;
    }();
    double total = 0;
    for (double v : s.seconds) total += v;
    std::printf("  %-9s all %7.1f ms", s.name, 1000 * total / std::max<size_t>(1, frames.size()));
    for (const auto& [set, idx] : bySet) {
      double sum = 0;
      for (size_t i : idx) sum += s.seconds[i];
      std::printf("  %s %7.1f ms", set.c_str(), 1000 * sum / static_cast<double>(idx.size()));
    }
    std::printf("\n");
  }
  {
    double sum = 0;
    size_t regions = 0;
    for (size_t i = 0; i < frames.size(); ++i) sum += detectSeconds[i], regions += regionCount[i];
    std::printf("  detection alone %.1f ms, %.1f regions per frame\n", 1000 * sum / std::max<size_t>(1, frames.size()),
                static_cast<double>(regions) / std::max<size_t>(1, frames.size()));
  }
  double a = 0, b = 0;
  // Both sums cover the same frames, so 3 s against 4 s prints as 0.75, meaning the detector path
  // took less processor time.
  for (size_t i = 0; i < frames.size(); ++i) a += systems[0].seconds[i], b += systems[1].seconds[i];
  std::printf("  detector / whole: %.2f\n", b > 0 ? a / b : 0.0);
  return 0;
}
