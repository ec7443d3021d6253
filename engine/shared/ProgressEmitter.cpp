/*
 * Carries progress fractions and a final outcome from a worker to a consumer through a shared
 * channel. ProgressEmitter queues values while a session is open, and ProgressStream takes them
 * out in order, blocking in next or polling in tryNext. Finishing marks the channel but leaves its
 * queue, so values already reported are read before the end or the error shows. The emitter holds
 * its own mutex while it takes the channel's, and the stream takes just the channel's.
 */
#include "engine/shared/ProgressEmitter.h"

#include <algorithm>
#include <cmath>

namespace corva {

std::optional<double> ProgressStream::next() {
  std::unique_lock lock(channel_->mutex);
  channel_->changed.wait(lock, [&] { return !channel_->values.empty() || channel_->finished; });
  if (!channel_->values.empty()) {
    const double v = channel_->values.front();
    channel_->values.pop_front();
    return v;
  }
  // Reached once the queue is empty and the channel finished. The error stays stored, so later
  // calls throw it again.
  if (channel_->error) std::rethrow_exception(channel_->error);
  return std::nullopt;
}

std::optional<double> ProgressStream::tryNext() {
  std::lock_guard lock(channel_->mutex);
  if (!channel_->values.empty()) {
    const double v = channel_->values.front();
    channel_->values.pop_front();
    return v;
  }
  if (channel_->finished && channel_->error) std::rethrow_exception(channel_->error);
  return std::nullopt;
}

bool ProgressStream::isFinished() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->finished && channel_->values.empty();
}

namespace {
void yieldValue(ProgressStream::Channel& channel, double value) {
  {
    std::lock_guard lock(channel.mutex);
    // A finished channel drops late values, so nothing can follow the end.
    if (channel.finished) return;
    channel.values.push_back(value);
  }
  channel.changed.notify_all();
}
void finish(ProgressStream::Channel& channel, std::exception_ptr error) {
  {
    std::lock_guard lock(channel.mutex);
    if (channel.finished) return;
    channel.finished = true;
    channel.error = std::move(error);
  }
  channel.changed.notify_all();
}
}  // namespace

ProgressStream ProgressEmitter::ensureSession() {
  std::lock_guard lock(mutex_);
  if (!channel_) {
    channel_ = std::make_shared<ProgressStream::Channel>();
    yieldValue(*channel_, 0.0);
  }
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
    // Must come before finish, since yieldValue ignores a finished channel.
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

// Grants the session to one caller; others get false until finishSession or failSession clears the
// claim.
bool ProgressEmitter::claim() {
  std::lock_guard lock(mutex_);
  if (isClaimed_) return false;
  if (!channel_) {
    channel_ = std::make_shared<ProgressStream::Channel>();
    yieldValue(*channel_, 0.0);
  }
  isClaimed_ = true;
  return true;
}

bool ProgressEmitter::isClaimed() const {
  std::lock_guard lock(mutex_);
  return isClaimed_;
}

}  // namespace corva
