/*
 * Downloads a file into a partial file on disk and returns its path after checking it, or fetches
 * a body straight into memory. Each attempt of download looks at the partial and the validator
 * stored beside it, then starts afresh, resumes, or accepts a file that is already complete. The
 * transfer runs through a receiver that writes, hashes and counts the bytes as they arrive and
 * notes failures in its fields, which streamDownload turns into exceptions once the file is
 * closed. A partial is resumed only with its validator, so the two are kept or cleared together
 * until success removes the validator.
 */
#include "engine/models/FileDownloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <mutex>
#include <system_error>

#include "engine/models/ContentDigest.h"
#include "engine/models/HFClient.h"
#include "engine/models/RetryPolicy.h"
#include "engine/models/StoreSupport.h"
#include "engine/shared/AppLogger.h"
#include "platform/concurrency/Cancellation.h"
#include "platform/text/Escape.h"

namespace corva::FileDownloader {
namespace fs = std::filesystem;
using platform::http::Request;
using platform::http::Response;

namespace {

using store::logger;

// Looks at the entry itself, not at a link's target. Anything missing or not a plain file counts
// as 0 bytes, which the caller reads as nothing to resume.
int64_t sizeOrZero(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<int64_t>(st.st_size);
}

// Receives one transfer: writes 2xx bodies to the partial file and watches for stalls.
class StreamingDownloadDelegate : public platform::http::StreamReceiver {
 public:
  // The two callbacks are kept by reference and the digest as a borrowed pointer, so all three
  // must outlive this object. The first stall window starts here, before the request is sent. A
  // minimum below 1 or a window of 0 turns the stall watch off.
  StreamingDownloadDelegate(fs::path destination, int64_t resumeOffset, std::string path, int64_t minStallBytes,
                            double stallWindow, const ByteProgress& onProgress,
                            const std::function<void(const Response&)>& onResponse, ContentDigest* digest)
      : destination_(std::move(destination)),
        resumeOffset_(resumeOffset),
        path_(std::move(path)),
        minStallBytes_(minStallBytes),
        stallWindow_(stallWindow),
        onProgress_(onProgress),
        onResponse_(onResponse),
        digest_(digest),
        watching_(minStallBytes >= 1 && stallWindow > 0),
        nextCheck_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(stallWindow))) {}

  ~StreamingDownloadDelegate() override { closeFile(); }

  // Only a 2xx response opens the file. For other statuses fd_ stays -1 and onData drops the body,
  // so an error page cannot overwrite a partial that may still be resumed. Returning false aborts
  // the transfer, with the cause left in writeError_.
  bool onResponse(const Response& response) override {
    if (onResponse_) onResponse_(response);
    if (response.statusCode < 200 || response.statusCode > 299) return true;  // the caller judges the status
    bool partial = response.statusCode == 206;
    // Never through a link: a partial planted as one would have the download written elsewhere.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (partial ? 0 : O_TRUNC);
    // A 206 continues the bytes on disk. Any other 2xx brings the whole body, as when If-Range no
    // longer matches, so the old bytes are cut off first.
    int fd = ::open(destination_.c_str(), flags, 0644);
    if (fd < 0) {
      writeError_ = std::make_exception_ptr(
          std::system_error(errno, std::generic_category(), "Cannot open " + destination_.string()));
      return false;
    }
    int64_t start = 0;
    if (partial) {
      // Writing goes on at the end of the file, while the counts start at resumeOffset_. The two
      // agree because download measured the offset from this same file just before the request.
      if (::lseek(fd, 0, SEEK_END) < 0) {
        writeError_ = std::make_exception_ptr(
            std::system_error(errno, std::generic_category(), "Cannot seek in " + destination_.string()));
        ::close(fd);
        return false;
      }
      start = resumeOffset_;
    }
    // The length of a 206 covers only the remainder: 600 bytes on disk and 400 announced make
    // 1000. Without a length the total stays -1.
    int64_t expected = response.expectedContentLength >= 0 ? response.expectedContentLength + start : -1;
    if (auto range = response.header("Content-Range")) {
      // The total after the slash, when it is a plain number that fits.
      auto slash = range->rfind('/');
      // "bytes 600-999/1000" yields 1000. A total of "*", or a header without a slash, fails the
      // parse and leaves the sum from above in place.
      std::string_view total = slash == std::string::npos ? "" : std::string_view(*range).substr(slash + 1);
      int64_t value = 0;
      const auto parsed = std::from_chars(total.data(), total.data() + total.size(), value);
      if (!total.empty() && parsed.ec == std::errc() && parsed.ptr == total.data() + total.size() &&
          total.front() != '-')
        expected = value;
    }
    // Has to follow the open, which has already truncated a fresh body, and precede the first
    // onData, since begin hashes the first start bytes from the file and update adds only what
    // arrives later.
    if (digest_) digest_->begin(destination_, start, expected);
    std::lock_guard lock(mutex_);
    fd_ = fd;
    bytesWritten_ = start;
    // Progress is judged on what this transfer brings, so a resumed transfer that stalls at once is
    // caught in its first window like a fresh one.
    bytesAtWindowStart_ = start;
    expectedTotal_ = expected;
    return true;
  }

