/*
 * Runs the file downloader against a hub on the local machine that serves a temporary folder, then
 * checks the bytes on disk, the hub's request log, the recorded retry waits and the error texts.
 * SetUp writes the file to be served; a test then starts the hub, may script a fault or plant a
 * partial file with its validator, and downloads. The hub has to be running before a request is
 * built, because the URL is taken from it. Offline mode, cancellation and the retry sleeper are
 * process-wide and are reset by the fixture's base class. The closing test drives ProgressReporter
 * alone, without a hub.
 */
#include "engine/models/FileDownloader.h"

#include <gtest/gtest.h>

#include "engine/models/ProgressReporter.h"
#include "platform/crypto/Digest.h"
#include "tests/engine/models/Fixtures.h"

namespace corva {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::LocalHub;
using vantrel::testing::readFile;
using vantrel::testing::writeFile;

// GoogleTest builds a new fixture object for each test, so the temporary folders, the hub and the
// recorded sleeps start out fresh. The bases are constructed before SetUp runs, so root_ and
// cache_ already exist there.
class FileDownloaderTest : public ::testing::Test, protected testfixtures::HubTest {
 protected:
  void SetUp() override {
    // Later literals follow from this length, such as the 200005 in the size mismatch text and the
    // range start 200000, so change them together.
    content_ = vantrel::testing::patternBytes(200000, 7);
    writeFile(root_.path() / "Org" / "repo" / "w.bin", content_);
    partial_ = cache_.path() / "w.bin.partial";
    // The quotes belong to the ETag value: the validator file and the If-Range text in the log
    // both hold them.
    etag_ = "\"" + platform::crypto::sha256Hex(content_) + "\"";
  }

  // Dereferences hub_, so startHub() must have run first. The header is filled in at every call,
  // so a token put in the environment before the call is picked up.
  platform::http::Request request(const std::string& file = "w.bin") const {
    platform::http::Request r;
    r.url = hub_->baseURL() + "/Org/repo/resolve/main/" + file;
    r.timeout = 30;
    HFClient::authorize(r);
    return r;
  }

  // An expected size of -1 means the published size is unknown, which turns off the checks that
  // compare against it. Errors pass straight through to the test.
  fs::path fetch(int64_t expected, int attempts = 4, DownloadConfig config = {}) {
    return FileDownloader::download(request(), "w.bin", expected, partial_, {}, attempts, 1.0, config);
  }

  // Keeps hub addresses of files and the storage addresses that redirects lead to, in the order
  // they were asked for. A redirected download therefore counts as two entries.
  std::vector<std::string> fileRequests() const {
    std::vector<std::string> out;
    for (const auto& l : hub_->requestLog())
      if (l.find("/resolve/") != std::string::npos || l.find("/_storage/") != std::string::npos) out.push_back(l);
    return out;
  }

  std::string content_, etag_;
  fs::path partial_;
};

TEST_F(FileDownloaderTest, FreshDownloadLeavesNoValidatorAndReportsProgress) {
  startHub();
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto done = FileDownloader::download(request(), "w.bin", static_cast<int64_t>(content_.size()), partial_,
                                       [&](int64_t w, int64_t t) { progress.emplace_back(w, t); });
  EXPECT_EQ(done, partial_);
  EXPECT_EQ(readFile(done), content_);
  // The validator is there to make a resume possible, so it has to be gone once the file is
  // complete.
  EXPECT_FALSE(fs::exists(FileDownloader::validatorFile(partial_)));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<int64_t, int64_t>(200000, 200000)));
  EXPECT_EQ(fileRequests().size(), 1u);
}

// With 123456 of 200000 bytes on disk, the range starts at 123456 and the remaining 76544 bytes
// are appended. The planted validator ends in a newline, and the 206 shows that it still matches
// the hub's ETag.
TEST_F(FileDownloaderTest, ResumeSendsRangeAndAppendsOn206) {
  startHub();
  writeFile(partial_, content_.substr(0, 123456));
  writeFile(FileDownloader::validatorFile(partial_), etag_ + "\n");
  auto done = fetch(static_cast<int64_t>(content_.size()));
  EXPECT_EQ(readFile(done), content_);
  auto log = fileRequests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" 206 range=bytes=123456- if-range=" + etag_), std::string::npos) << log[0];
}

