/*
 * Runs an operation again after failures that may pass, waiting between attempts. The retry loop
 * unwraps a RetryAfterHint into the underlying error and the server's delay, asks isRetryable
 * about that error, then sleeps through a replaceable sleeper whose slot a mutex guards. Errors
 * are classified by rethrowing the stored exception and catching it by type, so a null pointer has
 * to be answered before the rethrow.
 */
#include "engine/models/RetryPolicy.h"

#include <cmath>
#include <cstdio>
#include <mutex>

#include "engine/models/DownloadTypes.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/http/HttpClient.h"
#include "platform/text/Escape.h"

namespace corva::RetryPolicy {
namespace {

std::mutex sleeperMutex;
Sleeper& sleeper() {
  static Sleeper s;
  return s;
}

// Copies the sleeper under the lock but calls it after release; otherwise one long back-off would
// block other retries and setSleeperForTesting. An empty sleeper selects the real, cancellable
// sleep.
bool sleepInterruptibly(double seconds) {
  Sleeper s;
  {
    std::lock_guard lock(sleeperMutex);
    s = sleeper();
  }
  if (s) return s(seconds);
  return platform::cancellation::sleepFor(std::chrono::duration<double>(seconds));
}

// Whether the exception wraps (std::throw_with_nested) a cancellation, however deep.
bool causeIsCancellation(const std::exception& e) {
  // With nothing nested, rethrow_if_nested simply returns and the answer is false. Otherwise
  // isCancellation judges the inner exception and comes back here for the next level.
  try {
    std::rethrow_if_nested(e);
  } catch (...) {
    return isCancellation(std::current_exception());
  }
  return false;
}

}  // namespace

// Borrows the text of the wrapped error. The function is noexcept, so the catch-all is needed: an
// exception of a foreign type would otherwise terminate the process.
const char* RetryAfterHint::what() const noexcept {
  try {
    if (underlying_) std::rethrow_exception(underlying_);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {}
  return "retry after";
}

void setSleeperForTesting(Sleeper s) {
  std::lock_guard lock(sleeperMutex);
  sleeper() = std::move(s);
}

bool isRetryable(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const RetryAfterHint& hint) {
    // The hint itself decides nothing: a server delay around a non-retryable error still means no
    // retry.
    return isRetryable(hint.underlying());
  } catch (const platform::http::TransportError& e) {
    using C = platform::http::TransportError::Code;
    switch (e.code()) {
      case C::timedOut:
      case C::cannotConnectToHost:
      case C::cannotFindHost:
      case C::networkConnectionLost:
      case C::notConnectedToInternet:
      case C::dnsLookupFailed:
      case C::secureConnectionFailed:
      case C::resourceUnavailable: return true;
      default: return false;
    }
  } catch (const DownloadError& e) {
    switch (e.kind()) {
      case DownloadError::Case::rateLimited:
      case DownloadError::Case::stalled:
      case DownloadError::Case::invalidArtifact: return true;
      case DownloadError::Case::downloadFailed:
        // Only server-side HTTP statuses count: 503 is tried again, 404 is not.
        return e.underlying() && e.underlying()->domain == "HTTP" && e.underlying()->code >= 500 &&
               e.underlying()->code <= 599;
      default: return false;
    }
  } catch (...) {
    return false;
  }
}

bool isCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return true;
  } catch (const platform::http::TransportError& e) {
    return e.code() == platform::http::TransportError::Code::cancelled || causeIsCancellation(e);
  } catch (const RetryAfterHint& hint) {
    return isCancellation(hint.underlying());
  } catch (const std::exception& e) {
    return causeIsCancellation(e);
  } catch (...) {
    return false;
  }
}

std::string describe(const std::exception_ptr& error) {
  if (!error) return "";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

void withRetryVoid(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                   const std::function<void(int)>& operation) {
  // Zero or a negative count still runs the operation once.
  if (maxAttempts < 1) maxAttempts = 1;
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr error;
    double serverDelay = 0;
    try {
      operation(attempt);
      return;
    } catch (const RetryAfterHint& hint) {
      error = hint.underlying();
      // A server asking for 120 seconds is held to 30.
      serverDelay = std::min(hint.retryAfter(), maxServerDelay);
    } catch (...) {
      error = std::current_exception();
    }
    // Tested before the sleep, so the final failure is reported without a pointless wait.
    if (attempt >= maxAttempts || !isRetryable(error)) std::rethrow_exception(error);

    // Doubles per attempt: with minBackoff 1 the waits are 1, 2, 4 seconds. A server delay of 3
    // makes them 3, 3, 4, since the longer one wins. Only the server's part is capped.
    double backoff = minBackoff * std::pow(2.0, attempt - 1);
    double delay = std::max(backoff, serverDelay);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", delay);
    // The label is usually a listed path and the error may quote the server: both come from outside.
    std::string message = "Download attempt " + std::to_string(attempt) + " for " + platform::text::outsideText(label) +
                          " failed: " + platform::text::outsideText(describe(error), 500) + ". Retrying in " + seconds +
                          "s";
    if (serverDelay > backoff) message += " (server Retry-After)";
    message += ".";
    logger.warning(message);
    // An interrupted sleep surfaces as a cancellation, not as the download error that led to the
    // wait.
    if (!sleepInterruptibly(delay)) throw platform::CancellationError();
  }
}

}  // namespace corva::RetryPolicy
