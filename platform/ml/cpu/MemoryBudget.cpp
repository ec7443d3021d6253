/*
 * Keeps one process-wide count of tensor bytes and tests each request against a budget. The budget
 * is the override when one is set, else the environment setting, else a default worked out from
 * the machine and its limits. The setting is read once and kept, while the override can change at
 * any time. Callers pair each successful acquire with a release of the same size, since the count
 * is a plain sum with no record of who holds what.
 */
#include "platform/ml/cpu/MemoryBudget.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>

namespace platform::ml {
namespace {

constexpr const char* kSetting = "VANTREL_MEMORY_BUDGET";

// Relaxed ordering is enough: the atomics carry only their own numbers and publish no other data.
std::atomic<int64_t> gInUse{0};
// Zero means no override, which is why the setter clamps negative values to it.
std::atomic<int64_t> gOverride{0};

std::optional<int64_t> parseSize(const std::string& text) {
  if (text.empty() || text.size() > 24) return std::nullopt;
  int64_t value = 0;
  size_t k = 0;
  for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
    // Tested before multiplying, so value * 10 + 9 still fits and the signed arithmetic cannot
    // overflow.
    if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + (text[k] - '0');
  }
  // A unit with no digits before it, such as "G", is refused.
  if (k == 0) return std::nullopt;
  int shift = 0;
  if (k < text.size()) {
    switch (text[k]) {
      case 'k':
      case 'K': shift = 10; break;
      case 'm':
      case 'M': shift = 20; break;
      case 'g':
      case 'G': shift = 30; break;
      case 't':
      case 'T': shift = 40; break;
      default: return std::nullopt;
    }
    ++k;
    // The B only follows a unit: "512MB" parses, while "512B" was already refused by the switch.
    if (k < text.size() && (text[k] == 'b' || text[k] == 'B')) ++k;
    if (k != text.size()) return std::nullopt;
  }
  // Comparing with the maximum shifted down finds overflow before the shift. "2G" is 2 with shift
  // 30, giving 2147483648.
  if (value > (std::numeric_limits<int64_t>::max() >> shift)) return std::nullopt;
  value <<= shift;
  if (value <= 0) return std::nullopt;
  return value;
}

// No limit, or a failed query, becomes the largest int64_t, so it drops out of the caller's
// minimum.
int64_t limitOf(int resource) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::min<rlim_t>(r.rlim_cur, std::numeric_limits<int64_t>::max()));
}

// The cgroup (v2, else v1) memory limit of this process, when it has one.
int64_t cgroupLimit() {
  for (const char* file : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(file);
    std::string text;
    // An absent file and a v2 "max" both move on to the next candidate.
    if (!(in >> text) || text == "max") continue;
    if (auto v = parseSize(text)) return *v;
  }
  return std::numeric_limits<int64_t>::max();
}

}  // namespace

int64_t defaultMemoryBudget() {
  long pages = ::sysconf(_SC_PHYS_PAGES), size = ::sysconf(_SC_PAGESIZE);
  int64_t memory = pages > 0 && size > 0 ? static_cast<int64_t>(pages) * size : (int64_t{8} << 30);
  // With 16 GB of memory and a 4 GB cgroup limit the minimum is 4 GB, so the budget is 2 GB. The
  // result never goes below 64 MB, even when half the limit is less.
  memory = std::min({memory, cgroupLimit(), limitOf(RLIMIT_AS), limitOf(RLIMIT_DATA)});
  return std::max<int64_t>(memory / 2, int64_t{64} << 20);
}

namespace {

struct Setting {
  int64_t bytes = 0;
  std::string error;  // why the setting cannot be used; empty when it can
};

// The error is stored rather than thrown here, so the initialisation completes once and later
// callers get the same message without parsing again.
const Setting& setting() {
  static const Setting s = [] {
    Setting out;
    const char* v = std::getenv(kSetting);
    if (!v || !*v) {
      out.bytes = defaultMemoryBudget();
    } else if (auto parsed = parseSize(v)) {
      out.bytes = *parsed;
    } else {
      std::string shown;
      // Shows at most 40 characters, with control characters as '?', to keep the message on one
      // line.
      for (const char* p = v; *p && shown.size() < 40; ++p)
        shown += static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? '?' : *p;
      out.error = std::string(kSetting) + " must be a size such as 2G or 512M, not \"" + shown + "\"";
    }
    return out;
  }();
  return s;
}

[[noreturn]] void refuse(int64_t bytes, int64_t inUse, int64_t budget) {
  throw MemoryBudgetError("needs " + byteSize(bytes) + " more with " + byteSize(inUse) +
                          " in use, beyond the memory budget of " + byteSize(budget) + " (" + kSetting + ")");
}

}  // namespace

int64_t memoryBudget() {
  // Tested first, so an override works even when the environment setting is malformed.
  if (int64_t o = gOverride.load(std::memory_order_relaxed); o > 0) return o;
  const Setting& s = setting();
  if (!s.error.empty()) throw MemoryBudgetError(s.error);
  return s.bytes;
}

void setMemoryBudget(int64_t bytes) { gOverride.store(std::max<int64_t>(bytes, 0), std::memory_order_relaxed); }

int64_t tensorBytesInUse() { return gInUse.load(std::memory_order_relaxed); }

void acquireTensorBytes(int64_t bytes) {
  // Fetched before the count changes, because it may throw and nothing would then undo the
  // addition.
  const int64_t budget = memoryBudget();
  // Reserving first and testing the earlier total means two threads cannot both claim the same
  // remaining bytes.
  const int64_t before = gInUse.fetch_add(bytes, std::memory_order_relaxed);
  // Written as a subtraction because before + bytes could overflow for a huge request.
  if (bytes > budget - before) {
    gInUse.fetch_sub(bytes, std::memory_order_relaxed);
    refuse(bytes, before, budget);
  }
}

void releaseTensorBytes(int64_t bytes) noexcept { gInUse.fetch_sub(bytes, std::memory_order_relaxed); }

void checkTensorBytes(int64_t bytes) {
  const int64_t budget = memoryBudget();
  const int64_t inUse = tensorBytesInUse();
  if (bytes > budget - inUse) refuse(bytes, inUse, budget);
}

std::string byteSize(int64_t bytes) {
  char text[48];
  const double b = static_cast<double>(bytes);
  // Kilobytes round up, so 1 byte shows as "1 KB" and only zero shows as "0 KB".
  if (bytes < (int64_t{1} << 20))
    std::snprintf(text, sizeof text, "%lld KB", static_cast<long long>((bytes + 1023) / 1024));
  else if (bytes < (int64_t{1} << 30))
    std::snprintf(text, sizeof text, "%.1f MB", b / (1 << 20));
  else
    std::snprintf(text, sizeof text, "%.2f GB", b / (1 << 30));
  return text;
}

}  // namespace platform::ml
