/*
 * Checks what is made of an attempt once it has ended: judge picks the verdict that decides on
 * another try, and describe writes the line that explains the end. Both work on an Attempt holding
 * the exit status or signal, the error line, whether the result was valid and whether time ran
 * out. The helpers fill one in by hand, so no process is started.
 */
#include "tools/batch/Outcome.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

using vantrel::batch::Attempt;
using vantrel::batch::ChildEnd;
using vantrel::batch::describe;
using vantrel::batch::judge;
using vantrel::batch::Verdict;

namespace {

// The defaults describe a run that ended without an error line and without a valid result, so
// exited(0) alone is already a failure.
Attempt exited(int status, const std::string& line = "", bool valid = false) {
  Attempt a;
  a.end.exitStatus = status;
  a.errorLine = line;
  a.resultValid = valid;
  return a;
}

// The error line stays empty, so the verdict on these attempts can come only from the signal.
Attempt signalled(int sig) {
  Attempt a;
  a.end.signal = sig;
  return a;
}

}  // namespace

TEST(Outcome, OnlyDownloadFailuresAndInterruptionsAreWorthAnotherAttempt) {
  struct Case {
    std::string what;
    Attempt attempt;
    Verdict verdict;
  };
  // For status 1 the text decides: 503 and 429 are worth another try, 404 is not. A cached file
  // that could not be fetched again is judged by the reason at the end of its line, so the same
  // opening leads to both verdicts. Statuses 130 and 143 are 128 plus SIGINT (2) and SIGTERM (15),
  // and count as interruptions like SIGKILL and SIGHUP. SIGSEGV and SIGABRT come from the program
  // itself and would likely come back.
  const std::vector<Case> cases = {
      {"result", exited(0, "", true), Verdict::ok},
      {"status 0 without a document", exited(0), Verdict::failed},
      {"hub unreachable",
       exited(1,
              "vantrel-av: Couldn't connect to server (Failed to connect to 127.0.0.1 port 9: Connection refused) "
              "[http://127.0.0.1/api/models/o/r/tree/main]"),
       Verdict::transient},
      {"wrapped server error",
       exited(1,
              "vantrel-av: Failed to download ASR models: Failed to download Encoder.mlmodelc/weights/weight.bin: The "
              "operation couldn\u2019t be completed. (HTTP error 503.)"),
       Verdict::transient},
      {"connection lost mid-file",
       exited(1, "vantrel-av: Failed to download a.bin: Transferred a partial file [http://h/o/r/resolve/main/a.bin]"),
       Verdict::transient},
      {"rate limit", exited(1, "vantrel-av: Hugging Face rate limit encountered: HTTP 429"), Verdict::transient},
      {"stall",
       exited(1, "vantrel-av: Download of a.bin stalled (no meaningful progress for 30s); cancelled for retry."),
       Verdict::transient},
      {"login page",
       exited(1, "vantrel-av: HuggingFace returned HTML instead of JSON for o/r (rate limit or server issue): <html>"),
       Verdict::transient},
      {"changed cached file, hub unreachable",
       exited(1,
              "vantrel-av: Cached model file /c/m/a.json changed since it was verified, and it could not be fetched "
              "again: Couldn't connect to server [http://127.0.0.1:9/api/models/o/r/tree/main]"),
       Verdict::transient},
      {"changed cached file, gone from the hub",
       exited(1,
              "vantrel-av: Cached model file /c/m/a.json changed since it was verified, and it could not be fetched "
              "again: Failed to download a.json: The operation couldn\u2019t be completed. (HTTP error 404.)"),
       Verdict::failed},
      {"missing model on the hub", exited(1, "vantrel-av: Model file not found: o/r/a.bin"), Verdict::failed},
      {"not-found answer",
       exited(1, "vantrel-av: Failed to download a.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"),
       Verdict::failed},
      {"bad input", exited(1, "vantrel-av: Cannot open audio file /in/x.wav: Invalid data found"), Verdict::failed},
      // A file name cannot make a bad input look like a download failure.
      {"bad input with a telling name",
       exited(1, "vantrel-av: Cannot open audio file /in/Couldn't connect to server.wav: Invalid data found"),
       Verdict::failed},
      {"missing input", exited(1, "vantrel-av: file not found: /in/x.wav"), Verdict::failed},
      {"interrupted tool", exited(130, "vantrel-av: cancelled"), Verdict::transient},
      {"terminated tool", exited(143, "vantrel-av: cancelled"), Verdict::transient},
      {"killed", signalled(SIGKILL), Verdict::transient},
      {"hung up", signalled(SIGHUP), Verdict::transient},
      {"crash", signalled(SIGSEGV), Verdict::failed},
      {"abort", signalled(SIGABRT), Verdict::failed},
      {"not started", exited(127, "vantrel-av-batch: cannot run /x/vantrel-av: No such file"), Verdict::failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(judge(c.attempt), c.verdict);
  }
  // Without the flag this is the "terminated tool" case above, which is transient. The flag has to
  // win over the status, or a run that used up its time would be started again.
  Attempt slow = exited(143, "vantrel-av: cancelled");
  slow.timedOut = true;
  EXPECT_EQ(judge(slow), Verdict::timedOut);
}

TEST(Outcome, TheIndexLineSaysHowAnAttemptEnded) {
  EXPECT_EQ(describe(exited(1, "vantrel-av: file not found: /x"), 0), "vantrel-av: file not found: /x");
  Attempt slow = exited(143, "vantrel-av: cancelled");
  slow.timedOut = true;
  // The seconds come from the second argument, and the timeout replaces the child's own
  // "cancelled" line, which would hide the cause.
  EXPECT_EQ(describe(slow, 2.5), "vantrel-av-batch: timed out after 2.5 s");
  Attempt crash = signalled(SIGSEGV);
  // A crashed run can leave an ordinary log line as its last one. The signal is reported instead,
  // since that line does not say why the run ended.
  crash.errorLine = "[12:00:00] [WARN] [CorvaAudio.Asr] something earlier";
  EXPECT_EQ(describe(crash, 0), "vantrel-av-batch: vantrel-av was ended by signal 11 (Segmentation fault)");
  // With no error line to pass on, the text is built from the status, and status 0 is worded as a
  // missing result.
  EXPECT_EQ(describe(exited(0), 0), "vantrel-av-batch: vantrel-av exited 0 without a JSON result");
  EXPECT_EQ(describe(exited(3), 0), "vantrel-av-batch: vantrel-av exited with status 3 without an error line");
}
