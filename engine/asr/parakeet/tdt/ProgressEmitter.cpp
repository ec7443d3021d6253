/*
 * Carries progress values from a running job to its consumers through a shared channel: a queue, a
 * finished flag and an error under one mutex. The emitter opens a channel on the first
 * ensureSession or claim and drops it when the session ends, so the next session gets a new one
 * while existing streams can still drain theirs.
 */
#include "engine/asr/parakeet/tdt/ProgressEmitter.h"

#include <algorithm>
#include <cmath>

namespace corva {

namespace {
// The oldest waiting value; else the stream's error once it has finished with one; else nothing.
// The caller holds the channel's lock.
std::optional<double> takeLocked(ProgressStream::Channel& channel) {
  // Queued values go first, so a failure never hides progress reported before it.
  if (!channel.values.empty()) {
    const double v = channel.values.front();
    channel.values.pop_front();
    return v;
  }
  if (channel.finished && channel.error) std::rethrow_exception(channel.error);
  return std::nullopt;
}
}  // namespace

std::optional<double> ProgressStream::next() {
  std::unique_lock lock(channel_->mutex);
  // Waiting on finished too wakes a reader when no further value will come.
  channel_->changed.wait(lock, [&] { return !channel_->values.empty() || channel_->finished; });
  return takeLocked(*channel_);
}

std::optional<double> ProgressStream::tryNext() {
  std::lock_guard lock(channel_->mutex);
  return takeLocked(*channel_);
}

bool ProgressStream::isFinished() const {
  std::lock_guard lock(channel_->mutex);
  // Unread values keep the stream unfinished.
  return channel_->finished && channel_->values.empty();
}

namespace {
void yieldValue(ProgressStream::Channel& channel, double value) {
  {
    std::lock_guard lock(channel.mutex);
    if (channel.finished) return;
    channel.values.push_back(value);
  }
  channel.changed.notify_all();
}
// A new session's channel starts with 0.
void openIfNeeded(std::shared_ptr<ProgressStream::Channel>& channel) {
  if (channel) return;
  channel = std::make_shared<ProgressStream::Channel>();
  yieldValue(*channel, 0.0);
}
void finish(ProgressStream::Channel& channel, std::exception_ptr error) {
  {
    std::lock_guard lock(channel.mutex);
    // The first ending wins; a later one cannot replace its error.
    if (channel.finished) return;
    channel.finished = true;
    channel.error = std::move(error);
  }
  channel.changed.notify_all();
}
}  // namespace

ProgressStream ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  openIfNeeded(channel_);
  return ProgressStream(channel_);
}

void ProgressEmitter::report(double progress) {
  std::lock_guard lock(mutex_);
  // A value that is not a number reports no progress rather than poisoning the consumer.
  if (channel_) yieldValue(*channel_, std::isnan(progress) ? 0.0 : std::clamp(progress, 0.0, 1.0));
}

void ProgressEmitter::finishSession() {
  std::lock_guard lock(mutex_);
  if (channel_) {
    // Queued before finish, because a finished channel refuses values.
    yieldValue(*channel_, 1.0);
    finish(*channel_, nullptr);
  }
  channel_.reset();
  isClaimed_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  if (channel_) finish(*channel_, std::move(error));
  channel_.reset();
  isClaimed_ = false;
}

bool ProgressEmitter::claim() {
  std::lock_guard lock(mutex_);
  // One claim holds until the session finishes or fails.
  if (isClaimed_) return false;
  openIfNeeded(channel_);
  isClaimed_ = true;
  return true;
}

bool ProgressEmitter::isClaimed() const {
  std::lock_guard lock(mutex_);
  return isClaimed_;
}

}  // namespace corva