  bool onData(const char* data, size_t size) override {
    int64_t written, expected;
    {
      std::lock_guard lock(mutex_);
      if (fd_ < 0 || writeError_) return true;  // non-2xx bodies are dropped
      // Checked before writing, so none of the chunk that crosses the limit reaches the disk. With
      // a limit of 1000 and 900 written, a chunk of 200 sets oversized_ to 1100 and aborts. A
      // limit below 1 means none.
      if (maxBytes_ >= 1 && bytesWritten_ + static_cast<int64_t>(size) > maxBytes_) {
        // More than the published size can only fail the size check; stop before it fills the disk.
        oversized_ = bytesWritten_ + static_cast<int64_t>(size);
        return false;
      }
      size_t done = 0;
      // write may take only part of the buffer, so the loop goes on from where it stopped; a call
      // interrupted by a signal is simply repeated.
      while (done < size) {
        ssize_t n = ::write(fd_, data + done, size - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          writeError_ = std::make_exception_ptr(
              std::system_error(errno, std::generic_category(), "Cannot write " + destination_.string()));
          return false;
        }
        done += static_cast<size_t>(n);
      }
      // Fed only after the whole chunk is written, so the digest never covers bytes the file
      // lacks.
      if (digest_) digest_->update(std::string_view(data, size));
      bytesWritten_ += static_cast<int64_t>(size);
      written = bytesWritten_;
      expected = expectedTotal_;
    }
    // Called after the lock is released, with values copied under it, so a slow handler does not
    // hold up onTick or closeFile.
    if (onProgress_) onProgress_(written, expected);
    return true;
  }

  // Returning false cancels the transfer. With a minimum of 1048576 bytes and a window of 120 s,
  // it goes on as long as each check finds at least that many new bytes.
  bool onTick() override {
    if (!watching_) return true;
    auto now = std::chrono::steady_clock::now();
    if (now < nextCheck_) return true;
    // The window is above zero whenever watching_ is set; at zero the loop below would never end.
    // If the tick comes at 250 s with 120 s windows, the next check moves from 120 to 360, and
    // everything received so far is judged as one window.
    auto window =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(stallWindow_));
    // Fixed windows from the start of the transfer, however late this tick runs.
    while (nextCheck_ <= now) nextCheck_ += window;
    int64_t received;
    {
      std::lock_guard lock(mutex_);
      received = bytesWritten_ - bytesAtWindowStart_;
      bytesAtWindowStart_ = bytesWritten_;
      if (received >= minStallBytes_) return true;
      stalled_ = true;
    }
    logger().warning("Download of " + platform::text::outsideText(path_) + " stalled (<" +
                     std::to_string(minStallBytes_) + " bytes in " +
                     std::to_string(static_cast<long long>(stallWindow_)) + "s); cancelling for retry.");
    return false;
  }

  // Resetting fd_ makes a second call harmless, which matters because streamDownload closes the
  // file and the destructor does so again.
  void closeFile() {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // These accessors take no lock: streamDownload sets the limit before the transfer starts and
  // reads the results after it has returned.
  bool stalled() const { return stalled_; }
  int64_t oversized() const { return oversized_; }
  void setMaxBytes(int64_t maxBytes) { maxBytes_ = maxBytes; }
  std::exception_ptr writeError() const { return writeError_; }

 private:
  fs::path destination_;
  int64_t resumeOffset_;
  std::string path_;
  int64_t minStallBytes_;
  double stallWindow_;
  const ByteProgress& onProgress_;
  const std::function<void(const Response&)>& onResponse_;
  ContentDigest* digest_;
  bool watching_;
  std::chrono::steady_clock::time_point nextCheck_;

  std::mutex mutex_;
  // Open only between a 2xx response and closeFile; -1 makes onData drop what it gets.
  int fd_ = -1;
  int64_t bytesWritten_ = 0;
  int64_t expectedTotal_ = -1;
  int64_t bytesAtWindowStart_ = 0;
  bool stalled_ = false;
  int64_t maxBytes_ = -1;
  int64_t oversized_ = 0;
  std::exception_ptr writeError_;
};

