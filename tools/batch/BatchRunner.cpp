/*
 * Drives a shard's inputs through child processes from one loop that starts ready tasks, waits for
 * a signal or a short timeout, reaps ended children, enforces deadlines and redraws the progress
 * line. A task moves from pending_ to running_, and from there back to pending_ for a retry or
 * into the counters and the folder's index. Locks per input let several batches share an output
 * folder. runBatch has to block the signals before the loop runs, because the loop collects them
 * with sigtimedwait instead of handlers.
 */
#include "tools/batch/BatchRunner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "platform/concurrency/ThreadPool.h"
#include "platform/log/Console.h"
#include "platform/text/Escape.h"
#include "tools/batch/Child.h"
#include "tools/batch/InputList.h"
#include "tools/batch/Outcome.h"
#include "tools/batch/Progress.h"
#include "tools/batch/Results.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace vantrel::batch {

namespace {

// How long children get to clean up after being asked to stop, before they are killed.
constexpr auto stopGrace = std::chrono::seconds(10);
constexpr auto timeoutGrace = std::chrono::seconds(5);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Task {
  size_t item = 0;
  int attempts = 0;
  double seconds = 0;  // wall time of all attempts so far
  // The default is the clock's epoch, so a new task is ready at once; a retry moves it into the
  // future.
  Clock::time_point notBefore{};
};

struct Running {
  Task task;
  // Shared so that Running can be copied into and out of running_. The copy in reap() outlives
  // ended(), so the result is committed or discarded under the lock; a retry queues just the Task
  // and has to take the lock again.
  std::shared_ptr<OutputFolder::InputLock> lock;  // held until the input has ended
  pid_t pid = -1;
  Clock::time_point started;
  bool timedOut = false;
  bool stopped = false;  // asked to stop because the batch is stopping
  Clock::time_point killAt = Clock::time_point::max();
};

class Batch {
 public:
  Batch(const BatchOptions& o, std::string program, std::vector<Input> inputs)
      : o_(o), program_(std::move(program)), inputs_(std::move(inputs)), folder_(o.out, o.command == "masks") {
    sigemptyset(&signals_);
    for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals_, s);
    // Every vantrel-av would otherwise size its threads for all the cores; a setting the user
    // made for the runner is theirs and passes on unchanged.
    const char* threads = std::getenv("VANTREL_THREADS");
    if (!threads || !*threads) {
      const size_t n = threadsPerRun(platform::ThreadPool::usableCores(), o.jobs);
      childEnvironment_.push_back("VANTREL_THREADS=" + std::to_string(n));
    }
  }

  int run() {
    started_ = Clock::now();
    for (size_t i = 0; i < inputs_.size(); ++i) {
      if (folder_.isComplete(inputs_[i].name)) {
        ++done_;
      } else {
        pending_.push_back(Task{i});
      }
    }
    showProgress();
    while (true) {
      if (!stopSignal_) startReady();
      // After a stop the pending tasks are abandoned, yet the loop goes on until the running
      // children are reaped. Without a stop, a retry still waiting out its delay keeps the loop
      // alive even with nothing running.
      if (running_.empty() && (pending_.empty() || stopSignal_)) break;
      waitForEvent();
      // Reaping comes before the deadlines, so a child found ended here is judged by its exit and
      // no longer signalled or marked as timed out.
      reap();
      enforceDeadlines();
      showProgress();
    }
    platform::log::ProgressLine::clear();
    return finish();
  }

