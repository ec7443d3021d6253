/*
 * Walks a repository's tree listing one folder at a time and returns its files with path, size and
 * content identifier. listTree starts the recursion in listFolder, which asks the PageFetch for a
 * page, vets its entries, goes into wanted folders on the spot and follows the pagination link
 * until there is none. The network sits behind PageFetch: fetch builds the plain one and retrying
 * wraps it, so the lister judges a page after the retries are done. An exception ends the whole
 * listing, and the files gathered up to then are dropped.
 */
#include "engine/models/HFTreeLister.h"

#include <set>

#include <nlohmann/json.hpp>

#include "engine/models/HFClient.h"
#include "engine/models/ModelRegistry.h"
#include "engine/models/RetryPolicy.h"
#include "engine/models/StoreSupport.h"
#include "engine/shared/AppLogger.h"
#include "platform/http/Url.h"
#include "platform/text/Escape.h"

namespace corva::HFTreeLister {
namespace {

// Listed paths become local paths, so anything that could leave the model folder is refused.
bool isUnsafe(const std::string& path) {
  // Whole components are compared, so "a/../b" is refused while "a..b/c" passes. An embedded NUL
  // is refused because C file calls would cut the path short there.
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return true;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view component(path.data() + start, (slash == std::string::npos ? path.size() : slash) - start);
    if (component == "..") return true;
    if (slash == std::string::npos) return false;
    start = slash + 1;
  }
}

std::vector<RemoteFile> listFolder(const std::string& repoRemotePath, const std::string& revision,
                                   const std::string& startingAt, const IncludeRule& include, const PageFetch& fetch) {
  std::string p = "tree/" + revision;
  // Listed folder names are the server's text: encoded, a '?', '#' or space in one stays part of the path.
  if (!startingAt.empty()) p += "/" + platform::http::percentEncodePath(startingAt);
  std::string pageURL = ModelRegistry::apiModels(repoRemotePath, p);
  std::vector<RemoteFile> results;
  std::set<std::string> requested;

  for (;;) {
    requested.insert(pageURL);
    Page page = fetch(pageURL);
    long status = page.response.statusCode;
    // Tested before the body is parsed, since a rate-limit answer need not be JSON. Other error
    // statuses are judged by their body: an HTML page, text that does not parse or a non-array
    // throws.
    if (status == 429 || status == 503) {
      std::string what = startingAt.empty() ? "listing files" : "listing files in " + startingAt;
      throw DownloadError::rateLimited(static_cast<int>(status),
                                       "Rate limited while " + what + " (HTTP " + std::to_string(status) + ")");
    }
    HFClient::validateJSONResponse(page.data, startingAt);
    auto json = nlohmann::json::parse(page.data);
    if (!json.is_array()) throw DownloadError::invalidResponse();
    // The page is checked as a whole before an entry is used, so a malformed one causes no nested
    // requests.
    for (const auto& entry : json)
      if (!entry.is_object()) throw DownloadError::invalidResponse();

    for (const auto& entry : json) {
      auto pathIt = entry.find("path");
      auto typeIt = entry.find("type");
      if (pathIt == entry.end() || !pathIt->is_string() || typeIt == entry.end() || !typeIt->is_string()) continue;
      std::string path = pathIt->get<std::string>();
      if (isUnsafe(path))
        throw DownloadError::invalidArtifact(path, "listed path is absolute or leaves the model folder");
      std::string type = typeIt->get<std::string>();
      // While "a/b" is being listed, the folder "a/b/c" passes, but "a/b" itself and "a/bc" are
      // refused.
      if (type == "directory") {
        // Each nested listing must go deeper, or a folder that lists itself would recurse forever.
        if (!startingAt.empty() &&
            !(path.size() > startingAt.size() + 1 && path.starts_with(startingAt) && path[startingAt.size()] == '/'))
          throw DownloadError::invalidArtifact(path, "listed folder is not inside the folder being listed");
        // The rule runs before the recursion, so an unwanted folder costs no request.
        if (include && !include(path, true)) continue;
        auto nested = listFolder(repoRemotePath, revision, path, include, fetch);
        results.insert(results.end(), nested.begin(), nested.end());
      } else if (type == "file") {
        if (include && !include(path, false)) continue;
        RemoteFile file;
        file.path = path;
        auto sizeIt = entry.find("size");
        // -1 stands for a size that is absent or not an integer, which keeps it apart from a file
        // published as empty.
        file.size = (sizeIt != entry.end() && sizeIt->is_number_integer()) ? sizeIt->get<int64_t>() : -1;
        auto lfs = entry.find("lfs");
        // For a file in Git LFS the entry's own oid names the small pointer blob, not the content.
        // It is therefore not used even when the lfs object has no oid; the file then carries no
        // identifier.
        if (lfs != entry.end() && lfs->is_object()) {
          auto oid = lfs->find("oid");
          if (oid != lfs->end() && oid->is_string())
            file.contentID = ContentID{ContentID::Kind::lfsSHA256, oid->get<std::string>()};
        } else {
          auto oid = entry.find("oid");
          if (oid != entry.end() && oid->is_string())
            file.contentID = ContentID{ContentID::Kind::gitBlobSHA1, oid->get<std::string>()};
        }
        results.push_back(std::move(file));
      }
    }

    auto next = HFClient::nextPageURL(page.response);
    if (!next) return results;
    // The addresses requested for this folder are all remembered, so a longer cycle such as A, B,
    // A is caught too. The files gathered so far are still returned.
    if (requested.count(*next)) {
      AppLogger("HFTreeLister")
          .warning("Pagination cursor for " + (startingAt.empty() ? std::string("repo root") : startingAt) +
                   " repeats " + platform::text::outsideText(*next) + "; stopping after " +
                   std::to_string(requested.size()) + " page(s).");
      return results;
    }
    pageURL = *next;
  }
}

}  // namespace

