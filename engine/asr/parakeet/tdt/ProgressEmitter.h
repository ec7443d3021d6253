#pragma once
// Publishes the progress of the current transcription as one stream of values in [0, 1].
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace corva {

// The consumer end of a progress session: values in order, then the end or the session's error.
class ProgressStream {
 public:
  // Blocks until a value arrives (returned) or the session ends (nothing; rethrows a failure).
  std::optional<double> next();
  // A value when one is waiting; nothing otherwise (rethrows a failure once the values are read).
  std::optional<double> tryNext();
  bool isFinished() const;

  struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<double> values;
    bool finished = false;
    std::exception_ptr error;
  };
  explicit ProgressStream(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

 private:
  std::shared_ptr<Channel> channel_;
};

class ProgressEmitter {
 public:
  // The open session's stream, or a new session that starts with 0.
  ProgressStream ensureSession();
  // Yields the value clamped to [0, 1] when a session is open.
  void report(double progress);
  // Yields 1 and ends the stream; drops the session and the claim.
  void finishSession();
  // Ends the stream with the error; drops the session and the claim.
  void failSession(std::exception_ptr error);

  // Claims the session for one transcription: false when another call already holds it. On true the
  // session is open and claimed.
  bool claim();
  bool isClaimed() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<ProgressStream::Channel> channel_;
  bool isClaimed_ = false;
};

}  // namespace corva
