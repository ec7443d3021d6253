#pragma once
// The instruction sets the runtime has paths for, what the processor offers, and which path is
// in use. One choice serves every room (products, weight decoders, vector maths), so a setting
// compares whole paths; each room keeps its own table of functions per path, indexed by it.
#include <cstdint>
#include <optional>

namespace platform::ml {

// Paths, narrowest first. avx2 means AVX2 + FMA + F16C. Only the portable path exists off x86-64.
enum class Isa : uint8_t { portable, avx2, avx512 };
constexpr int kIsaCount = 3;

// What the processor and the operating system (saved register state) support. All false off
// x86-64.
struct CpuFeatures {
  bool avx = false, avx2 = false, fma = false, f16c = false;
  bool avx512f = false, avx512bw = false, avx512vnni = false, avx512bf16 = false;
  bool avxVnni = false;  // the VEX-encoded dot products (AVX-VNNI)
};
const CpuFeatures& cpuFeatures();  // read once

bool isaSupported(Isa isa);
const char* isaName(Isa isa);  // "portable", "avx2", "avx512"

// The path in use: the one set here, else the widest the processor has unless
// VANTREL_GEMM_KERNEL=avx512|avx2|portable names another (read once, for comparing paths on one
// machine). Asking for a path the processor lacks gives the portable one.
Isa activeIsa();
// For tests and benchmarks; std::nullopt returns to the default choice.
void setIsa(std::optional<Isa> isa);

}  // namespace platform::ml
