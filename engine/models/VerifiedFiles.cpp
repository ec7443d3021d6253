/*
 * Keeps a JSON record of verified files and compares it with what is on disk. A matching size and
 * modification time settles a check cheaply; the content is hashed only when the time differs or
 * the caller asks for a thorough check. Checks never alter the record: the caller has to mark a
 * file verified again and save, or a file with a new time is hashed at each check.
 */
#include "engine/models/VerifiedFiles.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "engine/models/ContentDigest.h"
#include "engine/models/StoreSupport.h"

namespace corva::VerifiedFiles {
namespace fs = std::filesystem;

namespace {

// Follows links, so a link to a regular file yields the target's size and time. Seconds and
// nanoseconds join into one number: 5 s and 20 ns become 5000000020.
std::optional<std::pair<int64_t, int64_t>> sizeAndTime(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair<int64_t, int64_t>{static_cast<int64_t>(st.st_size),
                                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// Matches whole path components: the prefix "Encoder" covers "Encoder" and "Encoder/a", but not
// "Encoder2/a".
bool under(const std::string& path, const std::string& prefix) {
  return prefix.empty() || path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

}  // namespace

Record Record::load(const fs::path& repoFolder) {
  Record record;
  auto text = store::readOwnFile(repoFolder / recordName, maxRecordBytes);
  if (!text) return record;
  // A damaged record only costs verification: its files count as never verified.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  // With exceptions turned off, a parse failure gives a discarded value, which is not an object
  // and so ends here too.
  if (!json.is_object()) return record;
  auto files = json.find("files");
  if (files == json.end() || !files->is_object()) return record;
  for (const auto& [path, value] : files->items()) {
    // A malformed entry is dropped by itself; the others still load.
    if (!value.is_object()) continue;
    auto size = value.find("size");
    auto modified = value.find("modifiedNs");
    auto kind = value.find("kind");
    auto digest = value.find("digest");
    if (size == value.end() || !size->is_number_integer() || modified == value.end() ||
        !modified->is_number_integer() || kind == value.end() || !kind->is_string() || digest == value.end() ||
        !digest->is_string())
      continue;
    Entry e;
    e.size = size->get<int64_t>();
    e.modifiedNs = modified->get<int64_t>();
    const std::string k = kind->get<std::string>();
    // These names must match the ones save writes. An entry of another kind is skipped, as its
    // digest could not be compared.
    if (k == "sha256")
      e.content.kind = ContentID::Kind::lfsSHA256;
    else if (k == "git-blob-sha1")
      e.content.kind = ContentID::Kind::gitBlobSHA1;
    else
      continue;
    e.content.value = digest->get<std::string>();
    record.entries_[path] = std::move(e);
  }
  return record;
}

void Record::save(const fs::path& repoFolder) const {
  nlohmann::json files = nlohmann::json::object();
  for (const auto& [path, e] : entries_) {
    files[path] = {{"size", e.size},
                   {"modifiedNs", e.modifiedNs},
                   {"kind", e.content.kind == ContentID::Kind::lfsSHA256 ? "sha256" : "git-blob-sha1"},
                   {"digest", e.content.value}};
  }
  nlohmann::json doc = {{"files", files}};
  store::writeFileAtomically(repoFolder / recordName, doc.dump(1) + "\n");
}

// Does no hashing itself: the caller must already have matched the content. If no regular file is
// there, an older entry is erased so that it cannot vouch for a missing file.
void Record::markVerified(const fs::path& repoFolder, const std::string& relativePath, const ContentID& content) {
  auto stamp = sizeAndTime(repoFolder / relativePath);
  if (!stamp) {
    entries_.erase(relativePath);
    return;
  }
  entries_[relativePath] = Entry{stamp->first, stamp->second, content};
}

void Record::forget(const std::string& relativePath) { entries_.erase(relativePath); }

// The pointer refers into the map and dangles once that entry is erased.
const Entry* Record::find(const std::string& relativePath) const {
  auto it = entries_.find(relativePath);
  return it == entries_.end() ? nullptr : &it->second;
}

State check(const fs::path& repoFolder, const Record& record, const std::string& relativePath, bool thorough) {
  const Entry* entry = record.find(relativePath);
  if (!entry) return State::unrecorded;
  const fs::path file = repoFolder / relativePath;
  std::error_code ec;
  // Looks at the link itself, so a dangling link is not "gone"; the stat below then fails and it
  // counts as changed.
  if (fs::symlink_status(file, ec).type() == fs::file_type::not_found) return State::gone;
  auto stamp = sizeAndTime(file);
  // A different size proves different content, so no hash is needed.
  if (!stamp || stamp->first != entry->size) return State::changed;
  const bool untouched = stamp->second == entry->modifiedNs;
  if (untouched && !thorough) return State::unchanged;
  if (!contentMatches(file, entry->content)) return State::changed;
  // The content matched: an untouched file reaches this point only in a thorough check, and one
  // with a new time is reverified.
  return untouched ? State::unchanged : State::reverified;
}

// Paths come out in the map's sorted order. Files that are gone are left out of both lists, and
// `reverified` is appended to without being cleared.
std::vector<std::string> changedFiles(const fs::path& repoFolder, const Record& record, const std::string& prefix,
                                      bool thorough, std::vector<std::string>* reverified) {
  std::vector<std::string> changed;
  for (const auto& [path, entry] : record.entries()) {
    if (!under(path, prefix)) continue;
    switch (check(repoFolder, record, path, thorough)) {
      case State::changed: changed.push_back(path); break;
      case State::reverified:
        if (reverified) reverified->push_back(path);
        break;
      default: break;
    }
  }
  return changed;
}

}  // namespace corva::VerifiedFiles
