#include "platform/concurrency/Cancellation.h"

#include <unistd.h>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

namespace platform::cancellation {
namespace {

std::atomic<int> gState{0};  // 0: running; -1: requested by a call; >0: signal number
std::mutex gMutex;
std::condition_variable gWake;

// Signal handlers may not lock; a watcher thread turns the flag into a notification.
std::atomic<bool> gSignalSeen{false};

// Temporary files the signal handler removes itself: fixed slots, since a handler may neither
// allocate nor lock. A slot is free (0), being filled (1) or holds a path (2).
constexpr int kSlots = 64;
constexpr std::size_t kPathBytes = 4096;
struct Slot {
  std::atomic<int> state{0};
  char path[kPathBytes];
};
Slot gSlots[kSlots];

void onSignal(int sig) {
  int expected = 0;
  if (!gState.compare_exchange_strong(expected, sig)) {
    for (auto& slot : gSlots)
      if (slot.state.load() == 2) ::unlink(slot.path);
    _exit(128 + sig);
  }
  gSignalSeen.store(true);
}

}  // namespace

void installSignalHandlers() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR and notice the request
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  std::thread([] {
    while (true) {
      if (gSignalSeen.exchange(false)) {
        std::lock_guard lock(gMutex);
        gWake.notify_all();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }).detach();
}

int registerTemporaryFile(const std::string& path) {
  if (path.empty() || path.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    int free = 0;
    if (!gSlots[i].state.compare_exchange_strong(free, 1)) continue;
    std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
    gSlots[i].state.store(2);
    return i;
  }
  return -1;
}

void unregisterTemporaryFile(int slot) {
  if (slot >= 0 && slot < kSlots) gSlots[slot].state.store(0);
}

bool isCancelled() { return gState.load() != 0; }

int signalNumber() {
  int s = gState.load();
  return s > 0 ? s : 0;
}

void request(int signal) {
  int expected = 0;
  gState.compare_exchange_strong(expected, signal > 0 ? signal : -1);
  std::lock_guard lock(gMutex);
  gWake.notify_all();
}

void reset() { gState.store(0); }

void throwIfCancelled() {
  if (isCancelled()) throw CancellationError();
}

bool sleepFor(std::chrono::duration<double> duration) {
  std::unique_lock lock(gMutex);
  auto until =
      std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  // Woken at least every 20 ms so a signal noticed by the watcher is seen promptly.
  while (!isCancelled()) {
    if (gWake.wait_until(lock, until) == std::cv_status::timeout && std::chrono::steady_clock::now() >= until) {
      return !isCancelled();
    }
  }
  return false;
}

}  // namespace platform::cancellation
