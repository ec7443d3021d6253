#include "tools/batch/Outcome.h"

#include <array>
#include <csignal>
#include <cstring>
#include <string_view>

namespace vantrel::batch {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool interruptSignal(int s) { return s == SIGINT || s == SIGTERM || s == SIGHUP || s == SIGKILL || s == SIGQUIT; }

// The transport failures that the model store itself counts as worth retrying, in curl's words.
constexpr std::array<std::string_view, 11> transportFailures = {
    "Timeout was reached",
    "Couldn't connect to server",
    "Couldn't resolve host name",
    "Couldn't resolve proxy name",
    "Failure when receiving data from the peer",
    "Failed sending data to the peer",
    "Transferred a partial file",
    "Server returned nothing",
    "Error in the HTTP2 framing layer",
    "SSL connect error",
    "Socket not ready for send/recv",
};

bool transportFailure(std::string_view s) {
  for (auto phrase : transportFailures) {
    if (startsWith(s, phrase)) return true;
  }
  return false;
}

}  // namespace

bool isTransientDownloadError(const std::string& errorLine) {
  std::string_view s = errorLine;
  if (startsWith(s, "vantrel-av: ")) s.remove_prefix(12);
  // The recogniser's model set wraps the store's error in its own.
  for (std::string_view wrapper : {"Failed to download ASR models: ", "Failed to load ASR models: "}) {
    if (startsWith(s, wrapper)) s.remove_prefix(wrapper.size());
  }
  if (transportFailure(s)) return true;
  // A changed cached file that the hub did not deliver again: as transient as the hub's error.
  constexpr std::string_view unrepaired = " changed since it was verified, and it could not be fetched again: ";
  if (startsWith(s, "Cached model file ")) {
    const size_t at = s.find(unrepaired);
    if (at != std::string_view::npos) return isTransientDownloadError(std::string(s.substr(at + unrepaired.size())));
  }
  if (startsWith(s, "Hugging Face rate limit encountered") ||
      startsWith(s, "HuggingFace returned HTML instead of JSON") ||
      startsWith(s, "Received an invalid response from Hugging Face"))
    return true;
  if (startsWith(s, "Download of ") && s.find(" stalled (no meaningful progress") != std::string_view::npos)
    return true;
  if (startsWith(s, "Failed to download ")) {
    // "Failed to download PATH: UNDERLYING": a server error or a lost connection may pass.
    if (s.find("(HTTP error 5") != std::string_view::npos) return true;
    for (size_t at = s.find(": "); at != std::string_view::npos; at = s.find(": ", at + 2)) {
      if (transportFailure(s.substr(at + 2))) return true;
    }
  }
  return false;
}

Verdict judge(const Attempt& a) {
  if (a.timedOut) return Verdict::timedOut;
  if (a.end.exitStatus == 0) return a.resultValid ? Verdict::ok : Verdict::failed;
  if (a.end.signal != 0) return interruptSignal(a.end.signal) ? Verdict::transient : Verdict::failed;
  // The tool ends with 128 + N when a signal interrupted it (someone else's, not the runner's).
  if (a.end.exitStatus > 128 && interruptSignal(a.end.exitStatus - 128)) return Verdict::transient;
  if (a.end.exitStatus == 1 && isTransientDownloadError(a.errorLine)) return Verdict::transient;
  return Verdict::failed;
}

std::string describe(const Attempt& a, double timeoutSeconds) {
  if (a.timedOut) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", timeoutSeconds);
    return "vantrel-av-batch: timed out after " + std::string(text) + " s";
  }
  // A child that a signal ended wrote no error line of its own; a line before it may be a warning.
  if (a.end.signal != 0)
    return "vantrel-av-batch: vantrel-av was ended by signal " + std::to_string(a.end.signal) + " (" +
           strsignal(a.end.signal) + ")";
  if (a.end.exitStatus == 0 && !a.resultValid) return "vantrel-av-batch: vantrel-av exited 0 without a JSON result";
  if (!a.errorLine.empty()) return a.errorLine;
  return "vantrel-av-batch: vantrel-av exited with status " + std::to_string(a.end.exitStatus) +
         " without an error line";
}

}  // namespace vantrel::batch
