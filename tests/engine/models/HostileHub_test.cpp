// The model store against a hub that misbehaves: pages and files that lead elsewhere, bodies that
// are not the published content, flaky listings, text meant to fool a reader of the logs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "engine/models/ContentDigest.h"
#include "engine/models/FileDownloader.h"
#include "engine/models/ModelCache.h"
#include "engine/models/ModelHub.h"
#include "engine/models/VerifiedFiles.h"
#include "platform/crypto/Digest.h"
#include "platform/text/Escape.h"
#include "tests/engine/models/Fixtures.h"

namespace corva {
namespace {

namespace fs = std::filesystem;
using testfixtures::countContaining;
using vantrel::testing::LocalHub;
using vantrel::testing::readFile;
using vantrel::testing::writeFile;

const std::string bundle = "v3/fp16/Sortformer_v2.1.mlmodelc";
const std::string weight = bundle + "/weights/weight.bin";  // large: listed with an lfs SHA-256
const std::string program = bundle + "/model.mil";          // small: listed with its git blob SHA-1
const std::string resolve = "/Tarnwell/diar-streaming-sortformer-coreml/resolve/main/";
const std::string tree = "/api/models/Tarnwell/diar-streaming-sortformer-coreml/tree/main";

// Leaves the hub stopped after filling the repository, because the tests differ in the options
// they start it with and some restart it per case. The token variables start out unset, so a test
// that wants a token has to set one.
class HostileHubTest : public ::testing::Test, protected testfixtures::HubTest {
 protected:
  void SetUp() override {
    hubRepo_ = root_.path() / "Tarnwell" / "diar-streaming-sortformer-coreml";
    testfixtures::writeBundle(hubRepo_ / bundle, 300000, 11);
    writeFile(hubRepo_ / "config.json", "{\"a\":1}");
  }
  fs::path local(const std::string& path = "") const { return cache_.path() / "sortformer" / path; }
  void download() const { ModelHub::download(Repo::sortformer, cache_.path(), bundle); }
  // The bundles are files for the store, not programs: a load ends in the runtime's error.
  void loadOnce() const {
    // ModelError alone is swallowed, as the expected end of a load. A download error would still
    // escape and fail the test.
    try {
      ModelHub::loadModelsOnce(Repo::sortformer, {bundle}, cache_.path(), platform::ml::ComputeUnits::all, bundle);
    } catch (const platform::ml::ModelError&) {}
  }