// The outdated ETag goes out with the range, so the hub answers 200 with the whole file. The
// 150000 old bytes must be dropped: appending to them would give 350000 bytes. The single log
// entry shows that this same answer is used, without asking again.
TEST_F(FileDownloaderTest, ChangedFileAnswers200AndTheDownloadStartsOver) {
  startHub();
  writeFile(partial_, std::string(150000, 'o'));  // bytes of an older version of the file
  writeFile(FileDownloader::validatorFile(partial_), "\"an-older-etag\"");
  auto done = fetch(static_cast<int64_t>(content_.size()));
  EXPECT_EQ(readFile(done), content_);
  auto log = fileRequests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" 200 range=bytes=150000-"), std::string::npos) << log[0];
}

// Without a validator nothing ties the bytes on disk to the file now published, so they are
// overwritten by a plain request instead of being extended.
TEST_F(FileDownloaderTest, PartialWithoutValidatorIsFetchedFromTheStart) {
  startHub();
  writeFile(partial_, std::string(1000, 'z'));
  auto done = fetch(static_cast<int64_t>(content_.size()));
  EXPECT_EQ(readFile(done), content_);
  auto log = fileRequests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].find("range="), std::string::npos) << log[0];
}

// The expected size is known and the partial already has that length, so there is nothing left to
// ask for. With an unknown size the same files do lead to a request, as the rejected range test
// shows.
TEST_F(FileDownloaderTest, CompletePartialIsReturnedWithoutARequest) {
  startHub();
  writeFile(partial_, content_);
  writeFile(FileDownloader::validatorFile(partial_), etag_);
  auto done = fetch(static_cast<int64_t>(content_.size()));
  EXPECT_EQ(readFile(done), content_);
  EXPECT_FALSE(fs::exists(FileDownloader::validatorFile(partial_)));
  EXPECT_TRUE(fileRequests().empty());
}

TEST_F(FileDownloaderTest, LoginPageFailsWithItsContentTypeAndRemovesThePartial) {
  startHub();
  hub_->setFaults("/Org/repo/resolve/main/w.bin html\n");
  try {
    // With an unknown size the rejection cannot come from a length check, and with one attempt it
    // surfaces directly.
    fetch(-1, 1);
    FAIL() << "expected invalidArtifact";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Case::invalidArtifact);
    EXPECT_EQ(e.reason(), "server returned Content-Type: text/html; charset=utf-8");
  }
  // Both files must go, or a later call would try to resume on top of a web page.
  EXPECT_FALSE(fs::exists(partial_));
  EXPECT_FALSE(fs::exists(FileDownloader::validatorFile(partial_)));

  // This time the content type does not give the page away, so the first bytes of the body have
  // to.
  hub_->setFaults("/Org/repo/resolve/main/w.bin html-octet\n");
  try {
    fetch(-1, 1);
    FAIL() << "expected invalidArtifact";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.reason(), "response body begins with HTML markup");
  }
  EXPECT_FALSE(fs::exists(partial_));
}

TEST_F(FileDownloaderTest, SizeMismatchIsRejected) {
  startHub();
  try {
    fetch(static_cast<int64_t>(content_.size()) + 5, 1);
    FAIL() << "expected invalidArtifact";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.reason(), "size mismatch (expected 200005 bytes, got 200000)");
  }
  EXPECT_FALSE(fs::exists(partial_));
  // A body longer than published stops at the limit instead of filling the disk.
  std::vector<int64_t> written;
  // The limit is half the real length. Because the transfer is cut off before the full length is
  // known, the message says "at least", and the count after it depends on how the data arrived.
  // The test therefore compares the start of the text.
  try {
    FileDownloader::download(
        request(), "w.bin", 100000, partial_, [&](int64_t w, int64_t) { written.push_back(w); }, 1);
    FAIL() << "expected invalidArtifact";
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.kind(), DownloadError::Case::invalidArtifact);
    EXPECT_EQ(e.reason().rfind("size mismatch (expected 100000 bytes, got at least ", 0), 0u) << e.reason();
  }
  EXPECT_FALSE(fs::exists(partial_));
  ASSERT_FALSE(written.empty());
  EXPECT_LE(written.back(), 100000);
}

