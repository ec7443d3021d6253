#pragma once
// Standard error as the tool shares it: whole lines written in one write(2) each, and one
// self-updating progress line that is shown only on a terminal and erased around every other line.
#include <string>
#include <string_view>

namespace platform::log {

// Writes `line` (which should end in a line feed) to standard error in one write, erasing and then
// redrawing the progress line when one is shown. Returns 0 on success, else the errno value.
int writeStderr(std::string_view line);

// Writes all of `bytes` to a descriptor, surviving partial writes and EINTR. Returns 0 or errno.
int writeAll(int fd, std::string_view bytes);

class ProgressLine {
 public:
  // True when standard error is a terminal and VANTREL_NO_PROGRESS is unset.
  static bool enabled();
  // Replaces the progress text (no line feed). Does nothing when not enabled.
  static void show(std::string_view text);
  // Erases the progress line, if shown.
  static void clear();
};

}  // namespace platform::log
