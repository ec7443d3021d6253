#pragma once
// Which failures deserve another attempt, and running an operation with exponential back-off.
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "engine/shared/AppLogger.h"

namespace corva::RetryPolicy {

// A failure together with the delay the server asked for.
class RetryAfterHint : public std::exception {
 public:
  RetryAfterHint(std::exception_ptr underlying, double retryAfter)
      // NOLINTNEXTLINE(bugprone-throw-keyword-missing): a stored exception_ptr, not an exception to throw
      : underlying_(std::move(underlying)), retryAfter_(retryAfter < 0 ? 0 : retryAfter) {}
  const std::exception_ptr& underlying() const { return underlying_; }
  double retryAfter() const { return retryAfter_; }
  const char* what() const noexcept override;

 private:
  std::exception_ptr underlying_;
  double retryAfter_;
};

inline constexpr double maxServerDelay = 30;

bool isRetryable(const std::exception_ptr& error);
bool isCancellation(const std::exception_ptr& error);
// The error's text as the logs and error lines show it.
std::string describe(const std::exception_ptr& error);

// Sleeps the back-off between attempts; replaceable in tests so retries need not wait.
using Sleeper = std::function<bool(double seconds)>;  // false when interrupted by cancellation
void setSleeperForTesting(Sleeper sleeper);

// Runs `operation(attempt)` for attempt 1, 2, ... until it succeeds, fails with a non-retryable
// error, or `maxAttempts` is reached; rethrows the last (unwrapped) error.
template <typename T>
T withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
            const std::function<T(int)>& operation);

// Non-template core: `operation` stores its result itself.
void withRetryVoid(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                   const std::function<void(int)>& operation);

template <typename T>
T withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
            const std::function<T(int)>& operation) {
  std::optional<T> result;
  withRetryVoid(label, maxAttempts, minBackoff, logger, [&](int attempt) { result.emplace(operation(attempt)); });
  return std::move(*result);
}

}  // namespace corva::RetryPolicy
