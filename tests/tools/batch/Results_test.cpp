/*
 * Checks what a batch keeps on disk and what it shows while running. An input's files are first
 * written under pending names, after prepare, and commit moves them to their final names, so
 * isComplete can tell a finished input from a broken-off one. The index takes one JSON line for
 * each append, from several threads at once, and tryLock keeps two batches off the same input. The
 * progress tests need no files: they turn counts and times into the text and the estimate of time
 * left.
 */
#include "tools/batch/Results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/batch/Progress.h"
#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using vantrel::batch::isOneJsonLine;
using vantrel::batch::OutputFolder;
using vantrel::testing::readFile;
using vantrel::testing::TempDir;
using vantrel::testing::writeFile;

TEST(Results, OnlyOneJsonDocumentWithItsLineFeedCountsAsAResult) {
  // The closing line feed is the last byte written, so a document without it counts as cut short
  // even when it parses. Two documents, or a line feed alone, are refused as well.
  EXPECT_TRUE(isOneJsonLine("{\"count\":3}\n"));
  EXPECT_FALSE(isOneJsonLine("{\"count\":3}"));
  EXPECT_FALSE(isOneJsonLine("{\"count\":"));
  EXPECT_FALSE(isOneJsonLine("{}\n{}\n"));
  EXPECT_FALSE(isOneJsonLine("\n"));
  EXPECT_FALSE(isOneJsonLine(""));
}

TEST(Results, AResultAppearsUnderItsNameOnlyWhenCommitted) {
  TempDir dir("vantrel-batch-results");
  // The second argument says whether results come with a masks folder. When it is true, a result
  // counts as complete only with that folder beside it.
  OutputFolder folder(dir / "out", true);
  folder.prepare("clip.mp4");
  writeFile(folder.pendingResult("clip.mp4"), "{\"count\":1}\n");
  writeFile(folder.pendingMasks("clip.mp4") / "000001.png", "png");
  // A run that reports nothing still leaves an empty error log, which commit has to clear away
  // along with the pending names.
  writeFile(folder.errorLog("clip.mp4"), "");
  // Everything has been written by now, but only under pending names. A batch stopped at this
  // point must find the input unfinished.
  EXPECT_FALSE(folder.isComplete("clip.mp4"));
  EXPECT_FALSE(fs::exists(folder.result("clip.mp4")));

  folder.commit("clip.mp4");
  EXPECT_TRUE(folder.isComplete("clip.mp4"));
  EXPECT_EQ(readFile(folder.masksFolder("clip.mp4") / "000001.png"), "png");
  EXPECT_FALSE(fs::exists(folder.pendingResult("clip.mp4")));
  EXPECT_FALSE(fs::exists(folder.pendingMasks("clip.mp4")));
  EXPECT_FALSE(fs::exists(folder.errorLog("clip.mp4")));

  // A result file without its masks folder, or a torn one, is not complete.
  fs::remove_all(folder.masksFolder("clip.mp4"));
  EXPECT_FALSE(folder.isComplete("clip.mp4"));
  // This folder expects no masks, so the result file alone decides: the torn document is refused
  // and the whole one accepted.
  OutputFolder plain(dir / "plain", false);
  writeFile(plain.result("a.wav"), "{\"duration\":1,");
  EXPECT_FALSE(plain.isComplete("a.wav"));
  writeFile(plain.result("a.wav"), "{\"duration\":1}\n");
  EXPECT_TRUE(plain.isComplete("a.wav"));

  // A second run's masks replace the first's whole.
  folder.prepare("clip.mp4");
  // The new run writes only 000001.png. If commit merged the folders instead of replacing the old
  // one, this higher-numbered mask would stay behind and look like part of the new result.
  writeFile(folder.masksFolder("clip.mp4") / "000009.png", "stale");
  writeFile(folder.pendingResult("clip.mp4"), "{\"count\":1}\n");
  writeFile(folder.pendingMasks("clip.mp4") / "000001.png", "new");
  folder.commit("clip.mp4");
  EXPECT_FALSE(fs::exists(folder.masksFolder("clip.mp4") / "000009.png"));
  EXPECT_EQ(readFile(folder.masksFolder("clip.mp4") / "000001.png"), "new");
}