 private:
  void startReady() {
    const auto now = Clock::now();
    while (static_cast<int>(running_.size()) < o_.jobs) {
      // Takes the first task that is due, not simply the front one, so a retry in its delay does
      // not hold up those behind it. start() may return without adding to running_, and the loop
      // then tries the next task.
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Task& t) { return t.notBefore <= now; });
      if (it == pending_.end()) return;
      Task task = *it;
      pending_.erase(it);
      start(task);
    }
  }

  void start(const Task& task) {
    const Input& in = inputs_[task.item];
    auto lock = folder_.tryLock(in.name);
    // A held input is not queued again; finish() looks once more whether it got its result.
    if (!lock) {
      // Another batch on this folder runs it now; its working files are its own.
      elsewhere_.insert(task.item);
      return;
    }
    // Checked again under the lock: until it was taken, another batch could still have finished
    // the input.
    if (folder_.isComplete(in.name)) {
      // Finished by another batch since this one looked.
      elsewhere_.erase(task.item);
      ++done_;
      return;
    }
    elsewhere_.erase(task.item);
    folder_.prepare(in.name);
    ChildSpec spec;
    spec.program = program_;
    spec.args = {o_.command, in.path.string()};
    spec.args.insert(spec.args.end(), o_.commandOptions.begin(), o_.commandOptions.end());
    if (o_.command == "masks") {
      spec.args.push_back("--out");
      spec.args.push_back(folder_.pendingMasks(in.name).string());
    }
    spec.stdoutFile = folder_.pendingResult(in.name);
    spec.stderrFile = folder_.errorLog(in.name);
    spec.environment = childEnvironment_;
    Running r;
    r.task = task;
    r.lock = std::make_shared<OutputFolder::InputLock>(std::move(*lock));
    r.started = Clock::now();
    r.pid = spawnChild(spec);
    running_.push_back(r);
  }

  void waitForEvent() {
    // Short waits keep deadlines and the progress line current without a timer of their own.
    timespec wait{0, 200'000'000};
    siginfo_t info;
    // A timeout returns -1 and SIGCHLD needs no action here; both fall through to reap().
    int sig = sigtimedwait(&signals_, &info, &wait);
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) stop(sig);
  }

  // The first signal is passed on to the children and starts their grace period; a second one
  // kills them. The negative pid addresses the child's process group, so subprocesses in it are
  // reached too.
  void stop(int sig) {
    const auto now = Clock::now();
    if (stopSignal_) {
      // Asked twice: no more waiting for children to tidy up.
      for (auto& r : running_) ::kill(-r.pid, SIGKILL);
      return;
    }
    stopSignal_ = sig;
    for (auto& r : running_) {
      ::kill(-r.pid, sig);
      r.stopped = true;
      // min keeps an earlier deadline: a child that timed out 2 s ago has 3 s left of its 5, not
      // 10 more.
      r.killAt = std::min(r.killAt, now + stopGrace);
    }
  }

  void reap() {
    int status = 0;
    pid_t pid;
    // Pending SIGCHLDs merge into one, so several children may have ended behind a single wake-up;
    // the loop collects them until waitpid has no more.
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      auto it = std::find_if(running_.begin(), running_.end(), [&](const Running& r) { return r.pid == pid; });
      if (it == running_.end()) continue;
      Running r = *it;
      running_.erase(it);
      ended(r, decodeWaitStatus(status));
    }
  }

  void ended(Running& r, const ChildEnd& end) {
    const Input& in = inputs_[r.task.item];
    Task task = r.task;
    task.attempts += 1;
    task.seconds += seconds(Clock::now() - r.started);
    Attempt a;
    a.end = end;
    a.timedOut = r.timedOut;
    // The output is read only after exit 0; a file that cannot be opened reads as empty text.
    a.resultValid = end.exitStatus == 0 && isOneJsonLine(readAll(folder_.pendingResult(in.name)));
    a.errorLine = errorLineOf(folder_.errorLog(in.name));
    const Verdict v = judge(a);

    if (v == Verdict::ok) {
      try {
        folder_.commit(in.name);
      } catch (const std::exception& e) {
        folder_.discard(in.name);
        record(in, task, "failed", std::string("vantrel-av-batch: ") + e.what());
        return;
      }
      ++done_;
      ++finishedHere_;
      ++succeededHere_;
      succeededSeconds_ += task.seconds;
      // Appended after the commit, so an ok line is not written before its result is in place.
      folder_.append({in.path.string(), "ok", std::nullopt, task.seconds, task.attempts, in.name + ".json"});
      return;
    }
    folder_.discard(in.name);
    // An attempt cut short by the batch's own stop is not finished: the next run does it again.
    if (stopSignal_ && (r.stopped || v == Verdict::transient)) return;
    // attempts already counts the one that just ended: with retries at 2, the first and second
    // transient failures are queued again and the third is recorded.
    if (v == Verdict::transient && task.attempts <= o_.retries) {
      // The delay doubles with the attempts and stops growing at 32 s: attempt 1 gives 1 << 0 = 1
      // s, attempt 3 gives 4 s, attempt 6 and later 1 << 5 = 32 s.
      const int shift = std::min(task.attempts - 1, 5);
      task.notBefore = Clock::now() + std::chrono::seconds(1 << shift);
      pending_.push_back(task);
      return;
    }
    record(in, task, v == Verdict::timedOut ? "timeout" : "failed", describe(a, o_.timeout.value_or(0)));
  }

  void record(const Input& in, const Task& task, const std::string& status, const std::string& error) {
    ++failed_;
    ++finishedHere_;
    failedSeconds_ += task.seconds;
    folder_.append({in.path.string(), status, error, task.seconds, task.attempts, std::nullopt});
  }

  void enforceDeadlines() {
    const auto now = Clock::now();
    for (auto& r : running_) {
      // With a timeout of 60 the group gets SIGTERM at about 60 s and SIGKILL about 5 s later,
      // measured from the start of this attempt. A child already asked to stop keeps its stop
      // deadline and is not reported as a timeout.
      if (o_.timeout && !r.timedOut && !r.stopped && now - r.started >= std::chrono::duration<double>(*o_.timeout)) {
        r.timedOut = true;
        ::kill(-r.pid, SIGTERM);
        r.killAt = now + timeoutGrace;
      } else if (now >= r.killAt) {
        ::kill(-r.pid, SIGKILL);
        // Back to max, so SIGKILL is sent once and not again on later passes until the child is
        // reaped.
        r.killAt = Clock::time_point::max();
      }
    }
  }

  void showProgress() {
    if (!platform::log::ProgressLine::enabled()) return;
    ProgressCounts c;
    c.done = done_;
    c.failed = failed_;
    // Also covers inputs that are running, waiting for a retry or held by another batch.
    c.remaining = inputs_.size() - done_ - failed_;
    c.finishedHere = finishedHere_;
    const auto now = Clock::now();
    c.elapsedSeconds = seconds(now - started_);
    c.succeededHere = succeededHere_;
    c.succeededSeconds = succeededSeconds_;
    c.failedSeconds = failedSeconds_;
    // A retried input has spent its earlier attempts too.
    for (const auto& r : running_) c.runningSeconds.push_back(r.task.seconds + seconds(now - r.started));
    c.jobs = o_.jobs;
    platform::log::ProgressLine::show(progressText(c));
  }

  int finish() {
    const std::string total = std::to_string(inputs_.size());
    const std::string folder = platform::text::outsideText(folder_.dir().string(), 1000);
    size_t busy = 0;
    // Inputs held elsewhere may have been completed meanwhile. With 3 of them and 1 still without
    // a result, busy becomes 1 and done_ grows by 2.
    for (size_t item : elsewhere_) busy += !folder_.isComplete(inputs_[item].name);
    done_ += elsewhere_.size() - busy;
    // A stop outranks failures, and failures outrank busy inputs. SIGINT, signal 2, gives exit
    // status 130.
    if (stopSignal_) {
      platform::log::writeStderr("vantrel-av-batch: interrupted with " + std::to_string(done_) + " of " + total +
                                 " inputs done; run the same command again to resume\n");
      return 128 + stopSignal_;
    }
    if (failed_ > 0) {
      platform::log::writeStderr("vantrel-av-batch: " + std::to_string(failed_) + " of " + total +
                                 " inputs failed; see " + platform::text::outsideText(folder_.index().string(), 1000) +
                                 "\n");
      return 1;
    }
    if (busy > 0) {
      platform::log::writeStderr("vantrel-av-batch: " + std::to_string(busy) + " of " + total +
                                 " inputs were being run by another batch in " + folder +
                                 "; run the same command again once it ends\n");
      return 1;
    }
    return 0;
  }

  // A reference: the options must outlive the Batch, as they do in runBatch.
  const BatchOptions& o_;
  std::string program_;
  std::vector<Input> inputs_;
  OutputFolder folder_;
  std::vector<std::string> childEnvironment_;
  // Has to match the set runBatch blocks, since sigtimedwait can take a signal reliably only while
  // it is blocked.
  sigset_t signals_;
  std::deque<Task> pending_;
  std::vector<Running> running_;
  Clock::time_point started_;
  size_t done_ = 0;
  size_t failed_ = 0;
  size_t finishedHere_ = 0;
  size_t succeededHere_ = 0;
  double succeededSeconds_ = 0;
  double failedSeconds_ = 0;
  int stopSignal_ = 0;
  std::set<size_t> elsewhere_;  // inputs another batch held when this one came to them
};

}  // namespace

