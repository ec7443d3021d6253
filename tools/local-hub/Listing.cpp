/*
 * Answers a tree request with one page of a folder's entries as a JSON array. The request's parts
 * are joined to the served folder, the visible entries are collected and sorted, and the slice
 * from the cursor on is described, files with the size and hashes from RepositoryFiles::fileInfo.
 * When entries remain, a Link header carries the address of the next page. No state is kept
 * between pages, so each request reads the folder again.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/crypto/Digest.h"
#include "tools/local-hub/Hub.h"

namespace localhub {

namespace fs = std::filesystem;

void serveTree(Exchange& x, const std::vector<std::string>& parts, const std::vector<Fault>& faults) {
  const HttpRequest& req = x.req;
  const Options& options = x.hub.options;
  // parts: api models ORG REPO tree REV [PATH...]
  if (parts.size() < 6) return x.send(404, "application/json", "{\"error\":\"Not found\"}");
  std::vector<std::string> repoParts{parts[2], parts[3]};
  std::vector<std::string> inner(parts.begin() + 6, parts.end());
  auto repoDir = x.hub.files.join(repoParts);
  std::vector<std::string> all = repoParts;
  all.insert(all.end(), inner.begin(), inner.end());
  auto dir = x.hub.files.join(all);
  std::error_code ec;
  // The repository is checked before the folder so that each gets its own error text.
  if (!repoDir || !fs::is_directory(*repoDir, ec))
    return x.send(404, "application/json", "{\"error\":\"Repository not found\"}");
  if (!dir || !fs::is_directory(*dir, ec)) return x.send(404, "application/json", "{\"error\":\"Entry not found\"}");

  std::vector<fs::directory_entry> entries;
  for (const auto& e : fs::directory_iterator(*dir, ec)) {
    auto n = e.path().filename().string();
    if (!n.empty() && n[0] == '.') continue;
    // A link that leads out of the root is left out of the listing, as a request for it would be
    // refused.
    if (!x.hub.files.insideRoot(e.path())) continue;
    entries.push_back(e);
  }
  // The iterator promises no order, and the cursor is an index into this list, so pages fit
  // together only when the order is the same each time.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });

  size_t cursor = 0;
  for (const auto& kv : split(req.query, '&'))
    if (kv.rfind("cursor=", 0) == 0) cursor = static_cast<size_t>(std::atoll(kv.c_str() + 7));
  // With 5 entries and pages of 2, cursor 2 gives end 4 and a link to cursor=4; cursor 4 gives end
  // 5 and no link.
  size_t end = options.pageSize == 0 ? entries.size() : std::min(entries.size(), cursor + options.pageSize);

  std::string prefix;
  for (const auto& p : inner)
    if (!p.empty() && p != ".") prefix += p + "/";
  auto array = nlohmann::json::array();
  for (size_t i = cursor; i < end; ++i) {
    const auto& e = entries[i];
    std::string path = prefix + e.path().filename().string();
    nlohmann::json j;
    if (e.is_directory(ec)) {
      j = {{"type", "directory"}, {"oid", platform::crypto::sha1Hex(path)}, {"size", 0}, {"path", path}};
    } else {
      auto real = x.hub.files.insideRoot(e.path());
      auto info = real ? x.hub.files.fileInfo(*real) : std::nullopt;
      // A file that cannot be read is dropped, but the cursor still counts it, so a page may be
      // shorter than the page size.
      if (!info) continue;
      j = {{"type", "file"}, {"size", info->size}, {"path", path}};
      if (info->size >= options.lfsThreshold) {
        // Git stores a large file as this small pointer text, so its oid is the blob id of the
        // pointer, while the content's SHA-256 goes under "lfs".
        std::string pointer = "version https://git-lfs.github.com/spec/v1\noid sha256:" + info->sha256 + "\nsize " +
                              std::to_string(info->size) + "\n";
        // The NUL after the length is added as a one-character string, since a "\0" literal would
        // be taken as an empty C string.
        j["oid"] = platform::crypto::sha1Hex("blob " + std::to_string(pointer.size()) + std::string(1, '\0') + pointer);
        j["lfs"] = {{"oid", info->sha256}, {"size", info->size}, {"pointerSize", pointer.size()}};
      } else {
        j["oid"] = info->blobSHA1;
      }
    }
    array.push_back(j);
  }
  Headers extra;
  if (end < entries.size()) {
    const Fault* elsewhere = findFault(faults, "next-host");
    std::string host = elsewhere && !elsewhere->args.empty() ? elsewhere->args[0] : std::string();
    extra.emplace_back("Link",
                       "<" + x.hostBase(host) + req.path + "?cursor=" + std::to_string(end) + ">; rel=\"next\"");
  }
  x.send(200, "application/json", array.dump(), extra);
}

}  // namespace localhub