  fs::path hubRepo_;
};

TEST_F(HostileHubTest, TheTokenGoesOnlyToTheHubItself) {
  LocalHub::Options o = LocalHub::serving(root_.path(), /*pageSize=*/1);
  o.alsoBind = {"127.0.0.2"};
  startHub(o);
  // Replaces the fixture's unset HF_TOKEN until the test ends, so the authorize calls at the
  // bottom run with a token available and a missing header has to come from the address.
  vantrel::testing::ScopedEnv token("HF_TOKEN", "secret-token");
  const std::string elsewhere = "http://127.0.0.2:" + std::to_string(hub_->port());

  // Every listing page names its successor on the second host.
  hub_->setFaults(tree + "* next-host 127.0.0.2\n");
  download();
  EXPECT_EQ(readFile(local(weight)), readFile(hubRepo_ / weight));
  // A small file fetched straight from the second host, as a vocabulary may be.
  ModelHub::fetchFile(elsewhere + resolve + "config.json", "config.json");
  int away = 0, home = 0;
  for (const auto& line : hub_->requestLog()) {
    if (line.find(" local=127.0.0.2") != std::string::npos) {
      ++away;
      EXPECT_NE(line.find(" auth=none"), std::string::npos) << line;
    } else {
      ++home;
      EXPECT_NE(line.find(" auth=bearer"), std::string::npos) << line;
    }
  }
  // Without these counts the loop above would also pass if no request had reached the second host.
  EXPECT_GE(away, 3) << "the later pages and the direct fetch reached the second host";
  EXPECT_GE(home, 1);

  platform::http::Request other;
  other.url = elsewhere + resolve + "config.json";
  HFClient::authorize(other);
  EXPECT_EQ(other.headers.get("Authorization"), std::nullopt);
  // Loopback addresses that differ from the hub's in scheme, host name or port. Each must go
  // without a token, so reaching the same machine is not enough.
  for (const char* url : {"https://127.0.0.1", "http://localhost", "http://127.0.0.1:1"}) {
    platform::http::Request r;
    r.url = std::string(url) + resolve + "config.json";
    HFClient::authorize(r);
    EXPECT_EQ(r.headers.get("Authorization"), std::nullopt) << url;
  }
}

// A download here takes two steps: the hub, asked with the token, sends the client on to storage
// on the second host, which must be asked without it. The log holds both requests.
TEST_F(HostileHubTest, ARedirectToAnotherHostCarriesNoToken) {
  LocalHub::Options o = LocalHub::serving(root_.path());
  o.alsoBind = {"127.0.0.2"};
  o.redirectHost = "127.0.0.2";
  startHub(o);
  vantrel::testing::ScopedEnv token("HF_TOKEN", "secret-token");
  download();
  EXPECT_EQ(readFile(local(weight)), readFile(hubRepo_ / weight));
  for (const auto& line : hub_->requestLog()) {
    if (line.find("/_storage/") != std::string::npos) {
      EXPECT_NE(line.find(" auth=none local=127.0.0.2"), std::string::npos) << line;
    } else {
      EXPECT_NE(line.find(" auth=bearer"), std::string::npos) << line;
    }
  }
}

TEST_F(HostileHubTest, ABodyThatIsNotThePublishedContentIsFetchedOnceMoreThenRefused) {
  struct Case {
    std::string path;
    const char* digest;
  };
  // One file for each kind of published digest. Each round starts a new hub and clears the cache,
  // since a file kept from the round before would leave nothing to fetch.
  for (const Case& c : {Case{weight, "SHA-256"}, Case{program, "git blob SHA-1"}}) {
    SCOPED_TRACE(c.path);
    startHub();
    fs::remove_all(local());

    // Once: the second fetch brings the real bytes.
    hub_->setFaults(resolve + c.path + " corrupt times=1\n");
    download();
    EXPECT_EQ(readFile(local(c.path)), readFile(hubRepo_ / c.path));
    // The corrupt answer is logged as 200 too, so its status gives nothing away; the two entries
    // are the bad body and the good one.
    EXPECT_EQ(countContaining(hub_->requestLog(), resolve + c.path + " 200"), 2);

    // Always: two fetches, then one error naming the file; nothing is kept.
    fs::remove_all(local());
    hub_->clearLog();
    hub_->setFaults(resolve + c.path + " corrupt\n");
    try {
      download();
      FAIL() << "expected contentMismatch";
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Case::contentMismatch);
      const std::string what = e.what();
      EXPECT_EQ(
          what.rfind("Downloaded artifact for " + c.path + " does not match its published " + c.digest + " (expected ",
                     0),
          0u)
          << what;
      EXPECT_EQ(what.find('\n'), std::string::npos);
    }
    EXPECT_EQ(countContaining(hub_->requestLog(), resolve + c.path + " 200"), 2);
    EXPECT_FALSE(fs::exists(local(c.path)));
    // A leftover partial would let the next run resume from bytes already known to be wrong.
    EXPECT_FALSE(fs::exists(local(c.path + ".partial")));
    hub_.reset();
  }
}

TEST_F(HostileHubTest, AResumedPartialWithAlteredBytesIsDiscarded) {
  startHub();
  // A partial file of the right length as far as it goes, with a validator the hub accepts, but
  // one byte in it is not what the hub holds.
  std::string bytes = readFile(hubRepo_ / weight);
  // The first 100000 of 300000 bytes. XOR with a nonzero value is sure to change byte 5000, while
  // the length, and so the resume offset, stays the same.
  std::string prefix = bytes.substr(0, 100000);
  prefix[5000] ^= 0x55;
  writeFile(local(weight + ".partial"), prefix);
  // The validator is the quoted SHA-256 of the true content. With one the hub did not accept, the
  // whole file would be sent and the altered prefix would not be joined to new bytes.
  writeFile(local(weight + ".partial.etag"), "\"" + platform::crypto::sha256Hex(bytes) + "\"");
  download();
  EXPECT_EQ(readFile(local(weight)), bytes);
  auto log = hub_->requestLog();
  // First the rest is asked for from offset 100000. The joined file fails its digest because of
  // byte 5000, so the partial is dropped and a full fetch follows.
  EXPECT_EQ(countContaining(log, resolve + weight + " 206 range=bytes=100000-"), 1);
  EXPECT_EQ(countContaining(log, resolve + weight + " 200"), 1);
}

TEST_F(HostileHubTest, PlantedLinksForPartialsAreNeverWrittenThrough) {
  startHub();
  vantrel::testing::TempDir elsewhere;
  const fs::path victim = elsewhere.path() / "victim";
  const fs::path victimTag = elsewhere.path() / "victim.etag";
  writeFile(victim, "keep me");
  writeFile(victimTag, "keep me too");
  fs::create_directories(local(bundle + "/weights"));
  // The weights get both links, a partial and its validator, which is what a resumable download
  // looks like. Opening either for writing or appending would change the file it points to.
  fs::create_symlink(victim, local(weight + ".partial"));
  fs::create_symlink(victimTag, local(weight + ".partial.etag"));
  fs::create_symlink(victim, local(program + ".partial"));  // no validator: the other path
  download();
  EXPECT_EQ(readFile(victim), "keep me");
  EXPECT_EQ(readFile(victimTag), "keep me too");
  for (const auto& path : {weight, program}) {
    SCOPED_TRACE(path);
    // symlink_status does not follow links, so a link moved into the final place would be reported
    // as a link even if its target had the right content.
    EXPECT_EQ(fs::symlink_status(local(path)).type(), fs::file_type::regular);
    EXPECT_EQ(readFile(local(path)), readFile(hubRepo_ / path));
  }
}

TEST_F(HostileHubTest, ARecordThatIsNotAPlainSmallFileCountsAsNone) {
  startHub();
  download();
  const fs::path record = local(VerifiedFiles::recordName);
  ASSERT_TRUE(VerifiedFiles::Record::load(local()).find(weight));
  const std::string good = readFile(record);
  vantrel::testing::TempDir elsewhere;
  writeFile(elsewhere.path() / "copy.json", good);

  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const std::vector<Case> cases = {
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", record); }},
      {"link to a good record", [&] { fs::create_symlink(elsewhere.path() / "copy.json", record); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(record); }},
      {"oversized",
       [&] {
         writeFile(record, good);
         // Growing the file keeps the good record at its start and pads it with zero bytes to one
         // byte over the limit.
         ASSERT_EQ(::truncate(record.c_str(), static_cast<off_t>(VerifiedFiles::maxRecordBytes) + 1), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(record);
    c.plant();
    EXPECT_FALSE(VerifiedFiles::Record::load(local()).find(weight));
    // Loading with such a record is a cache without a record: the files are checked again and kept.
    hub_->clearLog();
    loadOnce();
    // No full fetch of the weights: they are checked where they lie and match, so losing the
    // record costs a check, not a download.
    EXPECT_EQ(countContaining(hub_->requestLog(), resolve + weight + " 200"), 0);
  }
}

TEST_F(HostileHubTest, ARevisionMarkerThatIsNotAPlainSmallFileCountsAsNone) {
  startHub();
  download();
  const fs::path marker = local(ModelCache::revisionMarkerName);
  for (const char* kind : {"fifo", "zero"}) {
    SCOPED_TRACE(kind);
    fs::remove(marker);
    writeFile(marker, "main\n");
    ASSERT_EQ(ModelCache::readRevisionMarker(local()), "main");
    fs::remove(marker);
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero has no end,
    // so a plain read would hang on either.
    if (std::string(kind) == "fifo")
      ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/zero", marker);
    EXPECT_FALSE(ModelCache::readRevisionMarker(local()));
    loadOnce();  // returns: nothing waits on the FIFO or reads /dev/zero
  }
}

TEST_F(HostileHubTest, ACachedFileChangedLaterIsVerifiedAgainAndFetchedAnew) {
  startHub();
  download();
  ASSERT_TRUE(fs::exists(local(VerifiedFiles::recordName)));
  const std::string good = readFile(hubRepo_ / weight);

  // A fifth of the weights overwritten in place: same size, new content.
  {
    std::string damaged = good;
    for (size_t i = 0; i < damaged.size() / 5; ++i) damaged[i] = 'x';
    writeFile(local(weight), damaged);
  }
  hub_->clearLog();
  loadOnce();
  EXPECT_EQ(readFile(local(weight)), good);
  EXPECT_EQ(countContaining(hub_->requestLog(), resolve + weight + " 200"), 1);

  // Only touched: checked again, kept, no request; the record takes the new time.
  hub_->clearLog();
  // The time moves back an hour while the content stays, so the record no longer fits and the
  // digest has to settle it.
  fs::last_write_time(local(weight), fs::last_write_time(local(weight)) - std::chrono::hours(1));
  loadOnce();
  EXPECT_TRUE(hub_->requestLog().empty()) << hub_->requestLog().front();
  auto record = VerifiedFiles::Record::load(local());
  EXPECT_EQ(VerifiedFiles::check(local(), record, weight), VerifiedFiles::State::unchanged);

  // A small file altered in place (same size) is fetched anew too.
  writeFile(local("config.json"), "{\"a\":2}");
  hub_->clearLog();
  loadOnce();
  EXPECT_EQ(readFile(local("config.json")), "{\"a\":1}");
  EXPECT_EQ(countContaining(hub_->requestLog(), resolve + "config.json 200"), 1);
}

// This bundle cannot run, so the load fails although its files are right. Fetching again helps
// when a digest differs; here the digests match, so the files stay. The search for /resolve/
// counts file requests and leaves listings out.
TEST_F(HostileHubTest, AnIntactVerifiedModelThatWillNotLoadIsNotFetchedAgain) {
  startHub();
  download();
  hub_->clearLog();
  vantrel::testing::StderrCapture err;
  EXPECT_THROW(ModelHub::loadModels(Repo::sortformer, {bundle}, cache_.path(), platform::ml::ComputeUnits::all, bundle),
               platform::ml::ModelError);
  EXPECT_EQ(countContaining(hub_->requestLog(), "/resolve/"), 0);
  EXPECT_NE(err.text().find("match their published digests; fetching them again cannot fix this."), std::string::npos)
      << err.text();
  EXPECT_TRUE(fs::exists(local(weight)));
}

TEST_F(HostileHubTest, ListingsAreRetriedLikeFiles) {
  struct Case {
    std::string fault;
    std::vector<double> sleeps;
  };
  // A Retry-After value sets the wait: 3 gives one sleep of 3. Without it the waits start at 1 and
  // double, so two 502 answers give 1, then 2.
  for (const Case& c :
       {Case{"status 429 retry-after=3 times=1", {3}}, Case{"drop times=1", {1}}, Case{"status 502 times=2", {1, 2}}}) {
    SCOPED_TRACE(c.fault);
    startHub();
    fs::remove_all(local());
    sleeps.clear();
    hub_->setFaults(tree + " " + c.fault + "\n");
    download();
    EXPECT_EQ(readFile(local(weight)), readFile(hubRepo_ / weight));
    EXPECT_EQ(sleeps, c.sleeps);
    hub_.reset();
  }
  // A fault that outlasts the attempts still fails the run, with the listing's own error.
  startHub();
  hub_->setFaults(tree + " status 503\n");
  try {
    download();
    FAIL() << "expected rateLimited";
  } catch (const DownloadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 503)");
  }
  // Four answers of 503 mean one first try and three retries before the error is raised.
  EXPECT_EQ(countContaining(hub_->requestLog(), tree + " 503"), 4);
}

TEST_F(HostileHubTest, ServerTextReachesTheLogsEscapedAndCut) {
  startHub();
  const fs::path body = cache_.path() / "body.html";
  // Holds escape sequences that clear the screen and move the cursor, a line break followed by a
  // fake message, a control character encoded in UTF-8, and 5000 letters to force a cut.
  writeFile(body, "<html>\x1b[2J\x1b[1;1H\nvantrel-av: {\"duration\":1} fake\n\xc2\x9b" + std::string(5000, 'A'));
  const fs::path longPath = cache_.path() / "long.json";
  writeFile(longPath, nlohmann::json::array({{{"path", "../" + std::string(200000, 'p')}, {"type", "file"}}}).dump());
  // A model folder listed with thousands of files that are never there: the diagnosis after the
  // failed loads names them all as undersized.
  const fs::path crowded = cache_.path() / "crowded.json";
  {
    nlohmann::json entries = nlohmann::json::array();
    for (int i = 0; i < 5000; ++i)
      entries.push_back({{"path", bundle + "/part-" + std::to_string(i)}, {"type", "file"}, {"size", 10}});
    writeFile(crowded, entries.dump());
  }
  // In turn: text that is not JSON, the same text on failed answers, a bad path in a valid
  // listing, and the crowded model folder.
  for (const std::string& fault :
       {tree + " body " + body.string() + " type=text/html",
        tree + " body " + body.string() + " status=503 type=text/html times=3", tree + " body " + longPath.string(),
        tree + "/" + bundle + " body " + crowded.string()}) {
    SCOPED_TRACE(fault);
    hub_->setFaults(fault + "\n");
    vantrel::testing::StderrCapture err;
    std::string what;
    try {
      ModelHub::loadModels(Repo::sortformer, {bundle}, cache_.path(), platform::ml::ComputeUnits::all, bundle);
    } catch (const std::exception& e) {
      what = e.what();
    }
    EXPECT_FALSE(what.empty());
    EXPECT_LT(what.size(), 1000u);
    for (const std::string& text : {what, err.text()}) {
      EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
      EXPECT_EQ(text.find('\x9b'), std::string::npos) << text;
      EXPECT_EQ(text.find("\nvantrel-av:"), std::string::npos) << text;
    }
    EXPECT_EQ(what.find('\n'), std::string::npos);
    std::string logged = err.text();
    // Walks the log line by line. Each line must start with a bracket, so a line break let through
    // from the server would show up as a line without one. A last line without a newline ends with
    // the text.
    for (size_t at = 0; at < logged.size();) {
      size_t end = logged.find('\n', at);
      if (end == std::string::npos) end = logged.size();
      EXPECT_LT(end - at, 2000u) << logged.substr(at, 200);
      EXPECT_EQ(logged.compare(at, 1, "["), 0) << logged.substr(at, 200);
      at = end + 1;
    }
  }
}

// Valid UTF-8 such as an accented letter passes through. A control character that is valid UTF-8
// is written as its code point, while bytes that do not form valid UTF-8 are escaped one at a
// time.
TEST(OutsideText, EscapesWhatCouldEndOrForgeALineAndCutsLongText) {
  using platform::text::outsideText;
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"plain text, \xc3\xa9t\xc3\xa9", "plain text, \xc3\xa9t\xc3\xa9"},
           {"a\nb\rc\td", "a\\nb\\rc\\td"},
           {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
           {"c1 \xc2\x9b here", "c1 \\u009b here"},
           {"bad \xff\xc3 utf", "bad \\xff\\xc3 utf"},
       })
    EXPECT_EQ(outsideText(c.in), c.out) << c.in;
  EXPECT_EQ(outsideText(std::string(10, 'x'), 4), "xxxx... (6 more bytes)");
  EXPECT_EQ(outsideText(std::string(300, 'x')), std::string(300, 'x'));
  // The limit counts characters but the remainder is given in bytes: three characters take 6
  // bytes, the two kept take 4, and 2 are left.
  EXPECT_EQ(outsideText("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9... (2 more bytes)");
}

}  // namespace
}  // namespace corva
