// make-scale-models OUTDIR [options]: writes the recogniser and diarizer sets in hub layout with
// random weights at the real sizes (or narrow, with --small), ready to serve with local-hub.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "tests/generators/scale-models/ScaleModels.h"

namespace fs = std::filesystem;
using vantrel::scale::ScaleConfig;
using vantrel::scale::WeightForm;

namespace {

const char* const kUsage =
    "usage: make-scale-models OUTDIR [--small] [--encoder-weights affine|blockwise|float32]\n"
    "                         [--diarizer-weights float16|palettized|float32] [--blank-bias X]\n"
    "                         [--seed N] [--threads N] [--encoder-layers N]\n";

// Adds up the sizes of the regular files at any depth below the folder; directories themselves add
// nothing. A missing folder makes the iterator throw, which main's handler turns into exit status
// 1.
uint64_t folderBytes(const fs::path& p) {
  uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(p))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out;
  bool small = false;
  // These defaults go through the same name checks as values typed by the user, so each must stay
  // one of the names accepted below.
  std::string encoder = "affine", diarizer = "float16";
  const char* blankBias = nullptr;
  const char* seed = nullptr;
  const char* threads = nullptr;
  const char* encoderLayers = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Captures the loop index by reference, so taking a value also consumes it: for "--seed 5
    // out", i moves from 1 to 2 here and the loop goes on at 3. The next argument is taken even
    // when it starts with a dash, which lets --blank-bias accept a negative number.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "make-scale-models: %s needs a value\n%s", a.c_str(), kUsage);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--small")
      small = true;
    else if (a == "--encoder-weights")
      encoder = value();
    else if (a == "--diarizer-weights")
      diarizer = value();
    else if (a == "--blank-bias")
      blankBias = value();
    else if (a == "--seed")
      seed = value();
    else if (a == "--threads")
      threads = value();
    else if (a == "--encoder-layers")
      encoderLayers = value();
    else if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!a.empty() && a[0] != '-' && out.empty())
      out = a;
    else {
      // Unknown options, empty arguments and a second output folder all end here.
      std::fprintf(stderr, "make-scale-models: unexpected argument '%s'\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (out.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The preset comes first and the single options are laid over it, so --small may stand anywhere
  // on the command line without undoing another option.
  ScaleConfig c = small ? ScaleConfig::small() : ScaleConfig::full();
  if (encoder == "affine")
    c.encoderWeights = WeightForm::affineInt8;
  else if (encoder == "blockwise")
    c.encoderWeights = WeightForm::blockwiseInt8;
  else if (encoder == "float32")
    c.encoderWeights = WeightForm::float32;
  else {
    std::fprintf(stderr, "make-scale-models: unknown encoder weights '%s'\n", encoder.c_str());
    return 2;
  }
  if (diarizer == "float16")
    c.diarizerWeights = WeightForm::float16;
  else if (diarizer == "palettized")
    c.diarizerWeights = WeightForm::palettized4;
  else if (diarizer == "float32")
    c.diarizerWeights = WeightForm::float32;
  else {
    std::fprintf(stderr, "make-scale-models: unknown diarizer weights '%s'\n", diarizer.c_str());
    return 2;
  }
  // A null pointer means the option was not given, and the preset's value stays.
  if (blankBias) c.blankBias = std::strtof(blankBias, nullptr);
  if (seed) c.seed = std::strtoull(seed, nullptr, 10);
  if (encoderLayers) {
    c.encoder.layers = std::strtoll(encoderLayers, nullptr, 10);
    // Text with no leading number parses as 0 and a huge number saturates, so both fall outside
    // the range and are refused.
    if (c.encoder.layers < 1 || c.encoder.layers > 64) {
      std::fprintf(stderr, "make-scale-models: --encoder-layers wants 1 to 64, not '%s'\n", encoderLayers);
      return 2;
    }
  }
  if (threads) c.threads = static_cast<unsigned>(std::strtoul(threads, nullptr, 10));
  try {
    // The clock stops before the folders are measured, so the printed time covers the writing
    // alone.
    auto t0 = std::chrono::steady_clock::now();
    auto paths = vantrel::scale::writeScaleModelSets(out, c);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("recogniser %s (%.1f MB)\n", paths.asrRepository.c_str(), folderBytes(paths.asrRepository) / 1e6);
    std::printf("diarizer   %s (%.1f MB)\n", paths.diarizerBundle.c_str(), folderBytes(paths.diarizerBundle) / 1e6);
    std::printf("encoder: %lld layers of width %lld, %s; written in %.1f s\n", static_cast<long long>(c.encoder.layers),
                static_cast<long long>(c.encoder.width), vantrel::scale::weightFormName(c.encoderWeights), s);
  } catch (const std::exception& e) {
    // Failures while writing or measuring exit with 1, and mistakes on the command line with 2.
    std::fprintf(stderr, "make-scale-models: %s\n", e.what());
    return 1;
  }
  return 0;
}
