#pragma once
// The memory the runtime's tensors may hold at once, over every model of the process. A program
// whose buffers would pass it fails with one line naming the model, what it needs and the budget,
// before the memory is touched, instead of taking the machine's memory (or being killed for it).
//
// The budget is VANTREL_MEMORY_BUDGET when set: a number of bytes with an optional K, M, G or T
// (powers of 1024), e.g. "2G". Otherwise half of the smallest of the machine's memory, the
// cgroup's memory limit and the address-space and data limits (ulimit -v, -d).
#include <cstdint>
#include <stdexcept>
#include <string>

namespace platform::ml {

class MemoryBudgetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The budget in bytes. Throws MemoryBudgetError when VANTREL_MEMORY_BUDGET is not a size.
int64_t memoryBudget();
// Half of the smallest of the machine's memory and this process's limits, as they are now.
int64_t defaultMemoryBudget();
// Replaces the budget for this process (tests, tools); 0 goes back to the setting or default.
void setMemoryBudget(int64_t bytes);
// Bytes of tensor storage held now.
int64_t tensorBytesInUse();

// Counts `bytes` more as held, or throws MemoryBudgetError ("needs N more with M in use, beyond
// the memory budget of B (VANTREL_MEMORY_BUDGET)") when that would pass the budget.
void acquireTensorBytes(int64_t bytes);
void releaseTensorBytes(int64_t bytes) noexcept;
// Throws MemoryBudgetError when `bytes` more could not be held now; counts nothing.
void checkTensorBytes(int64_t bytes);

// "512 KB", "7.00 GB": sizes for people.
std::string byteSize(int64_t bytes);

}  // namespace platform::ml