// The last byte has index 199999, so a range from 200000 cannot be met and the hub answers 416.
// That costs one attempt and one wait before the file is fetched whole.
TEST_F(FileDownloaderTest, RejectedRangeClearsBothFilesAndTheNextAttemptStartsAtZero) {
  startHub();
  // Unknown published size: the whole file on disk still resumes, past the end.
  writeFile(partial_, content_);
  writeFile(FileDownloader::validatorFile(partial_), etag_);
  auto done = fetch(-1);
  EXPECT_EQ(readFile(done), content_);
  auto log = fileRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" 416 range=bytes=200000-"), std::string::npos) << log[0];
  // In a log line the range stands between the status and the auth field, so a 200 followed
  // directly by auth= proves that no range was sent.
  EXPECT_NE(log[1].find(" 200 auth="), std::string::npos) << log[1];
  EXPECT_EQ(sleeps, (std::vector<double>{1}));
}

// A server delay of 120 is cut to 30, while 2.5 is below the cap and used as it is. The fixture's
// sleeper records the waits without sleeping.
TEST_F(FileDownloaderTest, RateLimitsWaitTheCappedServerDelay) {
  startHub();
  hub_->setFaults("/Org/repo/resolve/main/w.bin status 429 retry-after=120 times=1\n");
  EXPECT_EQ(readFile(fetch(static_cast<int64_t>(content_.size()))), content_);
  EXPECT_EQ(sleeps, (std::vector<double>{30}));

  // The finished partial would otherwise be returned without a request, and the 503 would never be
  // met.
  fs::remove(partial_);
  hub_->setFaults("/Org/repo/resolve/main/w.bin status 503 retry-after=2.5 times=1\n");
  EXPECT_EQ(readFile(fetch(static_cast<int64_t>(content_.size()))), content_);
  // The list keeps growing through a test, so the first wait is still in it.
  EXPECT_EQ(sleeps, (std::vector<double>{30, 2.5}));
}

// A 404 ends the download at once although four attempts are allowed. Two 502 answers use up two
// attempts, with waits of 1 and then 2, and the third request succeeds.
TEST_F(FileDownloaderTest, NotFoundIsFinalAndBadGatewayIsRetried) {
  startHub();
  hub_->setFaults("/Org/repo/resolve/main/w.bin status 404\n");
  try {
    fetch(-1);
    FAIL() << "expected downloadFailed";
  } catch (const DownloadError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to download w.bin: The operation couldn\u2019t be completed. (HTTP error 404.)");
  }
  EXPECT_EQ(fileRequests().size(), 1u);
  EXPECT_TRUE(sleeps.empty());

  // Without this the 404 request would be counted too, giving four instead of three.
  hub_->clearLog();
  hub_->setFaults("/Org/repo/resolve/main/w.bin status 502 times=2\n");
  EXPECT_EQ(readFile(fetch(-1)), content_);
  EXPECT_EQ(fileRequests().size(), 3u);
  EXPECT_EQ(sleeps, (std::vector<double>{1, 2}));
}

// The first answer breaks off after 70000 bytes. The second request can continue from there
// because the ETag of the first answer was saved along with its bytes.
TEST_F(FileDownloaderTest, TruncatedBodyIsResumedOnTheNextAttempt) {
  startHub();
  hub_->setFaults("/Org/repo/resolve/main/w.bin truncate 70000 times=1\n");
  auto done = fetch(static_cast<int64_t>(content_.size()));
  EXPECT_EQ(readFile(done), content_);
  auto log = fileRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(" 206 range=bytes=70000- if-range=" + etag_), std::string::npos) << log[1];
}

