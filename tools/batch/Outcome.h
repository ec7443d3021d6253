#pragma once
// What one attempt at an input came to, and whether trying again can help.
#include <string>

#include "tools/batch/Child.h"

namespace vantrel::batch {

enum class Verdict {
  ok,         // a complete result
  failed,     // the input itself, or anything else that another attempt would repeat
  transient,  // a model download that failed or an interruption from outside: worth another attempt
  timedOut,   // ended by --timeout
};

struct Attempt {
  ChildEnd end;
  bool timedOut = false;     // the runner ended it for taking too long
  bool resultValid = false;  // standard output holds one JSON document and a line feed
  std::string errorLine;     // what the child last reported (may be empty)
};

Verdict judge(const Attempt& attempt);

// True for the error texts of model downloads that can succeed later: connection and server
// failures, rate limits, stalls, HTML answers from a proxy or login page.
bool isTransientDownloadError(const std::string& errorLine);

// The line for the index and the summary: the child's own error line, or one describing how it
// ended when it left none.
std::string describe(const Attempt& attempt, double timeoutSeconds);

}  // namespace vantrel::batch
