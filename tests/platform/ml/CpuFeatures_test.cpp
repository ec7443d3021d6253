// The runtime's own CPUID reading against the flags the kernel reports for the same processor
// (which also drops what the operating system does not save, as the detection must).
#include "platform/ml/cpu/Isa.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

#if defined(__x86_64__)
std::set<std::string> kernelFlags() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    std::set<std::string> flags;
    for (std::string w; words >> w;) flags.insert(w);
    return flags;
  }
  return {};
}
#endif

TEST(CpuFeatures, AgreeWithTheKernelsFlags) {
  const platform::ml::CpuFeatures& f = platform::ml::cpuFeatures();
#if defined(__x86_64__)
  std::set<std::string> flags = kernelFlags();
  if (flags.empty()) GTEST_SKIP() << "no flags line in /proc/cpuinfo";
  const std::pair<const char*, bool> cases[] = {
      {"avx", f.avx},
      {"avx2", f.avx2},
      {"fma", f.fma},
      {"f16c", f.f16c},
      {"avx512f", f.avx512f},
      {"avx512bw", f.avx512bw},
      {"avx512_vnni", f.avx512vnni},
      {"avx512_bf16", f.avx512bf16},
      {"avx_vnni", f.avxVnni},
  };
  for (const auto& [flag, detected] : cases) EXPECT_EQ(detected, flags.count(flag) == 1) << flag;
#else
  // Off x86-64 there is only the portable path, whatever the processor.
  EXPECT_FALSE(f.avx || f.avx2 || f.avx512f || f.avx512vnni || f.avx512bf16 || f.avxVnni);
  EXPECT_FALSE(platform::ml::isaSupported(platform::ml::Isa::avx2));
  EXPECT_EQ(platform::ml::activeIsa(), platform::ml::Isa::portable);
#endif
}

}  // namespace
