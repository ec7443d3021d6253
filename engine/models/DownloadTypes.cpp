/*
 * Builds the error values of the download code: a factory per case composes the text for what()
 * and fills the fields that belong to that case, leaving the others at their defaults. The helper
 * shown treats outside text on its way into the message, while the fields keep the strings as they
 * were passed in. Code that logs path() or reason() therefore has to treat them itself. The path
 * field also carries an operation or a repository name, so kind() must be read first.
 */
#include "engine/models/DownloadTypes.h"

#include "platform/text/Escape.h"

namespace corva {
namespace {

// Paths, bodies and headers in these texts come from the hub, which may send anything.
std::string shown(const std::string& text) { return platform::text::outsideText(text); }

}  // namespace

// Status 404 gives domain "HTTP", code 404 and a description ending in "(HTTP error 404.)".
UnderlyingError UnderlyingError::http(long status) {
  // The platform's wording for an error of a custom domain, which is what callers have always seen.
  return {"HTTP", status, "The operation couldn\u2019t be completed. (HTTP error " + std::to_string(status) + ".)"};
}

DownloadError DownloadError::rateLimited(int statusCode, const std::string& message) {
  DownloadError e(Case::rateLimited, "Hugging Face rate limit encountered: " + shown(message));
  e.statusCode_ = statusCode;
  e.reason_ = message;
  return e;
}

DownloadError DownloadError::downloadFailed(const std::string& path, const UnderlyingError& underlying) {
  DownloadError e(Case::downloadFailed, "Failed to download " + shown(path) + ": " + shown(underlying.description));
  e.path_ = path;
  e.underlying_ = underlying;
  return e;
}

DownloadError DownloadError::modelNotFound(const std::string& path) {
  DownloadError e(Case::modelNotFound, "Model file not found: " + shown(path));
  e.path_ = path;
  return e;
}

DownloadError DownloadError::htmlErrorResponse(const std::string& path, const std::string& snippet) {
  DownloadError e(Case::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + shown(path) +
                                               " (rate limit or server issue): " + shown(snippet));
  e.path_ = path;
  e.reason_ = snippet;
  return e;
}

// FileDownloader::download deletes the partial file when a transfer ends with this case, so use it
// only for bytes that must not be resumed.
DownloadError DownloadError::invalidArtifact(const std::string& path, const std::string& reason) {
  DownloadError e(Case::invalidArtifact, "Downloaded artifact for " + shown(path) + " is invalid (" + shown(reason) +
                                             "); refusing to cache it.");
  e.path_ = path;
  e.reason_ = reason;
  return e;
}

DownloadError DownloadError::stalled(const std::string& path, double window) {
  // The text drops the fraction of the window, so 120.9 reads "120s" and 0.5 reads "0s"; window_
  // keeps the exact value.
  DownloadError e(Case::stalled, "Download of " + shown(path) + " stalled (no meaningful progress for " +
                                     std::to_string(static_cast<long long>(window)) + "s); cancelled for retry.");
  e.path_ = path;
  e.window_ = window;
  return e;
}

DownloadError DownloadError::networkDisabled(const std::string& operation) {
  DownloadError e(Case::networkDisabled, "CorvaAudio offline mode: " + shown(operation) + " blocked");
  e.path_ = operation;
  return e;
}

DownloadError DownloadError::modelMissing(const std::string& repo, const std::vector<std::string>& missing) {
  std::string joined;
  for (size_t i = 0; i < missing.size(); ++i) {
    // The separator goes before each name but the first: "a" and "b" give "a, b", and an empty
    // list leaves nothing after the colon.
    if (i) joined += ", ";
    joined += missing[i];
  }
  DownloadError e(Case::modelMissing, "CorvaAudio offline mode: required models missing for " + repo + ": " + joined);
  e.path_ = repo;
  e.missing_ = missing;
  return e;
}

DownloadError DownloadError::contentMismatch(const std::string& path, const ContentID& expected,
                                             const std::string& actual) {
  const char* digest = expected.kind == ContentID::Kind::lfsSHA256 ? "SHA-256" : "git blob SHA-1";
  DownloadError e(Case::contentMismatch, "Downloaded artifact for " + shown(path) + " does not match its published " +
                                             digest + " (expected " + shown(expected.value) + ", got " + actual +
                                             "); refusing to cache it.");
  e.path_ = path;
  // Only the computed identifier gets a field; the expected one survives in the message alone.
  e.reason_ = actual;
  return e;
}

DownloadError DownloadError::invalidResponse() {
  return DownloadError(Case::invalidResponse, "Received an invalid response from Hugging Face.");
}

}  // namespace corva
