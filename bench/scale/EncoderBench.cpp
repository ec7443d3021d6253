// The full-size encoder on one 15 s window at several thread counts, against PyTorch CPU running
// the same graph with the same weights, and against OpenBLAS sgemm on 2048^3 at the same thread
// count; then the load time and memory of each given encoder bundle.
// Usage: scale_encoder_bench HUB [--threads 1,2,4,8] [--repeat N] [--units cpuOnly,all] [--python PATH]
//                            [--load HUB2...] [--no-torch] [--load-only]
//   --units: the compute units to time (cpuOnly runs float32 products, the others bfloat16 where the
//   processor has them); --python: the interpreter of the PyTorch anchor (default /usr/bin/python3,
//   or $VANTREL_TORCH_PYTHON).
//   HUB: a make-scale-models folder (its scale-manifest.json describes the encoder weights).
#include <cblas.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/scale/ScaleBench.h"
#include "engine/models/ModelNames.h"
#include "platform/ml/Model.h"
#include "platform/ml/Npy.h"
#include "tests/generators/scale-models/WeightFile.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::DataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::Model;
using platform::ml::MultiArray;

namespace {

// Times one encoder window for every requested pair of thread count and compute units, then loads
// encoder bundles in child processes to measure load time and memory. benchMain writes one mel
// input to a scratch file, so the runtime and the PyTorch script work on the same numbers. Within
// a thread count the first compute units' output becomes the reference for the others and for
// PyTorch, so their order matters. The operation count from windowFlops turns seconds into
// GFLOP/s, which is set against sgemmRate at the same thread count. The program starts itself with
// --load-one for the load table.
double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Multiply-adds x 2 of one window, from the encoder's sizes.
double windowFlops(const nlohmann::json& m) {
  // The sizes are read as doubles so that the products below cannot overflow an integer. A missing
  // key throws and ends the run through main's handler.
  const double D = m.at("width"), F = m.at("feedForward"), k = m.at("kernel"), L = m.at("layers");
  const double C = m.at("subsamplingChannels"), out = m.at("outputWidth");
  double t = m.at("melFrames"), f = 128, flops = 0;
  for (int stage = 0; stage < 3; ++stage) {
    // Each stage halves both axes, rounding up. With 1501 frames t goes 751, 376, 188, and f goes
    // from 128 to 64, 32, 16.
    t = std::floor((t - 1) / 2) + 1;
    f = std::floor((f - 1) / 2) + 1;
    // The first stage is a full 3x3 convolution from one channel to C. The later ones are a
    // depthwise 3x3 followed by a C by C pointwise product, all counted at the stage's output
    // size.
    flops += stage == 0 ? 2 * C * 9 * t * f : 2 * C * 9 * t * f + 2 * C * C * t * f;
  }
  const double T = t;
  // The C channels of f bins are flattened into one vector per frame and projected to the model
  // width.
  flops += 2 * T * C * f * D;
  // In order: two feed-forward modules of two D by F products each, four D by D attention
  // projections, the T by T scores and their weighted sum, a pointwise convolution to 2D, the
  // depthwise convolution of k taps, and the pointwise one back to D.
  const double block = 8 * T * D * F + 8 * T * D * D + 4 * T * T * D + 4 * T * D * D + 2 * T * D * k + 2 * T * D * D;
  flops += L * block;
  // The output projection counts only when the widths differ; with equal widths nothing is added.
  if (D != out) flops += 2 * T * D * out;
  return flops;
}

// Gives the GFLOP/s of the fastest of three timed products, as the ceiling that the encoder's rate
// is compared with.
double sgemmRate(int threads) {
  const int n = 2048;
  std::vector<float> a(static_cast<size_t>(n) * n), b(a.size()), c(a.size());
  for (size_t i = 0; i < a.size(); ++i) {
    a[i] = vantrel::scale::normalAt(1, i);
    b[i] = vantrel::scale::normalAt(2, i);
  }
  openblas_set_num_threads(threads);
  // Larger than any real timing, so the first timed call replaces it.
  double best = 1e9;
  for (int r = 0; r < 4; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
    if (r) best = std::min(best, since(t0));  // the first call warms up the threads
  }
  // The setting is global to the process, and the next thread count's encoder runs follow in this
  // same process.
  openblas_set_num_threads(1);  // what the runtime expects
  // Starting from 2.0 keeps the whole product in double; 2048^3 alone is about 8.6e9 and does not
  // fit an int. The product is 17.18 GFLOP, so a best time of 0.1 s gives about 172.
  return 2.0 * n * n * n / best / 1e9;
}

// Splits at commas, so "1,2,4,8" gives four entries. An empty string gives an empty list, a
// trailing comma adds no entry, and atoi turns a piece without a leading number into 0.
std::vector<int> parseList(const std::string& s) {
  std::vector<int> v;
  for (size_t at = 0; at < s.size();) {
    size_t comma = s.find(',', at);
    // Without a further comma the length is npos minus at, which substr cuts to the rest of the
    // string.
    v.push_back(std::atoi(s.substr(at, comma - at).c_str()));
    at = comma == std::string::npos ? s.size() : comma + 1;
  }
  return v;
}

// Fills one window of 128 bins by 1501 frames with scaled and shifted noise. The values depend on
// a fixed seed and the element's index, which keeps separate runs comparable.
MultiArray melWindow() {
  MultiArray mel({1, 128, 1501}, DataType::float32);
  auto* p = mel.dataAs<float>();
  for (int64_t i = 0; i < mel.count(); ++i) p[i] = 2.0f * vantrel::scale::normalAt(42, static_cast<uint64_t>(i)) - 3.0f;
  return mel;
}

}  // namespace

