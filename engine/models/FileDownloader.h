#pragma once
// One file streamed to "<file>.partial" with its validator in "<file>.partial.etag", resumed
// with Range/If-Range, watched for stalls, checked, and retried.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "engine/models/DownloadTypes.h"
#include "platform/http/HttpClient.h"

namespace corva {
class ContentDigest;
}

namespace corva::FileDownloader {

// (bytes written, expected total or -1)
using ByteProgress = std::function<void(int64_t bytesWritten, int64_t expectedTotal)>;

// Returns `partialFile` once it holds the complete, checked file; the caller moves it into place.
// With `expectedContent` the bytes must also have that published identifier: a mismatch discards
// the partial file and fetches once more from the start, and a second mismatch is final
// (DownloadError::contentMismatch).
std::filesystem::path download(const platform::http::Request& request, const std::string& path, int64_t expectedSize,
                               const std::filesystem::path& partialFile, const ByteProgress& onProgress = {},
                               int maxAttempts = 4, double minBackoff = 1.0,
                               const DownloadConfig& config = DownloadConfig::defaultConfig(),
                               const std::optional<platform::http::SessionConfiguration>& configuration = std::nullopt,
                               const std::optional<ContentID>& expectedContent = std::nullopt);

// One transfer into `destination`, appending on 206 from `resumeOffset`, truncating on other 2xx.
platform::http::Response streamDownload(
    const platform::http::Request& request, const std::filesystem::path& destination, int64_t resumeOffset,
    const std::string& path, int64_t minStallBytes, double stallWindow,
    const std::optional<platform::http::SessionConfiguration>& configuration = std::nullopt,
    const ByteProgress& onProgress = {}, const std::function<void(const platform::http::Response&)>& onResponse = {},
    int64_t maxBytes = -1,             // a larger body stops with invalidArtifact (-1: no limit)
    ContentDigest* digest = nullptr);  // fed every byte of the content, resumed prefix included

// Throws DownloadError::invalidArtifact for HTML, empty or wrongly sized files.
void validateDownloadedArtifact(const std::filesystem::path& file, const platform::http::Response* response,
                                const std::string& path, int64_t expectedSize);

// One in-memory fetch attempt (ModelHub::fetchFile retries it).
std::string fetchData(const platform::http::Request& request, const std::string& description,
                      const std::optional<platform::http::SessionConfiguration>& configuration = std::nullopt);

// Deletes the partial file and its validator, ignoring failures.
void clearPartial(const std::filesystem::path& partialFile);
std::filesystem::path validatorFile(const std::filesystem::path& partialFile);

}  // namespace corva::FileDownloader