TEST_F(FileDownloaderTest, StalledTransferIsCancelledAndResumed) {
  startHub();
  hub_->setFaults("/Org/repo/resolve/main/w.bin stall 50000 for=30 times=1\n");
  // After 50000 bytes the hub goes quiet, so fewer than 10000 arrive within a window and the stall
  // is noticed long before the quiet ends. The messages print whole seconds, which is why a window
  // of 0.4 reads as 0s.
  DownloadConfig config;
  config.minStallBytes = 10000;
  config.stallWindow = 0.4;
  vantrel::testing::StderrCapture err;
  auto done = fetch(static_cast<int64_t>(content_.size()), 4, config);
  EXPECT_EQ(readFile(done), content_);
  EXPECT_NE(err.text().find("[WARN] [CorvaAudio.DownloadUtils] Download of w.bin stalled (<10000 bytes in 0s); "
                            "cancelling for retry.\n"),
            std::string::npos)
      << err.text();
  EXPECT_NE(err.text().find("failed: Download of w.bin stalled (no meaningful progress for 0s); cancelled for retry."),
            std::string::npos);
  auto log = fileRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(" 206 range=bytes=50000-"), std::string::npos) << log[1];
}

// The slowed transfer gives the callback time to ask for cancellation before the body is complete.
// How many bytes reach the disk varies, so the test checks bounds: at least 20000 and fewer than
// 200000.
TEST_F(FileDownloaderTest, CancellationStopsTheTransferAndKeepsThePartial) {
  startHub();
  hub_->setFaults("/Org/repo/resolve/main/w.bin slow 100000\n");
  int64_t seen = 0;
  EXPECT_THROW(FileDownloader::download(request(), "w.bin", static_cast<int64_t>(content_.size()), partial_,
                                        [&](int64_t written, int64_t) {
                                          seen = written;
                                          if (written >= 20000) platform::cancellation::request();
                                        }),
               platform::CancellationError);
  ASSERT_TRUE(fs::exists(partial_));
  EXPECT_GE(static_cast<int64_t>(fs::file_size(partial_)), 20000);
  EXPECT_LT(static_cast<int64_t>(fs::file_size(partial_)), static_cast<int64_t>(content_.size()));
  // The validator has to survive together with the partial, or the download below could not
  // resume.
  EXPECT_EQ(readFile(FileDownloader::validatorFile(partial_)), etag_);

  // The request to cancel is process-wide and would stop the next download as well.
  platform::cancellation::reset();
  hub_->setFaults("");
  EXPECT_EQ(readFile(fetch(static_cast<int64_t>(content_.size()))), content_);
  EXPECT_NE(fileRequests().back().find(" 206 range=bytes="), std::string::npos);
}

TEST_F(FileDownloaderTest, OfflineModeFailsBeforeAnyRequest) {
  startHub();
  HFClient::setOfflineMode(true);
  try {
    fetch(-1);
    FAIL() << "expected networkDisabled";
  } catch (const DownloadError& e) {
    EXPECT_EQ(std::string(e.what()), "CorvaAudio offline mode: download(w.bin) blocked");
  }
  EXPECT_THROW(FileDownloader::fetchData(request(), "vocab"), DownloadError);
  // Looks at the whole log, not the filtered one, so a request of another kind would also be
  // noticed.
  EXPECT_TRUE(hub_->requestLog().empty());
}

TEST_F(FileDownloaderTest, TokenStaysWithTheHubAcrossARedirectToAnotherHost) {
  auto o = LocalHub::serving(root_.path());
  // The redirect names a host other than the one in the base URL, though the same hub answers
  // both. The token must be sent to the first and withheld from the second.
  o.redirectHost = "localhost";
  startHub(o);
  vantrel::testing::ScopedEnv token("HF_TOKEN", "hf_secret_value");
  EXPECT_EQ(readFile(fetch(static_cast<int64_t>(content_.size()))), content_);
  auto log = fileRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" 302 auth=bearer"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("/_storage/Org/repo/main/w.bin 200 auth=none"), std::string::npos) << log[1];
}

