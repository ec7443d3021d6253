/*
 * Checks which failures are worth another attempt, how long the wait before it is, and how the
 * loop ends. withRetry calls the action with an attempt number starting at 1; on a retryable error
 * it waits for the back-off or the server's hint, and otherwise it lets the error out.
 * Cancellation is classified separately and ends the loop. The tests read the requested waits, in
 * seconds, from env.sleeps.
 */
#include "engine/models/RetryPolicy.h"

#include <gtest/gtest.h>

#include "engine/models/DownloadTypes.h"
#include "platform/http/HttpClient.h"
#include "tests/engine/models/Fixtures.h"

namespace corva {
namespace {

using platform::http::TransportError;

// Lets one table hold errors of unrelated types. The template keeps the concrete type E, which
// matters because make_exception_ptr stores a copy of the static type and a base-class parameter
// would slice it.
template <typename E>
std::exception_ptr ptr(E e) {
  return std::make_exception_ptr(std::move(e));
}

TEST(RetryPolicy, ClassifiesFailures) {
  using C = TransportError::Code;
  struct Case {
    std::exception_ptr error;
    bool retryable;
    const char* label;
  };
  // Failures that may pass, such as timeouts, lost connections and rate limits, are retryable;
  // those that would repeat, such as a bad address or a 404, are not. The domain of the underlying
  // error counts as well as its number: 502 made by UnderlyingError::http is retried, but 500
  // under "Other" is not.
  const Case cases[] = {
      {ptr(TransportError(C::timedOut, 28, "t")), true, "timed out"},
      {ptr(TransportError(C::cannotConnectToHost, 7, "c")), true, "connect"},
      {ptr(TransportError(C::cannotFindHost, 6, "h")), true, "host"},
      {ptr(TransportError(C::networkConnectionLost, 18, "l")), true, "lost"},
      {ptr(TransportError(C::secureConnectionFailed, 35, "s")), true, "tls handshake"},
      {ptr(TransportError(C::badURL, 3, "u")), false, "bad url"},
      {ptr(TransportError(C::other, 60, "cert")), false, "certificate"},
      {ptr(DownloadError::rateLimited(429, "m")), true, "rate limited"},
      {ptr(DownloadError::stalled("p", 120)), true, "stalled"},
      {ptr(DownloadError::invalidArtifact("p", "r")), true, "invalid artifact"},
      {ptr(DownloadError::downloadFailed("p", UnderlyingError::http(502))), true, "502"},
      {ptr(DownloadError::downloadFailed("p", UnderlyingError::http(599))), true, "599"},
      {ptr(DownloadError::downloadFailed("p", UnderlyingError::http(404))), false, "404"},
      {ptr(DownloadError::downloadFailed("p", UnderlyingError{"Other", 500, "x"})), false, "other domain"},
      {ptr(DownloadError::modelNotFound("p")), false, "not found"},
      {ptr(DownloadError::htmlErrorResponse("p", "s")), false, "html"},
      {ptr(DownloadError::networkDisabled("o")), false, "offline"},
      {ptr(DownloadError::invalidResponse()), false, "invalid response"},
      {ptr(std::runtime_error("x")), false, "anything else"},
      {ptr(platform::CancellationError()), false, "cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable);
  }
  // Cancellation comes in two forms, the platform's own error and a transport error with the
  // cancelled code. Both must be recognised.
  EXPECT_TRUE(RetryPolicy::isCancellation(ptr(platform::CancellationError())));
  EXPECT_TRUE(RetryPolicy::isCancellation(ptr(TransportError(C::cancelled, 42, "c"))));
  EXPECT_FALSE(RetryPolicy::isCancellation(ptr(TransportError(C::timedOut, 28, "t"))));
  // A cancellation wrapped as the cause of another error still counts.
  std::exception_ptr nested;
  try {
    try {
      throw platform::CancellationError();
    } catch (...) {
      // throw_with_nested attaches the exception being handled, so it has to run inside the catch
      // block; elsewhere there would be no cause to find.
      std::throw_with_nested(std::runtime_error("load failed"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  EXPECT_TRUE(RetryPolicy::isCancellation(nested));
  // Also beneath a transport error of another kind.
  try {
    try {
      throw platform::CancellationError();
    } catch (...) {
      // On its own this timeout would be retryable and not a cancellation, so the search has to go
      // on into the cause instead of stopping at the first transport error.
      std::throw_with_nested(TransportError(C::timedOut, 28, "t"));
    }
  } catch (...) {
    nested = std::current_exception();
  }
  EXPECT_TRUE(RetryPolicy::isCancellation(nested));
}

TEST(RetryPolicy, ServerDelayIsCappedAndTheLastErrorUnwrapped) {
  testfixtures::StoreTest env;
  vantrel::testing::StderrCapture err;
  AppLogger logger("DownloadUtils");
  int attempts = 0;
  try {
    RetryPolicy::withRetry<int>("Encoder.mlmodelc/weights/weight.bin", 4, 1.0, logger, [&](int n) -> int {
      attempts = n;
      // The hint wraps the real error together with the server's delay. The 60 seconds asked for
      // exceed the cap, so each wait becomes 30.
      throw RetryPolicy::RetryAfterHint(
          ptr(DownloadError::rateLimited(503, "Rate limited while downloading x (HTTP 503)")), 60);
    });
    FAIL() << "expected rateLimited";
  } catch (const DownloadError& e) {
    // The caller receives the wrapped DownloadError and never sees the hint, so it can catch one
    // type whether or not the server sent a delay.
    EXPECT_EQ(e.kind(), DownloadError::Case::rateLimited);
  }
  EXPECT_EQ(attempts, 4);
  // Four attempts make three waits, as nothing is waited for after the last failure.
  EXPECT_EQ(env.sleeps, (std::vector<double>{30, 30, 30}));
  EXPECT_NE(
      err.text().find("[WARN] [CorvaAudio.DownloadUtils] Download attempt 1 for Encoder.mlmodelc/weights/weight.bin "
                      "failed: Hugging Face rate limit encountered: Rate limited while downloading x (HTTP 503). "
                      "Retrying in 30.0s (server Retry-After).\n"),
      std::string::npos)
      << err.text();
}

TEST(RetryPolicy, BackoffDoublesAndNonRetryableErrorsStopAtOnce) {
  testfixtures::StoreTest env;
  vantrel::testing::StderrCapture err;
  AppLogger logger("DownloadUtils");
  int attempts = 0;
  EXPECT_THROW(RetryPolicy::withRetry<int>("f", 4, 1.0, logger,
                                           [&](int n) -> int {
                                             attempts = n;
                                             throw DownloadError::downloadFailed("f", UnderlyingError::http(502));
                                           }),
               DownloadError);
  EXPECT_EQ(attempts, 4);
  // Without a hint the wait starts at the base delay of 1.0 and doubles: 1, 2, 4. The fourth
  // failure is rethrown.
  EXPECT_EQ(env.sleeps, (std::vector<double>{1, 2, 4}));
  EXPECT_NE(err.text().find("Retrying in 4.0s.\n"), std::string::npos);

  // The list still holds the three waits from above, and the check for no waits below needs it
  // empty.
  env.sleeps.clear();
  attempts = 0;
  EXPECT_THROW(RetryPolicy::withRetry<int>("f", 4, 1.0, logger,
                                           [&](int n) -> int {
                                             attempts = n;
                                             throw DownloadError::downloadFailed("f", UnderlyingError::http(404));
                                           }),
               DownloadError);
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(env.sleeps.empty());

  // A small server delay loses to the back-off and is not called out.
  int value = RetryPolicy::withRetry<int>("g", 3, 2.0, logger, [&](int n) -> int {
    // The larger of the two delays is used: 0.5 from the server against a back-off of 2.0 gives 2.
    if (n == 1) throw RetryPolicy::RetryAfterHint(ptr(DownloadError::rateLimited(429, "m")), 0.5);
    // Success on the second attempt returns 7 * 2 = 14, which also proves that the attempt number
    // was passed on.
    return 7 * n;
  });
  EXPECT_EQ(value, 14);
  EXPECT_EQ(env.sleeps, (std::vector<double>{2}));
  EXPECT_NE(err.text().find("Retrying in 2.0s.\n"), std::string::npos);
}

TEST(RetryPolicy, CancellationDuringTheWaitEndsTheLoop) {
  testfixtures::StoreTest env;
  // A sleeper that returns false reports an interrupted wait. withRetry then throws
  // CancellationError in place of the stalled error, which is retryable and so does reach the
  // wait.
  RetryPolicy::setSleeperForTesting([](double) { return false; });
  vantrel::testing::StderrCapture err;
  int attempts = 0;
  EXPECT_THROW(RetryPolicy::withRetry<int>("f", 4, 1.0, AppLogger("DownloadUtils"),
                                           [&](int n) -> int {
                                             attempts = n;
                                             throw DownloadError::stalled("f", 120);
                                           }),
               platform::CancellationError);
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace corva