PageFetch fetch(const platform::http::Session& session) {
  // The session is captured by reference, so it must outlive the returned function.
  return [&session](const std::string& url) {
    if (HFClient::offlineMode()) {
      auto parsed = platform::http::parseURL(url);
      throw DownloadError::networkDisabled("listTree(" + (parsed ? parsed->path : url) + ")");
    }
    platform::http::Request request;
    request.url = url;
    request.timeout = 1800;
    request.maxBodyBytes = int64_t{64} << 20;  // listing pages are kilobytes
    HFClient::authorize(request);
    Page page;
    page.response = session.fetch(request, page.data);
    return page;
  };
}

PageFetch retrying(PageFetch fetch, int maxAttempts, double minBackoff) {
  return [fetch = std::move(fetch), maxAttempts, minBackoff](const std::string& url) {
    auto parsed = platform::http::parseURL(url);
    const std::string label = "listing " + platform::text::outsideText(parsed ? parsed->path : url);
    return RetryPolicy::withRetry<Page>(label, maxAttempts, minBackoff, store::logger(), [&](int attempt) {
      Page page = fetch(url);
      const long status = page.response.statusCode;
      // With four attempts, a 500 on one of the first three throws and is retried, while on the
      // fourth the page is returned. A 404 is returned at once.
      if (attempt >= maxAttempts || status < 429 || (status > 429 && status < 500) || status > 599) return page;
      DownloadError error =
          status == 429 || status == 503
              ? DownloadError::rateLimited(static_cast<int>(status),
                                           "Rate limited while listing files (HTTP " + std::to_string(status) + ")")
              : DownloadError::downloadFailed(label, UnderlyingError::http(status));
      // The hint wraps the same error, so the server's delay reaches withRetry together with the
      // cause.
      if (auto delay = HFClient::retryAfter(page.response))
        throw RetryPolicy::RetryAfterHint(std::make_exception_ptr(error), *delay);
      throw error;
    });
  };
}

std::vector<RemoteFile> listTree(const std::string& repoRemotePath, const std::string& revision,
                                 const std::string& startingAt, const IncludeRule& include, const PageFetch& fetch) {
  return listFolder(repoRemotePath, revision, startingAt, include, fetch);
}

}  // namespace corva::HFTreeLister