// Child mode: loads one bundle and prints seconds, anonymous, file-backed and peak resident memory.
int loadOne(const char* bundle) {
  const auto before = scalebench::memoryOf(0);
  auto t0 = std::chrono::steady_clock::now();
  auto model = Model::load(bundle);
  const double s = since(t0);
  const auto after = scalebench::memoryOf(0);
  // The model is still held here, so the differences include what it occupies. Anonymous and
  // file-backed memory are growth over the start, while the peak is the whole process's. The
  // widths match the parent's table, which prints this line as it stands.
  std::printf("%8.2f %9ld %9ld %9ld\n", s, after.anonMB - before.anonMB, after.fileMB - before.fileMB, after.peakMB);
  return 0;
}

namespace {
int benchMain(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures appear as they are measured
  // Must come before the option parsing, which would take --load-one for the hub folder.
  if (argc == 3 && std::string(argv[1]) == "--load-one") return loadOne(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: scale_encoder_bench HUB [--threads 1,2,4,8] [--repeat N] [--units cpuOnly,all] [--python PATH] "
                 "[--load HUB2...] [--no-torch] [--load-only]\n");
    return 2;
  }
  fs::path hub = argv[1];
  std::vector<int> threads = {1, 2, 4, 8};
  int repeat = 3;
  bool torch = true;
  std::vector<ComputeUnits> units = {ComputeUnits::cpuOnly, ComputeUnits::all};
  const char* torchPython = std::getenv("VANTREL_TORCH_PYTHON");
  std::string python = torchPython ? torchPython : "/usr/bin/python3";
  // The hub itself is the first row of the load table, and each --load adds one more folder.
  std::vector<fs::path> loadSets = {hub};
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // An option that needs a value matches only when one follows. As the last argument it falls
    // through to the "unexpected argument" error.
    if (a == "--threads" && i + 1 < argc)
      threads = parseList(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--load" && i + 1 < argc)
      loadSets.emplace_back(argv[++i]);
    else if (a == "--no-torch")
      torch = false;
    else if (a == "--units" && i + 1 < argc) {
      // Drops the default pair, so the units given replace it in the order they are named. The
      // first one named supplies the reference output.
      units.clear();
      std::string list = argv[++i];
      // The <= lets the loop look at the piece after a trailing comma too. Taking the smaller of
      // find's result and the size turns "not found" into the end of the list, so the step past it
      // ends the loop.
      for (size_t at = 0; at <= list.size();) {
        size_t comma = std::min(list.find(',', at), list.size());
        std::string name = list.substr(at, comma - at);
        bool known = false;
        for (ComputeUnits u : {ComputeUnits::cpuOnly, ComputeUnits::cpuAndGPU, ComputeUnits::all,
                               ComputeUnits::cpuAndNeuralEngine})
          if (name == platform::ml::computeUnitsName(u)) units.push_back(u), known = true;
        if (!known) {
          std::fprintf(stderr, "scale_encoder_bench: unknown compute units '%s'\n", name.c_str());
          return 2;
        }
        at = comma + 1;
      }
    } else if (a == "--python" && i + 1 < argc)
      python = argv[++i];
    else if (a == "--load-only")
      threads.clear();
    else {
      std::fprintf(stderr, "scale_encoder_bench: unexpected argument '%s'\n", a.c_str());
      return 2;
    }
  }
  const auto manifest = nlohmann::json::parse(scalebench::readFile(hub / "scale-manifest.json"));
  const fs::path bundle = scalebench::asrRepository(hub) / corva::ModelNames::ASR::encoderFile;
  const double flops = windowFlops(manifest);
  std::printf("encoder %s: %lld layers, width %lld, %s weights; %.1f GFLOP per 15 s window\n", bundle.c_str(),
              manifest.at("layers").get<long long>(), manifest.at("width").get<long long>(),
              manifest.at("weights").get<std::string>().c_str(), flops / 1e9);
  std::printf("load average at start: %s\n", scalebench::loadAverage().c_str());