// When the host stays the same, the range, the If-Range value and the token all have to reach the
// redirect's target. Losing the range there would bring back the whole file instead of the part
// after byte 1000.
TEST_F(FileDownloaderTest, SameHostRedirectKeepsTheTokenAndResumes) {
  auto o = LocalHub::serving(root_.path());
  o.redirect = true;
  startHub(o);
  vantrel::testing::ScopedEnv token("HF_TOKEN", "hf_secret_value");
  writeFile(partial_, content_.substr(0, 1000));
  writeFile(FileDownloader::validatorFile(partial_), etag_);
  EXPECT_EQ(readFile(fetch(static_cast<int64_t>(content_.size()))), content_);
  auto log = fileRequests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find(" 206 range=bytes=1000- if-range=" + etag_ + " auth=bearer"), std::string::npos) << log[1];
}

TEST_F(FileDownloaderTest, InMemoryFetchChecks) {
  startHub();
  writeFile(root_.path() / "Org" / "repo" / "empty.json", "");
  EXPECT_EQ(FileDownloader::fetchData(request(), "w.bin"), content_);
  try {
    FileDownloader::fetchData(request("empty.json"), "empty.json");
    FAIL();
  } catch (const DownloadError& e) {
    EXPECT_EQ(e.reason(), "empty file");
  }
  // A 429 leaves fetchData as a hint carrying the server's delay of 3. The request is for w.bin
  // while the text says vocab.json: the name passed in labels the message, and the request decides
  // what is fetched.
  hub_->setFaults("/Org/repo/resolve/main/w.bin status 429 retry-after=3\n");
  try {
    FileDownloader::fetchData(request(), "vocab.json");
    FAIL();
  } catch (const RetryPolicy::RetryAfterHint& hint) {
    EXPECT_EQ(hint.retryAfter(), 3);
    EXPECT_EQ(std::string(hint.what()),
              "Hugging Face rate limit encountered: Rate limited while fetching vocab.json (HTTP 429)");
  }
  // Web pages in place of the file, by their type and by their first bytes.
  using Case = std::pair<std::string, std::string>;
  for (const auto& [fault, reason] : {Case{"html", "server returned Content-Type: text/html; charset=utf-8"},
                                      Case{"html-octet", "response body begins with HTML markup"}}) {
    SCOPED_TRACE(fault);
    hub_->setFaults("/Org/repo/resolve/main/w.bin " + fault + "\n");
    try {
      FileDownloader::fetchData(request(), "vocab.json");
      FAIL();
    } catch (const DownloadError& e) {
      EXPECT_EQ(e.kind(), DownloadError::Case::invalidArtifact);
      EXPECT_EQ(e.reason(), reason);
    }
  }
}

TEST(ProgressReporter, MapsBytesIntoTheDownloadHalf) {
  std::vector<DownloadProgress> seen;
  ProgressReporter reporter{[&](const DownloadProgress& p) { seen.push_back(p); }, 0.5};
  // 100 bytes from before plus 100 of this file are half of 400, and the download takes up half of
  // the scale: 0.5 * 0.5 = 0.25. The -1 for this file's own size does no harm, since the overall
  // total is what counts.
  reporter.liveBytesCallback(100, 400, 1, 3)(100, -1);
  // 100 + 900 exceeds the total of 400, so the fraction is held at the end of the download half,
  // 0.5.
  reporter.liveBytesCallback(100, 400, 2, 3)(900, -1);
  // With no files to fetch the download half counts as done, so the result is 0.5 and not 1/400 of
  // it.
  reporter.liveBytesCallback(0, 400, 0, 0)(1, -1);
  reporter.liveBytesCallback(0, 0, 0, 3)(1, -1);  // unknown total: nothing
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_DOUBLE_EQ(seen[0].fractionCompleted, 0.25);
  EXPECT_EQ(seen[0].phase, DownloadPhase::downloading(1, 3));
  EXPECT_DOUBLE_EQ(seen[1].fractionCompleted, 0.5);
  EXPECT_DOUBLE_EQ(seen[2].fractionCompleted, 0.5);
}

}  // namespace
}  // namespace corva
