/*
 * Checks the form of console log lines, which levels reach standard error, that lines from several
 * threads stay whole, and the system summary with its memory and core figures. The logger tests
 * redirect descriptor 2 to a temporary file, log, then restore it and search the text. Minimum
 * level and mirroring are static settings, so tests that log hold a ConfigGuard, which sets them
 * back to debug and on.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/shared/AppLogger.h"
#include "engine/shared/SystemInfo.h"

using corva::AppLogger;

namespace {

// Captures what is written to standard error while alive.
class StderrCapture {
 public:
  StderrCapture() {
    file_ = std::tmpfile();
    // Keeps a second descriptor for the real standard error, since the dup2 below replaces
    // descriptor 2 itself. Working on the descriptor catches output however it is written.
    saved_ = dup(2);
    dup2(fileno(file_), 2);
  }
  // Call it once for each object: it restores standard error, then closes both the saved
  // descriptor and the file. Restoring comes first so that later test failures are printed where
  // they can be seen.
  std::string finish() {
    dup2(saved_, 2);
    close(saved_);
    std::string s;
    // Descriptor 2 shared its file offset with file_, so after logging the position is at the end
    // and a read would return nothing.
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    std::fclose(file_);
    return s;
  }

 private:
  FILE* file_;
  int saved_;
};

struct ConfigGuard {
  // Runs however the test leaves its scope, so a changed level cannot silence the tests after it.
  ~ConfigGuard() {
    AppLogger::setMinimumLevel(AppLogger::Level::debug);
    AppLogger::setMirrorsToConsole(true);
  }
};

}  // namespace

TEST(AppLogger, ConsoleLineForm) {
  // The last three arguments are hour, minute and second, each padded to two digits: 7, 5, 9
  // prints as 07:05:09.
  EXPECT_EQ(AppLogger::consoleLine(AppLogger::Level::warning, "ASR", "slow", 7, 5, 9),
            "[07:05:09] [WARN] [CorvaAudio.ASR] slow\n");
  // A line break inside the message is kept as it is, so one call can print several lines.
  EXPECT_EQ(AppLogger::consoleLine(AppLogger::Level::error, "X", "a\nb", 23, 59, 0),
            "[23:59:00] [ERROR] [CorvaAudio.X] a\nb\n");
  const char* labels[] = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FAULT"};
  for (int raw = 0; raw <= 5; ++raw) EXPECT_STREQ(AppLogger::consoleLabel(*AppLogger::levelFromRaw(raw)), labels[raw]);
  EXPECT_FALSE(AppLogger::levelFromRaw(-1).has_value());
  EXPECT_FALSE(AppLogger::levelFromRaw(6).has_value());
}

TEST(AppLogger, MirrorsWarningsAndWorseOnly) {
  ConfigGuard guard;
  AppLogger log("Test");
  StderrCapture cap;
  log.debug("d");
  log.info("i");
  log.notice("n");
  log.warning("w");
  log.error("e");
  log.fault("f");
  std::string err = cap.finish();
  // The clock is matched by shape only, as its value is unknown here. Group 1 captures the label,
  // which the loop collects in order.
  std::regex line(R"(\[\d\d:\d\d:\d\d\] \[(WARN|ERROR|FAULT)\] \[CorvaAudio\.Test\] [wef]\n)");
  std::vector<std::string> lines;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) lines.push_back((*it)[1]);
  EXPECT_EQ(lines, (std::vector<std::string>{"WARN", "ERROR", "FAULT"})) << err;
  EXPECT_EQ(err.find("] d"), std::string::npos);
  EXPECT_EQ(err.find("] i"), std::string::npos);
  EXPECT_EQ(err.find("] n"), std::string::npos);
}

TEST(AppLogger, SwitchesDropOutput) {
  ConfigGuard guard;
  AppLogger log("Test");
  {
    AppLogger::setMinimumLevel(AppLogger::Level::error);
    StderrCapture cap;
    log.warning("dropped");
    log.error("kept");
    std::string err = cap.finish();
    EXPECT_EQ(err.find("dropped"), std::string::npos);
    EXPECT_NE(err.find("] [ERROR] [CorvaAudio.Test] kept\n"), std::string::npos) << err;
  }
  {
    // The level goes back to debug first, so that only the mirror switch can explain the silence,
    // even for a fault.
    AppLogger::setMinimumLevel(AppLogger::Level::debug);
    AppLogger::setMirrorsToConsole(false);
    StderrCapture cap;
    log.fault("quiet");
    EXPECT_EQ(cap.finish(), "");
  }
}

TEST(AppLogger, LinesFromThreadsDoNotInterleave) {
  ConfigGuard guard;
  AppLogger log("Threads");
  StderrCapture cap;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      // Each thread repeats its own letter 200 times, so text from another thread inside a line
      // breaks the run and the pattern no longer matches. Four threads with 50 lines each must
      // give 200 matches.
      for (int i = 0; i < 50; ++i) log.warning(std::string(200, static_cast<char>('a' + t)));
    });
  }
  // All writers must be done before finish puts standard error back, or their lines would miss the
  // file.
  for (auto& th : threads) th.join();
  std::string err = cap.finish();
  std::regex line(R"(\[\d\d:\d\d:\d\d\] \[WARN\] \[CorvaAudio\.Threads\] (a{200}|b{200}|c{200}|d{200})\n)");
  size_t count = 0;
  for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it) ++count;
  EXPECT_EQ(count, 200u);
}

TEST(SystemInfo, SummaryAndMemoryFormat) {
  std::string s = corva::SystemInfo::summary();
  std::regex form(R"(.+, arch=\S+, chip=.+, cores=\d+/\d+, mem=[\d.]+ (KB|MB|GB|TB), rosetta=false)");
  EXPECT_TRUE(std::regex_match(s, form)) << s;
  // Units step by 1024 and a zero fraction is dropped: 1,572,864 bytes is 1.5 MB, while 2048 is "2
  // KB" and not "2.0 KB".
  struct Case {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {512, "512 bytes"},           {2048, "2 KB"},         {512ull << 20, "512 MB"},
      {(3ull << 20) / 2, "1.5 MB"}, {16ull << 30, "16 GB"}, {(31ull << 30) / 2, "15.5 GB"},
      {2ull << 40, "2 TB"},
  };
  for (const auto& c : cases) EXPECT_EQ(corva::SystemInfo::formatMemory(c.bytes), c.text);
}

// "cores=active/total": active is what the process may run on, so a run under taskset says so.
TEST(SystemInfo, ActiveCoresFollowTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  // Holds just the first CPU the process may already use. CPU 0 cannot be assumed, because in a
  // restricted container it may be excluded and setting it would fail.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &original)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  std::string narrowed = corva::SystemInfo::summary();
  // Restored before anything is compared, because the second summary and the tests that follow
  // need the full mask.
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  // The total counts configured processors, which the affinity mask does not affect, so it is the
  // same in both summaries.
  std::string configured = std::to_string(sysconf(_SC_NPROCESSORS_CONF));
  EXPECT_NE(narrowed.find(", cores=1/" + configured + ","), std::string::npos) << narrowed;
  std::string full = corva::SystemInfo::summary();
  EXPECT_NE(full.find(", cores=" + std::to_string(CPU_COUNT(&original)) + "/" + configured + ","), std::string::npos)
      << full;
}