  // Doubles as the switch for the comparison: PyTorch runs only while this stays empty, otherwise
  // it holds the reason that is printed.
  std::string torchWhy;
  if (!torch)
    torchWhy = "--no-torch";
  else if (std::system(("'" + python + "' -c 'import torch' >/dev/null 2>&1").c_str()) != 0)
    torchWhy = python + " cannot import torch (install Debian's python3-torch: bench/scale/setup, or --python)";
  if (!torchWhy.empty()) std::printf("PyTorch comparison skipped: %s\n", torchWhy.c_str());

  vantrel::testing::TempDir scratch("vantrel-scale-encoder");
  const MultiArray mel = melWindow();
  MultiArray melLength({1}, DataType::int32);
  // Has to equal the frame count of melWindow's last axis.
  melLength.setValue(0, 1501);
  const fs::path melFile = scratch / "mel.npy", refFile = scratch / "encoder.npy";
  platform::ml::writeNpy(melFile.string(), mel);
  if (!threads.empty()) {
    std::printf("\n%7s %-19s %11s %11s %9s %10s %10s %9s %11s\n", "threads", "compute units", "runtime s", "torch s",
                "speedup", "GFLOP/s", "sgemm", "of sgemm", "max |diff|");
  }
  // The PyTorch and BLAS versions are printed once, after the first run that succeeds, not for
  // every thread count.
  bool printedBlas = false;
  for (int n : threads) {
    // The first compute units' output is the reference of the others and of PyTorch.
    std::vector<double> best;
    // best and diffs get one entry per compute units, in the order of units, so the table loop
    // below can index all three together.
    std::vector<double> diffs;
    std::vector<float> reference;
    for (ComputeUnits u : units) {
      platform::ml::ModelConfiguration config;
      config.threadCount = n;
      config.computeUnits = u;
      // The thread count and compute units are given at load time, so every combination loads its
      // own model. The load is not part of the timing.
      auto model = Model::load(bundle.string(), config);
      DictionaryFeatureProvider in;
      in.set("mel", mel);
      in.set("mel_length", melLength);
      auto out = model->predict(in);  // warm-up: buffers sized
      std::vector<double> times;
      for (int r = 0; r < repeat; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        out = model->predict(in);
        times.push_back(since(t0));
      }
      best.push_back(*std::min_element(times.begin(), times.end()));
      // Refers into the result of the last timed run, so it is valid only while out is kept.
      const MultiArray& enc = *out.featureValue("encoder")->multiArrayValue();
      const float* e = enc.dataAs<float>();
      if (reference.empty()) {
        // Copied because out ends with this iteration, while the later compute units still need
        // the values. The file holds the same array for the PyTorch script and is rewritten for
        // each thread count.
        reference.assign(e, e + enc.count());
        platform::ml::writeNpy(refFile.string(), enc);
        diffs.push_back(0);
      } else {
        // The tiny start value keeps the division defined when the reference is all zeros. A worst
        // difference of 0.02 against a largest value of 4 gives 5.00e-03.
        double worst = 0, scale = 1e-30;
        for (size_t i = 0; i < reference.size(); ++i) {
          worst = std::max(worst, static_cast<double>(std::fabs(e[i] - reference[i])));
          scale = std::max(scale, static_cast<double>(std::fabs(reference[i])));
        }
        diffs.push_back(worst / scale);
      }
    }
    // Measured after the encoder runs, because it changes the OpenBLAS thread count and sets it to
    // 1 on return.
    const double sgemm = sgemmRate(n);
    // These values mean "no PyTorch result": a skipped or failed run shows 0.000 s, a speedup of
    // 0.00 and a difference of -1.
    double torchBest = 0, diff = -1;
    if (torchWhy.empty()) {
      const fs::path result = scratch / "torch.json";
      // The anchor gets OpenBLAS's best kernels: these machines force AVX2 ones for our process.
      std::string cmd = "env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE OMP_NUM_THREADS=" + std::to_string(n) +
                        " OPENBLAS_NUM_THREADS=" + std::to_string(n) + " MKL_NUM_THREADS=" + std::to_string(n) +
                        " '" + python + "' '" + VANTREL_SOURCE_DIR + "/bench/scale/encoder_torch.py' '" +
                        (hub / "scale-manifest.json").string() + "' '" + melFile.string() + "' '" +
                        refFile.string() + "' " + std::to_string(n) + " " + std::to_string(repeat) + " > '" +
                        result.string() + "'";
      if (std::system(cmd.c_str()) == 0) {
        auto j = nlohmann::json::parse(scalebench::readFile(result));
        torchBest = j.at("best");
        // Relative to the largest reference value, like the runtime's own differences, so the
        // column compares across rows.
        diff = j.at("maxAbsDiff").get<double>() / std::max(1e-30, j.at("maxAbsReference").get<double>());
        if (!printedBlas) {
          std::printf("  PyTorch %s, BLAS as threadpoolctl reports it: %s\n", j.value("torch", "?").c_str(),
                      j.value("blas", "threadpoolctl not available").c_str());
          printedBlas = true;
        }
      } else {
        std::printf("  (PyTorch run failed at %d threads)\n", n);
      }
    }
    for (size_t k = 0; k < units.size(); ++k) {
      // For 100 GFLOP in 0.5 s the rate is 200; against an sgemm rate of 400 that prints 0.50 in
      // the "of sgemm" column. A PyTorch time of 1 s would print a speedup of 2.00.
      const double rate = flops / best[k] / 1e9;
      std::printf("%7d %-19s %11.3f %11.3f %9.2f %10.1f %10.1f %9.2f %11.2e\n", n,
                  platform::ml::computeUnitsName(units[k]), best[k], torchBest,
                  torchBest > 0 ? torchBest / best[k] : 0.0, rate, sgemm, rate / sgemm, diffs[k]);
    }
    std::printf("%7d %-19s %11s %11.3f %9s %10s %10s %9s %11.2e\n", n, "PyTorch float32", "", torchBest, "", "", "",
                "", diff);
    std::fflush(stdout);
  }
  std::printf(
      "(best of %d windows each; speedup = PyTorch time / runtime time; max |diff| against the first compute\n"
      " units' output, relative to its largest value; load average at end: %s)\n",
      repeat, scalebench::loadAverage().c_str());