TEST(Results, IndexLinesFromManyWritersStayWhole) {
  TempDir dir("vantrel-batch-index");
  OutputFolder folder(dir / "out", false);
  // One path holds a two-byte UTF-8 letter, quotes, a line feed and a byte that is not UTF-8, so
  // each index line needs escaping and a replacement to remain one valid JSON line.
  const std::string odd = "/in/caf\xc3\xa9 \"quoted\"\n\xff.wav";
  std::vector<std::thread> writers;
  // Four threads append 50 lines each, which makes the 200 counted below. Odd threads write
  // successes with a result and no error, even ones the reverse.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        folder.append({odd, t % 2 ? "ok" : "failed", t % 2 ? std::nullopt : std::optional<std::string>("vantrel-av: x"),
                       1.23456, 2, t % 2 ? std::optional<std::string>("n.json") : std::nullopt});
      }
    });
  }
  // The file is read only after all writers have ended, otherwise the count could miss lines.
  for (auto& w : writers) w.join();
  std::istringstream lines(readFile(folder.index()));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // parse throws on a line in which two writers' texts are mixed, and that fails the test.
    auto j = nlohmann::json::parse(line);
    // The invalid byte 0xff comes back as U+FFFD, the bytes ef bf bd, while the line feed in the
    // path survives because it was escaped.
    EXPECT_EQ(j["input"], "/in/caf\xc3\xa9 \"quoted\"\n\xef\xbf\xbd.wav");
    // 1.23456 is rounded to three decimals.
    EXPECT_EQ(j["seconds"], 1.235);
    EXPECT_EQ(j["attempts"], 2);
    if (j["status"] == "ok") {
      EXPECT_TRUE(j["error"].is_null());
      EXPECT_EQ(j["result"], "n.json");
    } else {
      EXPECT_EQ(j["error"], "vantrel-av: x");
      EXPECT_TRUE(j["result"].is_null());
    }
  }
  EXPECT_EQ(count, 200);
  EXPECT_EQ(readFile(folder.index()).substr(0, 20), "{\"input\":\"/in/caf\xc3\xa9 ");
}

