/*
 * Picks the instruction set for CPU code. Processor features are detected once and cached,
 * isaSupported() turns them into a yes or no per path, and activeIsa() combines that with a
 * process-wide override or, when none is set, a default chosen once.
 */
#include "platform/ml/cpu/Isa.h"

#include <atomic>
#include <cstdlib>
#include <string>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform::ml {

namespace {

#if defined(__x86_64__)
// The register state the operating system saves (XCR0): without it the instructions fault even
// where CPUID lists them.
uint64_t savedState() {
  uint32_t lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

CpuFeatures detect() {
  CpuFeatures f;
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return f;
  const bool osxsave = (c & bit_OSXSAVE) != 0;
  // xgetbv is itself an invalid instruction unless the system has enabled OSXSAVE, so the bit is
  // tested first; zero then switches off every vector feature below.
  const uint64_t xcr0 = osxsave ? savedState() : 0;
  const bool ymm = (xcr0 & 0x6) == 0x6;           // SSE and AVX state
  // For example, a mask of 0x7 allows AVX but not AVX-512, and 0xe7 allows both.
  const bool zmm = ymm && (xcr0 & 0xe0) == 0xe0;  // opmask and both halves of the upper registers
  f.avx = ymm && (c & bit_AVX) != 0;
  f.fma = f.avx && (c & bit_FMA) != 0;
  f.f16c = f.avx && (c & bit_F16C) != 0;
  unsigned maxLeaf = __get_cpuid_max(0, nullptr);
  if (maxLeaf < 7) return f;
  __cpuid_count(7, 0, a, b, c, d);
  // Kept aside because the next query overwrites a.
  const unsigned subleaves = a;
  f.avx2 = f.avx && (b & bit_AVX2) != 0;
  f.avx512f = zmm && (b & bit_AVX512F) != 0;
  f.avx512bw = f.avx512f && (b & bit_AVX512BW) != 0;
  f.avx512vnni = f.avx512f && (c & (1u << 11)) != 0;
  if (subleaves >= 1) {
    __cpuid_count(7, 1, a, b, c, d);
    f.avxVnni = f.avx2 && (a & (1u << 4)) != 0;
    f.avx512bf16 = f.avx512f && (a & (1u << 5)) != 0;
  }
  return f;
}
#else
CpuFeatures detect() { return {}; }
#endif

// The widest path the processor has, unless the environment names another.
Isa defaultIsa() {
  // The environment is read on first use only; later changes have no effect. A recognised but
  // unsupported name falls to portable, not to the next best path, while an unrecognised name
  // selects automatically.
  static const Isa isa = [] {
    const char* env = std::getenv("VANTREL_GEMM_KERNEL");
    std::string name = env ? env : "";
    if (name == "avx512" || name == "avx2" || name == "portable") {
      Isa forced = name == "avx512" ? Isa::avx512 : name == "avx2" ? Isa::avx2 : Isa::portable;
      return isaSupported(forced) ? forced : Isa::portable;
    }
    return isaSupported(Isa::avx512) ? Isa::avx512 : isaSupported(Isa::avx2) ? Isa::avx2 : Isa::portable;
  }();
  return isa;
}

// kIsaCount when nothing is set.
std::atomic<int> gSet{kIsaCount};

}  // namespace

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures features = detect();
  return features;
}

bool isaSupported(Isa isa) {
  const CpuFeatures& f = cpuFeatures();
  switch (isa) {
    case Isa::portable: return true;
    // All three are required, so a processor with AVX2 but no FMA gets the portable path.
    case Isa::avx2: return f.avx2 && f.fma && f.f16c;
    case Isa::avx512: return f.avx512f;
  }
  return false;
}

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::avx512: return "avx512";
    case Isa::avx2: return "avx2";
    case Isa::portable: break;
  }
  return "portable";
}

Isa activeIsa() {
  int set = gSet.load(std::memory_order_relaxed);
  if (set == kIsaCount) return defaultIsa();
  auto isa = static_cast<Isa>(set);
  // setIsa() stores its choice unchecked, so support is tested here on each call.
  return isaSupported(isa) ? isa : Isa::portable;
}

void setIsa(std::optional<Isa> isa) { gSet = isa ? static_cast<int>(*isa) : kIsaCount; }

}  // namespace platform::ml
