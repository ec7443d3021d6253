/*
 * Decides from the files on disk whether a cached model repository can be used, and repairs the
 * folder when it cannot. A marker file ties a repository folder to a pinned revision, and a folder
 * without one stands for "main". Completeness is structural: incompleteFiles runs
 * validateCompiledModelLayout on compiled bundles, which in turn asks missingProgramFile, and also
 * looks for leftover partial downloads; digests are not compared here. The repairs delete and
 * recreate paths without taking a lock, so the caller has to hold the one for the repository.
 */
#include "engine/models/ModelCache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "engine/models/StoreSupport.h"

namespace corva::ModelCache {
namespace fs = std::filesystem;

namespace {

using store::logger;

// symlink_status does not follow links, so a dangling link counts as existing. A path that cannot
// be examined counts as absent.
bool itemExists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// stat follows links, so a link to a missing or empty file counts as missing here.
bool missingOrEmpty(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) != 0 || st.st_size == 0;
}

bool hasPartialInside(const fs::path& folder) {
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) return false;  // cannot be enumerated: counts as complete
  for (; it != end; it.increment(ec)) {
    if (ec) return false;
    // extension() gives the last suffix, so "w.bin.partial" counts but a lone "w.bin.partial.etag"
    // does not.
    if (it->path().extension() == ".partial") return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> readRevisionMarker(const fs::path& repoFolder) {
  auto text = store::readOwnFile(repoFolder / revisionMarkerName, 4096);
  if (!text) return std::nullopt;
  return store::trimmed(*text);
}

bool revisionMatches(const fs::path& repoFolder, const std::string& revision) {
  auto marker = readRevisionMarker(repoFolder);
  if (marker) return *marker == revision;
  // A folder that does not exist has no marker either, so it matches "main" as well.
  return revision == "main";
}

std::vector<std::string> incompleteFiles(const fs::path& folder, const std::set<std::string>& requiredFiles) {
  std::vector<std::string> missing;
  for (const auto& name : requiredFiles) {
    fs::path p = folder / name;
    bool complete;
    // A bundle with a ".partial" file inside is an unfinished download even if its layout already
    // passes. Names without this ending just have to exist.
    if (name.ends_with(".mlmodelc")) {
      try {
        validateCompiledModelLayout(p, name);
        complete = !hasPartialInside(p);
      } catch (const FileError&) {
        complete = false;
      }
    } else {
      complete = itemExists(p);
    }
    if (!complete) missing.push_back(name);
  }
  std::sort(missing.begin(), missing.end());
  return missing;
}

void validateCompiledModelLayout(const fs::path& path, const std::string& name) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  if (ec || status.type() == fs::file_type::not_found)
    throw FileError(FileError::Code::fileNotFound, path, "Model file not found: " + name);
  if (status.type() != fs::file_type::directory)
    throw FileError(FileError::Code::fileCorrupt, path, "Model path is not a directory: " + name);
  if (!itemExists(path / "coremldata.bin")) {
    logger().error("Missing coremldata.bin in " + name);
    throw FileError(FileError::Code::fileCorrupt, path / "coremldata.bin", "Missing coremldata.bin in model: " + name);
  }
  if (auto missing = missingProgramFile(path)) {
    logger().error("Missing " + *missing + " in " + name);
    throw FileError(FileError::Code::fileCorrupt, path / *missing, "Missing " + *missing + " in model: " + name);
  }
}

std::optional<std::string> missingProgramFile(const fs::path& modelFolder) {
  if (auto program = store::readFile(modelFolder / "model.mil")) {
    // A program text that was cut short usually lacks its closing brace, so the last visible
    // character is tested.
    size_t end = program->find_last_not_of(" \t\n\r");
    if (end == std::string::npos || (*program)[end] != '}') return std::string("model.mil");
    std::set<std::string> references;
    static constexpr std::string_view marker = "@model_path/";
    size_t pos = 0;
    while ((pos = program->find(marker, pos)) != std::string::npos) {
      pos += marker.size();
      // In "@model_path/weights/weight.bin" the reference runs up to the closing quote and gives
      // "weights/weight.bin". The set drops repeats, so a weight file named many times is checked
      // once.
      size_t quote = program->find('"', pos);
      std::string ref = program->substr(pos, quote == std::string::npos ? std::string::npos : quote - pos);
      if (!ref.empty()) references.insert(ref);
      if (quote == std::string::npos) break;
      pos = quote;
    }
    for (const auto& ref : references)
      if (missingOrEmpty(modelFolder / ref)) return ref;
    return std::nullopt;
  }
  {
    struct stat st {};
    // Without a readable model.mil, a non-empty model.espresso.net is accepted as the program.
    if (::stat((modelFolder / "model.espresso.net").c_str(), &st) == 0 && st.st_size >= 1) return std::nullopt;
  }
  // With neither program file the folder may be a container of models, so subfolders that hold a
  // coremldata.bin are checked recursively. A missing program in "model0" comes back as
  // "model0/model.mil".
  std::vector<std::string> nested;
  std::error_code ec;
  fs::directory_iterator it(modelFolder, ec), end;
  if (ec) return std::string("model.mil");
  for (; it != end; it.increment(ec)) {
    if (ec) return std::string("model.mil");
    auto n = it->path().filename().string();
    if (n == "analytics") continue;
    if (itemExists(it->path() / "coremldata.bin")) nested.push_back(n);
  }
  if (nested.empty()) return std::string("model.mil");
  std::sort(nested.begin(), nested.end());
  for (const auto& n : nested)
    if (auto inner = missingProgramFile(modelFolder / n)) return n + "/" + *inner;
  return std::nullopt;
}

void prepareForDownload(const fs::path& repoFolder, const std::string& revision) {
  if (revisionMatches(repoFolder, revision)) {
    fs::create_directories(repoFolder);
    return;
  }
  // The old folder goes as a whole, so files of two revisions cannot mix. "main" gets no marker,
  // because revisionMatches reads a missing one as "main".
  if (itemExists(repoFolder)) fs::remove_all(repoFolder);
  fs::create_directories(repoFolder);
  if (revision != "main") {
    store::writeFileAtomically(repoFolder / revisionMarkerName, revision + "\n");
  }
}

void purgeCorruptedFiles(const std::vector<std::string>& names, const fs::path& folder) {
  for (const auto& name : names) {
    // The validator has to go with its partial file, because it describes bytes that no longer
    // exist afterwards.
    for (const char* suffix : {"", ".partial", ".partial.etag"}) {
      fs::path p = folder / (name + suffix);
      if (!itemExists(p)) continue;
      std::error_code ec;
      fs::remove_all(p, ec);
      if (!ec)
        logger().info("Deleted corrupted cache entry at " + p.string());
      else if (ec != std::errc::no_such_file_or_directory)
        logger().warning("Failed to delete " + p.string() + ": " + ec.message());
    }
  }
}

std::vector<std::string> missingModels(const fs::path& folder, const std::set<std::string>& models) {
  std::vector<std::string> missing;
  for (const auto& m : models)
    if (!itemExists(folder / m)) missing.push_back(m);
  return missing;
}

void createDirectoryRobustly(const fs::path& path) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return;
  fs::path current;
  // Walks down from the first part of the path to one that is missing or blocked, then creates the
  // rest in one call. A link to a directory passes, since is_directory follows it; a dangling link
  // is removed like a plain file.
  for (const auto& part : path) {
    current /= part;
    auto st = fs::symlink_status(current, ec);
    if (st.type() == fs::file_type::not_found) {
      fs::create_directories(path);
      return;
    }
    if (fs::is_directory(current, ec)) continue;
    logger().warning("Removing file blocking directory creation: " + current.string());
    fs::remove(current);
    fs::create_directories(path);
    return;
  }
}

std::optional<int64_t> fileSize(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

std::vector<std::string> undersizedFiles(const std::vector<RemoteFile>& remote, const fs::path& folder,
                                         const std::optional<std::string>& subPath) {
  std::vector<std::string> out;
  for (const auto& file : remote) {
    // A size of 0 or -1 gives nothing to compare with.
    if (file.size <= 0) continue;
    std::string local = file.path;
    // With subPath "int8", the listed "int8/a.bin" is looked up as "a.bin". A missing file counts
    // as 0 bytes, so with 500 published it appears as "a.bin (0/500 bytes)".
    if (subPath && local.rfind(*subPath + "/", 0) == 0) local = local.substr(subPath->size() + 1);
    int64_t size = fileSize(folder / local).value_or(0);
    if (size < file.size)
      out.push_back(local + " (" + std::to_string(size) + "/" + std::to_string(file.size) + " bytes)");
  }
  return out;
}

}  // namespace corva::ModelCache