  // Each load in a fresh process, so memory freed by an earlier model cannot hide the next one's.
  std::printf("\n%-44s %8s %9s %9s %9s %9s\n", "encoder bundle (main function)", "load s", "anon MB", "file MB",
              "peak MB", "disk MB");
  for (const fs::path& set : loadSets) {
    const fs::path b = scalebench::asrRepository(set) / corva::ModelNames::ASR::encoderFile;
    // In units of a million bytes. file_size throws when the weight file is missing, which ends
    // the program through main's handler.
    const double disk = static_cast<double>(fs::file_size(b / "weights" / "weight.bin")) / 1e6;
    const std::string out = (scratch / "load.txt").string(), err = (scratch / "load-err.txt").string();
    scalebench::ChildRun run;
    for (int r = 0; r < 2; ++r)  // the first run warms the page cache
      run = scalebench::waitChildren({scalebench::startChild({argv[0], "--load-one", b.string()}, {}, out, err)}, {out},
                                     {err})[0];
    std::string name = set.filename().string();
    // The child's figures are already formatted, so its first line is inserted without the
    // newline.
    std::printf("%-44s %s %9.0f\n", name.c_str(),
                run.status == 0 ? run.out.substr(0, run.out.find('\n')).c_str() : "failed", disk);
  }
  return 0;
}
}  // namespace

// Turns an exception into a message and exit code 1; wrong arguments give 2. The --load-one child
// passes through here too, so a bundle that throws while loading reaches the parent as a failed
// status.
int main(int argc, char** argv) {
  try {
    return benchMain(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scale_encoder_bench: %s\n", e.what());
    return 1;
  }
}