size_t threadsPerRun(size_t cores, int jobs) {
  // Rounds down but never below 1: 16 cores and 6 jobs give 2 threads each, 4 cores and 8 jobs
  // give 1. A job count below 1 is taken as 1, which also avoids dividing by zero.
  return std::max<size_t>(1, cores / static_cast<size_t>(std::max(1, jobs)));
}

std::string siblingProgram(const std::string& name) {
  std::error_code ec;
  // The link leads to the running executable whatever the working directory is; if it cannot be
  // read, the bare name is returned.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return name;
  return (self.parent_path() / name).string();
}

int runBatch(const BatchOptions& options, const std::string& program) {
  // Signals are taken one at a time in the loop; children start with them unblocked again.
  sigset_t block;
  sigemptyset(&block);
  for (int s : {SIGCHLD, SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, s);
  sigprocmask(SIG_BLOCK, &block, nullptr);
  // With SIGPIPE ignored, writing to a closed pipe fails with an error instead of ending the
  // runner. spawnChild restores the default for the child.
  std::signal(SIGPIPE, SIG_IGN);

  // Checked once up front, so a missing program ends the batch here instead of failing input after
  // input with status 127.
  if (::access(program.c_str(), X_OK) != 0)
    throw std::runtime_error("cannot run " + program + ": " + std::strerror(errno));
  std::vector<Input> inputs = shardInputs(readList(options.list), options.shard);
  Batch batch(options, program, std::move(inputs));
  return batch.run();
}

}  // namespace vantrel::batch