TEST(Results, TheIndexEndsACutLineAndKeepsNamesThatAreNotUtf8Exact) {
  TempDir dir("vantrel-batch-index");
  OutputFolder folder(dir / "out", false);
  // The cut line has no line feed. append must end it first, or the first new entry would be glued
  // to it and both would be lost to a reader.
  writeFile(folder.index(), "{\"input\":\"/in/x.wav\",\"status\":\"ok\"");  // a writer killed mid-line
  folder.append({"/in/a\xff.wav", "ok", std::nullopt, 1, 1, std::optional<std::string>("a_.wav-1.json")});
  folder.append({"/in/a\xfe.wav", "failed", std::optional<std::string>("vantrel-av: x"), 1, 1, std::nullopt});
  folder.append({"/in/plain.wav", "ok", std::nullopt, 1, 1, std::optional<std::string>("plain.wav.json")});
  std::istringstream lines(readFile(folder.index()));
  std::string line;
  // The cut line is compared as text because it does not parse. The three lines after it must.
  std::getline(lines, line);
  EXPECT_EQ(line, "{\"input\":\"/in/x.wav\",\"status\":\"ok\"");
  std::vector<nlohmann::json> parsed;
  std::vector<std::string> raw;
  while (std::getline(lines, line)) {
    raw.push_back(line);
    parsed.push_back(nlohmann::json::parse(line));
  }
  ASSERT_EQ(parsed.size(), 3u);
  // The replacement character makes the first two paths look the same in "input", so the exact
  // bytes are taken from input_hex, which is present only when the path is not UTF-8.
  auto exact = [](const nlohmann::json& j) {
    if (!j.contains("input_hex")) return j["input"].get<std::string>();
    std::string hex = j["input_hex"], bytes;
    // Two hex digits make one byte: "fe" is read as 254 and stored as the byte 0xfe.
    for (size_t i = 0; i < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
  };
  EXPECT_EQ(exact(parsed[0]), "/in/a\xff.wav");
  EXPECT_EQ(exact(parsed[1]), "/in/a\xfe.wav");
  EXPECT_EQ(parsed[0]["input"], "/in/a\xef\xbf\xbd.wav");
  EXPECT_FALSE(parsed[2].contains("input_hex"));
  EXPECT_EQ(exact(parsed[2]), "/in/plain.wav");
  // The ten bytes of the path give twenty digits, with fe between 61 (a) and 2e (the dot). The raw
  // text is checked because the order of the keys cannot be seen after parsing.
  EXPECT_EQ(raw[1].rfind("{\"input\":\"/in/a\xef\xbf\xbd.wav\",\"input_hex\":\"2f696e2f61fe2e776176\",\"status\":", 0),
            0u)
      << raw[1];
}

TEST(Results, AnInputIsLockedByOneBatchAtATime) {
  TempDir dir("vantrel-batch-lock");
  OutputFolder folder(dir / "out", false);
  {
    // The lock lasts as long as the returned object, so the inner block sets the moment of
    // release.
    auto first = folder.tryLock("talk.wav");
    ASSERT_TRUE(first);
    // Another process's attempt: a separate open file description, as another batch has.
    EXPECT_FALSE(folder.tryLock("talk.wav"));
    // Locks are taken per input, so holding talk.wav does not keep another name from being locked.
    EXPECT_TRUE(folder.tryLock("other.wav"));
  }
  // Releasing also removes the lock file, which keeps the output folder free of leftovers, and the
  // name can be locked again.
  EXPECT_FALSE(fs::exists(folder.lockFile("talk.wav")));
  EXPECT_TRUE(folder.tryLock("talk.wav"));
}

TEST(Results, AFolderThatCannotBeMadeIsNamed) {
  TempDir dir("vantrel-batch-folder");
  writeFile(dir / "file", "x");
  // The inner catch compares the message and throws again, so that the macro around it still sees
  // the exception and checks its type.
  EXPECT_THROW(
      {
        try {
          // The parent of the wanted folder is an ordinary file, which makes the system answer
          // "Not a directory".
          OutputFolder folder(dir / "file" / "out", false);
        } catch (const std::runtime_error& e) {
          EXPECT_EQ(std::string(e.what()),
                    "cannot create the output folder " + (dir / "file" / "out").string() + ": Not a directory");
          throw;
        }
      },
      std::runtime_error);
}

TEST(Progress, ShowsCountsAndOnceSomethingFinishedTheRateAndTimeLeft) {
  using vantrel::batch::progressText;
  // Without a finished input there is no rate and no average, so the text stops after the counts.
  EXPECT_EQ(
      progressText(
          {.done = 0, .failed = 0, .remaining = 32, .finishedHere = 0, .elapsedSeconds = 5, .runningSeconds = {}}),
      "0 done, 0 failed, 32 left");
  // The rate counts what this run finished, 4 files in 60 s, and not all 10 done. The average is
  // 60 / 4 = 15 s, and 20 inputs in one slot take 300 s, or 5 min.
  EXPECT_EQ(progressText({.done = 10,
                          .failed = 2,
                          .remaining = 20,
                          .finishedHere = 4,
                          .elapsedSeconds = 60,
                          .succeededHere = 4,
                          .succeededSeconds = 60,
                          .runningSeconds = {0}}),
            "10 done, 2 failed, 20 left | 4.0 files/min | about 5 min left");
  // Three files in 6 s are 30 a minute, shown without a decimal, and one more at 2 s each is left.
  EXPECT_EQ(progressText({.done = 3,
                          .failed = 0,
                          .remaining = 1,
                          .finishedHere = 3,
                          .elapsedSeconds = 6,
                          .succeededHere = 3,
                          .succeededSeconds = 6,
                          .runningSeconds = {0}}),
            "3 done, 0 failed, 1 left | 30 files/min | about 2 s left");
  // 500 inputs at 60 s each are 30000 s, about 8.3 h.
  EXPECT_EQ(progressText({.done = 1,
                          .failed = 0,
                          .remaining = 500,
                          .finishedHere = 1,
                          .elapsedSeconds = 60,
                          .succeededHere = 1,
                          .succeededSeconds = 60,
                          .runningSeconds = {0}}),
            "1 done, 0 failed, 500 left | 1.0 files/min | about 8.3 h left");
  // With nothing left the rate stays and the time left is dropped.
  EXPECT_EQ(progressText({.done = 8,
                          .failed = 0,
                          .remaining = 0,
                          .finishedHere = 8,
                          .elapsedSeconds = 60,
                          .succeededHere = 8,
                          .succeededSeconds = 60,
                          .runningSeconds = {}}),
            "8 done, 0 failed, 0 left | 8.0 files/min");
}

// The time left follows the finished inputs' average and how far the running ones are, not the rate
// since the start, which keeps growing while a round of parallel runs is under way.
TEST(Progress, TimeLeftIsLearntFromFinishedRunsAndTheRunningOnes) {
  using vantrel::batch::ProgressCounts;
  using vantrel::batch::secondsLeft;
  // The remaining count includes the running inputs, so those queued are remaining minus the
  // running ones. An expected value of -1 means that no estimate can be made yet.
  struct Case {
    const char* what;
    ProgressCounts counts;
    double seconds;
  };
  // The second case averages 192 / 4 = 48 s, so runs at 42 s need 6 more. In the third, with an
  // average of 10 s, the slots come free at 6 and 10 s, and the three queued inputs end at 16, 20
  // and 26 s. A run past the average adds 0, leaving only the queued 10 s. The quick failures are
  // kept out of the average: 120 / 2 = 60, so 40 s for the running input and 60 s for the next
  // make 100. With failures alone the average is 1 s, hence 0.5 + 2.
  const Case cases[] = {
      {"nothing finished yet", {.remaining = 8, .runningSeconds = {30, 30}, .jobs = 2}, -1},
      {"a second round 42 s into runs of 48 s",
       {.done = 4,
        .remaining = 4,
        .finishedHere = 4,
        .elapsedSeconds = 90,
        .succeededHere = 4,
        .succeededSeconds = 192,
        .runningSeconds = {42, 42, 42, 42},
        .jobs = 4},
       6},
      {"queued inputs take the slots in turn",
       {.done = 1,
        .remaining = 5,
        .finishedHere = 1,
        .elapsedSeconds = 14,
        .succeededHere = 1,
        .succeededSeconds = 10,
        .runningSeconds = {4, 0},
        .jobs = 2},
       26},
      {"a run past the average is taken as about to end",
       {.done = 1,
        .remaining = 2,
        .finishedHere = 1,
        .elapsedSeconds = 25,
        .succeededHere = 1,
        .succeededSeconds = 10,
        .runningSeconds = {15},
        .jobs = 1},
       10},
      {"free slots: fewer inputs left than jobs",
       {.done = 2,
        .remaining = 1,
        .finishedHere = 2,
        .elapsedSeconds = 20,
        .succeededHere = 2,
        .succeededSeconds = 20,
        .runningSeconds = {3},
        .jobs = 4},
       7},
      {"quick failures do not shorten the successes' average",
       {.done = 2,
        .failed = 3,
        .remaining = 2,
        .finishedHere = 5,
        .elapsedSeconds = 121,
        .succeededHere = 2,
        .succeededSeconds = 120,
        .failedSeconds = 0.6,
        .runningSeconds = {20},
        .jobs = 1},
       100},
      {"only failures so far: their average",
       {.failed = 2,
        .remaining = 3,
        .finishedHere = 2,
        .elapsedSeconds = 2,
        .failedSeconds = 2,
        .runningSeconds = {0.5},
        .jobs = 1},
       2.5},
      {"nothing left",
       {.done = 3,
        .finishedHere = 3,
        .elapsedSeconds = 3,
        .succeededHere = 3,
        .succeededSeconds = 3,
        .runningSeconds = {}},
       0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(secondsLeft(c.counts), c.seconds) << c.what;
}