// With a configuration of its own, the session lives in storage and the result refers into it, so
// the caller must keep storage alive as long as it uses the session.
const platform::http::Session& sessionFor(const std::optional<platform::http::SessionConfiguration>& configuration,
                                          std::optional<platform::http::Session>& storage) {
  if (!configuration) return HFClient::session();
  storage.emplace(*configuration);
  return *storage;
}

[[noreturn]] void throwRateLimited(const Response& response, const std::string& what) {
  long status = response.statusCode;
  auto error = DownloadError::rateLimited(static_cast<int>(status),
                                          "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")");
  // A delay named by the server travels with the error inside the hint, so the retry code can read
  // it; without one the plain error is thrown.
  if (auto delay = HFClient::retryAfter(response))
    throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *delay);
  throw error;
}

// A web page is never a model file, whatever its size.
void rejectHTMLContentType(const Response& response, const std::string& path) {
  // Searched within the lowered value because the header may carry parameters, as in "Text/HTML;
  // charset=utf-8". A response without the header passes here and is judged by its first bytes
  // later.
  if (auto type = response.header("Content-Type")) {
    std::string lowered = store::lowercased(*type);
    if (lowered.find("text/html") != std::string::npos)
      throw DownloadError::invalidArtifact(path, "server returned Content-Type: " + lowered);
  }
}

}  // namespace

fs::path validatorFile(const fs::path& partialFile) {
  // The suffix is appended, not swapped for the extension: "a.bin" becomes "a.bin.etag". The file
  // holds an ETag or a Last-Modified value.
  fs::path p = partialFile;
  p += ".etag";
  return p;
}

void clearPartial(const fs::path& partialFile) {
  // Errors are ignored. The data goes first, so a stop between the two steps leaves a validator
  // without bytes, which download treats as nothing to resume.
  std::error_code ec;
  fs::remove(partialFile, ec);
  fs::remove(validatorFile(partialFile), ec);
}

// Returns the response for any status, so the caller has to check it. Failures noted by the
// receiver are thrown ahead of the transport error, because aborting the transfer can itself
// surface as one and would hide the real cause.
Response streamDownload(const Request& request, const fs::path& destination, int64_t resumeOffset,
                        const std::string& path, int64_t minStallBytes, double stallWindow,
                        const std::optional<platform::http::SessionConfiguration>& configuration,
                        const ByteProgress& onProgress, const std::function<void(const Response&)>& onResponse,
                        int64_t maxBytes, ContentDigest* digest) {
  std::optional<platform::http::Session> storage;
  const auto& session = sessionFor(configuration, storage);
  StreamingDownloadDelegate delegate(destination, resumeOffset, path, minStallBytes, stallWindow, onProgress,
                                     onResponse, digest);
  delegate.setMaxBytes(maxBytes);
  std::exception_ptr transportError;
  platform::http::Session::StreamResult result;
  try {
    result = session.stream(request, delegate);
  } catch (const platform::CancellationError&) {
    delegate.closeFile();
    throw;  // the partial file stays for a later resume
  } catch (...) {
    transportError = std::current_exception();
  }
  delegate.closeFile();
  if (delegate.stalled()) throw DownloadError::stalled(path, stallWindow);
  // "At least", because the transfer was stopped before its full size was known.
  if (delegate.oversized() > 0)
    throw DownloadError::invalidArtifact(path, "size mismatch (expected " + std::to_string(maxBytes) +
                                                   " bytes, got at least " + std::to_string(delegate.oversized()) +
                                                   ")");
  if (auto e = delegate.writeError()) std::rethrow_exception(e);
  if (transportError) std::rethrow_exception(transportError);
  // Status 0 means that no response arrived at all.
  if (result.aborted || result.response.statusCode == 0) throw DownloadError::invalidResponse();
  return result.response;
}

