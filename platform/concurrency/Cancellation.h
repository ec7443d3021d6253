#pragma once
// One process-wide cancellation source. SIGINT and SIGTERM request it; long work checks it at its
// documented points and unwinds with CancellationError, so destructors remove temporary files.
#include <chrono>
#include <stdexcept>
#include <string>

namespace platform {

class CancellationError : public std::runtime_error {
 public:
  CancellationError() : std::runtime_error("cancelled") {}
};

namespace cancellation {

// Installs the SIGINT and SIGTERM handlers. A second signal while cancelling ends the process at
// once with 128 + the signal number, after removing the registered temporary files.
void installSignalHandlers();

// Registers a temporary file for removal when a second signal ends the process without unwinding.
// Returns a slot for unregisterTemporaryFile, or -1 when the path is too long or all slots are taken
// (the file is then only removed by the normal ways out).
int registerTemporaryFile(const std::string& path);
void unregisterTemporaryFile(int slot);

bool isCancelled();
// The signal that requested cancellation, or 0 when it was requested by a call.
int signalNumber();
void request(int signal = 0);
// Clears a request (tests only; a real run ends after a cancellation).
void reset();
// Throws CancellationError when cancellation was requested.
void throwIfCancelled();
// Sleeps for `duration` or until cancellation is requested. Returns false when woken by cancellation.
bool sleepFor(std::chrono::duration<double> duration);

}  // namespace cancellation
}  // namespace platform