// Pass a null response for a file already on disk, which has no headers to check. The size comes
// last, so a web page is reported as HTML and not as a wrong size. An expectedSize below 1 skips
// that comparison.
void validateDownloadedArtifact(const fs::path& file, const Response* response, const std::string& path,
                                int64_t expectedSize) {
  if (response) rejectHTMLContentType(*response, path);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_size == 0) throw DownloadError::invalidArtifact(path, "empty file");
  int64_t size = static_cast<int64_t>(st.st_size);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char head[512];
    ssize_t n = ::read(fd, head, sizeof head);
    ::close(fd);
    if (n > 0 && HFClient::looksLikeHTML(std::string_view(head, static_cast<size_t>(n))))
      throw DownloadError::invalidArtifact(path, "response body begins with HTML markup");
  }
  if (expectedSize >= 1 && expectedSize != size)
    throw DownloadError::invalidArtifact(
        path, "size mismatch (expected " + std::to_string(expectedSize) + " bytes, got " + std::to_string(size) + ")");
}

// Returns partialFile itself. Stalls, cancellations and transport errors leave the partial for a
// later resume; failed checks clear it.
fs::path download(const Request& request, const std::string& path, int64_t expectedSize, const fs::path& partialFile,
                  const ByteProgress& onProgress, int maxAttempts, double minBackoff, const DownloadConfig& config,
                  const std::optional<platform::http::SessionConfiguration>& configuration,
                  const std::optional<ContentID>& expectedContent) {
  const fs::path validator = validatorFile(partialFile);
  std::optional<ContentDigest> digest;
  if (expectedContent) digest.emplace(*expectedContent, expectedSize);
  // A body that is not the published content is fetched once more from the start; a second
  // mismatch is the server's answer, and fetching again will not change it.
  int mismatches = 0;
  // The count lives outside the attempt, so it carries over retries. The first mismatch throws
  // invalidArtifact and the second contentMismatch. The partial is cleared before either, or the
  // next attempt would resume from the wrong bytes. Needs digest to be set.
  auto rejectContent = [&](const std::string& actual) {
    clearPartial(partialFile);
    if (++mismatches >= 2) throw DownloadError::contentMismatch(path, digest->expected(), actual);
    const char* kind = digest->expected().kind == ContentID::Kind::lfsSHA256 ? "SHA-256" : "git blob SHA-1";
    throw DownloadError::invalidArtifact(path, std::string("content does not match the published ") + kind);
  };
  auto fileDigest = [&]() { return contentDigestOfFile(partialFile, digest->expected().kind).value_or("unreadable"); };
  return RetryPolicy::withRetry<fs::path>(path, maxAttempts, minBackoff, logger(), [&](int attempt) -> fs::path {
    if (HFClient::offlineMode()) throw DownloadError::networkDisabled("download(" + path + ")");
    // Copied for each attempt, as the resume headers added below would otherwise pile up on the
    // shared request.
    Request req = request;
    // A partial or validator that is not a plain file was not left by a download: start afresh.
    for (const fs::path& own : {partialFile, validator}) {
      struct stat st {};
      if (::lstat(own.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        std::error_code ec;
        fs::remove(own, ec);
        if (ec) throw std::system_error(ec, "Cannot remove " + own.string());
      }
    }
    int64_t existing = sizeOrZero(partialFile);
    auto stored = store::readOwnFile(validator, 4096);

    int64_t start = 0;
    // Without a validator nothing ties these bytes to the file the server has now, so they cannot
    // be continued.
    if (!stored) {
      if (existing >= 1) clearPartial(partialFile);
    } else if (existing < 1) {
      start = 0;
    } else if (store::trimmed(*stored).empty()) {
      clearPartial(partialFile);
    } else if (expectedSize < 1 || existing < expectedSize) {
      // With 600 bytes on disk this asks for "bytes=600-", the 601st byte onward. If-Range makes
      // the server send the whole file instead when it has changed, and onResponse then truncates
      // the partial.
      req.headers.add("Range", "bytes=" + std::to_string(existing) + "-");
      req.headers.add("If-Range", *stored);
      logger().info("Resuming " + platform::text::outsideText(path) + " from byte " + std::to_string(existing) +
                    " (attempt " + std::to_string(attempt) + ")");
      start = existing;
    } else {
      // The partial has reached the published size, so it may be a finished download whose
      // validator was left behind. If it passes the checks it is returned without a request. A
      // longer one fails the size check and is fetched again within this same attempt.
      try {
        validateDownloadedArtifact(partialFile, nullptr, path, expectedSize);
        if (!digest || digest->matches(fileDigest())) {
          std::error_code ec;
          fs::remove(validator, ec);
          return partialFile;
        }
        logger().info("Partial download of " + platform::text::outsideText(path) +
                      " does not match its published digest; fetching it again");
        // This does not raise mismatches: the fresh fetch that follows still has its two tries.
        clearPartial(partialFile);
      } catch (const DownloadError&) {
        clearPartial(partialFile);
      }
      start = 0;
    }

    // Runs when the headers arrive, before any of the body, so a transfer cut off halfway can be
    // resumed. A 206 continues the same content, so the stored validator stays.
    std::function<void(const Response&)> keepValidator = [&](const Response& response) {
      if (response.statusCode < 200 || response.statusCode > 299 || response.statusCode == 206) return;
      std::optional<std::string> value;
      auto etag = response.header("ETag");
      // If-Range needs a strong validator, so an ETag such as W/"abc" is passed over in favour of
      // Last-Modified.
      if (etag && etag->rfind("W/", 0) != 0)
        value = etag;
      else
        value = response.header("Last-Modified");
      if (value) {
        try {
          store::writeFileAtomically(validator, *value);
        } catch (const std::exception&) {
          // A lost validator only costs the next attempt its resume.
        }
      } else {
        // The old validator must not stay beside a new body, or a later resume could join two
        // different files.
        std::error_code ec;
        fs::remove(validator, ec);
      }
    };

    Response response;
    try {
      response = streamDownload(req, partialFile, start, path, config.minStallBytes, config.stallWindow, configuration,
                                onProgress, keepValidator, expectedSize, digest ? &*digest : nullptr);
    } catch (const DownloadError& e) {
      // From streamDownload this case means too many bytes, which no resume can mend. A stall
      // keeps its partial.
      if (e.kind() == DownloadError::Case::invalidArtifact) clearPartial(partialFile);
      throw;
    }
    long status = response.statusCode;
    // Thrown before the file is looked at, since the body was dropped and an earlier partial is
    // still good for the next attempt.
    if (status == 429 || status == 503) throwRateLimited(response, "downloading " + path);
    // The requested range does not fit the server's file, and asking again from the same offset
    // would fail the same way, so the next attempt starts at byte 0.
    if (status == 416) {
      clearPartial(partialFile);
      throw DownloadError::invalidArtifact(path, "server rejected resume range (416)");
    }
    if (status < 200 || status > 299) throw DownloadError::downloadFailed(path, UnderlyingError::http(status));
    try {
      validateDownloadedArtifact(partialFile, &response, path, expectedSize);
    } catch (...) {
      clearPartial(partialFile);
      throw;
    }
    if (digest) {
      // The digest gathered on the way saves a second read. Only when it could not be computed is
      // the finished file read from disk.
      auto actual = digest->finish();
      if (!actual) actual = fileDigest();
      if (!digest->matches(*actual)) rejectContent(*actual);
    }
    std::error_code ec;
    fs::remove(validator, ec);
    return partialFile;
  });
}

// Makes a single request, without retries, resume or a published digest to compare with. The
// status is judged first, so an HTML page sent with a 404 is reported as the HTTP error and not as
// a bad artifact.
std::string fetchData(const Request& request, const std::string& description,
                      const std::optional<platform::http::SessionConfiguration>& configuration) {
  if (HFClient::offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
  std::optional<platform::http::Session> storage;
  const auto& session = sessionFor(configuration, storage);
  std::string data;
  Response response = session.fetch(request, data);
  long status = response.statusCode;
  if (status == 429 || status == 503) throwRateLimited(response, "fetching " + description);
  if (status < 200 || status > 299) throw DownloadError::downloadFailed(description, UnderlyingError::http(status));
  rejectHTMLContentType(response, description);
  if (data.empty()) throw DownloadError::invalidArtifact(description, "empty file");
  if (HFClient::looksLikeHTML(data))
    throw DownloadError::invalidArtifact(description, "response body begins with HTML markup");
  return data;
}

}  // namespace corva::FileDownloader
