// The report page as a browser shows it: speaker lanes and face boxes drawn where the results put
// them, thumbnails taken from the recording, a click on a word seeking the player, search, zoom,
// the transcript following the player, the exports' links, no console errors, and a two-hour
// transcript opening without rendering every word.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>

#include "platform/image/GrayImage.h"
#include "tests/platform/media/video/VideoFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/support/process/RunProcess.h"
#include "tests/tools/report/browser/HeadlessBrowser.h"

using namespace vantrel::testing;
using nlohmann::json;

namespace {

const std::string kReport = std::string(VANTREL_BIN_DIR) + "/vantrel-av-report";

// This has to be a macro: GTEST_SKIP returns from the enclosing function, which must be the test
// body, and chromium must stay visible to the rest of the test.
#define REQUIRE_BROWSER_AND_FFMPEG()                                                           \
  auto chromium = HeadlessBrowser::find();                                                     \
  if (!chromium)                                                                               \
    GTEST_SKIP() << "Chromium is needed (chromium on PATH or VANTREL_CHROMIUM); scripts/test " \
                    "installs it";                                                             \
  VANTREL_REQUIRE_FFMPEG()

// The channels are int so that differences in near() can go below zero.
struct Rgb {
  int r, g, b;
};
std::ostream& operator<<(std::ostream& o, const Rgb& c) {
  return o << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// Takes page coordinates, which match picture pixels as long as the page has not scrolled since
// they were measured. The point must lie inside the picture, as at() checks no bounds.
Rgb pixel(const RgbaPicture& p, double x, double y) {
  const uint8_t* q = p.at(static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
  return {q[0], q[1], q[2]};
}
// Compares each channel by itself: (32, 64, 192) and (40, 60, 200) are near at the default 10, but
// a single channel 11 apart makes them differ.
bool near(const Rgb& a, const Rgb& b, int tolerance = 10) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}
Rgb cssColour(const json& rgb) { return {rgb[0].get<int>(), rgb[1].get<int>(), rgb[2].get<int>()}; }

// Reads "rgb(r, g, b)" of a computed style inside the page.
const char* kHelpers = R"JS(
  window.t_rgb = (s) => s.match(/\d+/g).slice(0, 3).map(Number);
  window.t_rect = (e) => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.width, b.height]; };
)JS";

// The folder is in the build tree, so the pictures outlive the test's temporary folder and can be
// looked at after a failure.
std::filesystem::path artifacts() {
  auto dir = std::filesystem::path(VANTREL_BUILD_DIR) / "tests" / "report-screenshots";
  std::filesystem::create_directories(dir);
  return dir;
}

void keep(const std::string& png, const std::string& name) {
  std::ofstream(artifacts() / name, std::ios::binary) << png;
}

// The browser and ffmpeg check stands in each test body, not in a SetUp, because the test needs
// the path it finds.
class ReportInBrowser : public ::testing::Test {
 protected:
  TempDir dir{"vantrel-report"};
};

TEST_F(ReportInBrowser, DrawsLanesFacesTextAndMasksAndAClickedWordSeeksThePlayer) {
  REQUIRE_BROWSER_AND_FFMPEG();
  // A plain blue recording, so preview pixels tell frame from drawing.
  ASSERT_TRUE(vantrel::fixtures::ffmpeg(
      "-f lavfi -i color=c=0x2040c0:s=320x240:r=10:d=4 -c:v libvpx -b:v 300k -pix_fmt yuv420p",
      (dir / "clip.webm").string()));
  writeFile(dir / "t.json", R"({"duration":4,"words":[{"w":"alpha","s":0.5,"e":0.9},{"w":"beta","s":1,"e":1.4},)"
                            R"({"w":"gamma","s":2.2,"e":2.6},{"w":"delta","s":3,"e":3.4}],)"
                            R"("turns":[{"spk":"S1","s":0.4,"e":1.6},{"spk":"S2","s":2,"e":3.6}]})");
  writeFile(dir / "f.json", R"({"width":320,"height":240,"fps":5,"frames":[{"t":0,"faces":[]},)"
                            R"({"t":1,"faces":[{"x":0.25,"y":0.2,"w":0.4,"h":0.5,"mouth":0.3}]},)"
                            R"({"t":2,"faces":[{"x":0.25,"y":0.2,"w":0.4,"h":0.5,"mouth":0.1}]}]})");
  writeFile(dir / "x.json",
            R"({"width":320,"height":240,"fps":2,"frames":[{"t":1,"lines":[{"text":"Hello 2026\/12\/18",)"
            R"("confidence":0.9,"x":0.1,"y":0.7,"w":0.5,"h":0.15,"words":[]}]},)"
            R"({"t":2,"lines":[{"text":"Hello  2026\/12\/18","confidence":0.8,"x":0.1,"y":0.7,"w":0.5,"h":0.15,)"
            R"("words":[]}]}]})");
  // People on the left half of every mask.
  platform::image::GrayImage mask(320, 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 160; ++x) mask.pixels[static_cast<size_t>(y * 320 + x)] = 255;
  std::filesystem::create_directories(dir / "masks");
  for (int n = 1; n <= 5; ++n)
    platform::image::writeGrayPng(mask, (dir / "masks" / ("00000" + std::to_string(n) + ".png")).string());

  auto made =
      runProcess(kReport, {(dir / "clip.webm").string(), "--transcribe", (dir / "t.json").string(), "--faces",
                           (dir / "f.json").string(), "--text", (dir / "x.json").string(), "--masks",
                           (dir / "masks").string(), "--masks-start", "1", "--out", (dir / "report.html").string()});
  ASSERT_EQ(made.status, 0) << made.err;

  HeadlessBrowser browser(*chromium, 1200, 2000);
  browser.navigate("file://" + (dir / "report.html").string());
  browser.waitUntil("document.body.dataset.ready === '1'");
  browser.evaluate(kHelpers);
  json g = browser.evaluate(R"JS(({
      lanes: t_rect(document.getElementById('lanes')),
      swatch: [0, 1].map((k) => t_rgb(getComputedStyle(document.querySelector('.swatch.s' + k)).backgroundColor)),
      face: t_rect(document.querySelector('#face-thumbs img')),
      faceBoxes: document.querySelectorAll('#face-thumbs .face').length,
      text: t_rect(document.querySelector('#text-thumbs img')),
      lineText: document.querySelector('#text-thumbs li').textContent,
      textLines: Array.from(document.querySelectorAll('#text-lines li')).map((li) => li.textContent),
      textThumbLists: Array.from(document.querySelectorAll('#text-thumbs .thumb')).map((f) => f.textContent),
      poster: document.getElementById('player').poster.slice(0, 22),
      mask: t_rect(document.querySelector('#mask-thumbs img')),
      maskThumbs: document.querySelectorAll('#mask-thumbs img').length,
      src: document.getElementById('player').getAttribute('src'),
      wordColour: [0, 2].map((i) => t_rgb(getComputedStyle(document.querySelector('.w[data-i="' + i + '"]')).color)),
  }))JS");
  std::string shot = browser.screenshot();
  keep(shot, "report.png");
  RgbaPicture p = decodePng(shot);

  EXPECT_EQ(g["src"], "clip.webm");
  EXPECT_EQ(g["faceBoxes"], 2);
  EXPECT_EQ(g["maskThumbs"], 5);
  EXPECT_EQ(g["lineText"], "Hello 2026/12/18 (90%)");
  // The same line on two frames is listed once, and the second preview says it was seen before.
  EXPECT_EQ(g["textLines"], json::array({"Hello 2026/12/180:01.0 \u2013 0:02.0, 2 frames \u00b7 90%"}));
  ASSERT_EQ(g["textThumbLists"].size(), 2u);
  EXPECT_EQ(g["textThumbLists"][1], "0:02.01 line as before");
  EXPECT_EQ(g["poster"], "data:image/png;base64,");

  // Lanes: the turn bars, in the legend's colours, on a linear time axis over the canvas width.
  const Rgb s1 = cssColour(g["swatch"][0]), s2 = cssColour(g["swatch"][1]);
  EXPECT_FALSE(near(s1, s2, 30));
  const double lx = g["lanes"][0], ly = g["lanes"][1], lw = g["lanes"][2];
  auto atTime = [&](double t, int lane) { return pixel(p, lx + t / 4.0 * lw, ly + lane * 28 + 14); };
  EXPECT_TRUE(near(atTime(1.0, 0), s1)) << atTime(1.0, 0);
  EXPECT_TRUE(near(atTime(3.0, 1), s2)) << atTime(3.0, 1);
  EXPECT_FALSE(near(atTime(3.0, 0), s1, 40)) << "S1 has no turn at 3 s";
  EXPECT_FALSE(near(atTime(1.0, 1), s2, 40)) << "S2 has no turn at 1 s";
  EXPECT_FALSE(near(atTime(1.8, 0), s1, 40)) << "nobody speaks at 1.8 s";
  // Words take their speaker's colour.
  EXPECT_TRUE(near(cssColour(g["wordColour"][0]), s1, 2));
  EXPECT_TRUE(near(cssColour(g["wordColour"][1]), s2, 2));

  // The face box: green edges at the box's place over the blue frame taken from the recording.
  const Rgb green{0, 230, 118}, blue{32, 64, 192};
  const double fx = g["face"][0], fy = g["face"][1], fw = g["face"][2], fh = g["face"][3];
  EXPECT_TRUE(near(pixel(p, fx + 0.25 * fw + 1, fy + 0.45 * fh), green, 30))
      << pixel(p, fx + 0.25 * fw + 1, fy + 0.45 * fh);
  EXPECT_TRUE(near(pixel(p, fx + 0.65 * fw - 1, fy + 0.45 * fh), green, 30))
      << pixel(p, fx + 0.65 * fw - 1, fy + 0.45 * fh);
  EXPECT_TRUE(near(pixel(p, fx + 0.45 * fw, fy + 0.2 * fh + 1), green, 30))
      << pixel(p, fx + 0.45 * fw, fy + 0.2 * fh + 1);
  EXPECT_TRUE(near(pixel(p, fx + 0.45 * fw, fy + 0.45 * fh), blue, 30)) << pixel(p, fx + 0.45 * fw, fy + 0.45 * fh);
  EXPECT_TRUE(near(pixel(p, fx + 0.1 * fw, fy + 0.1 * fh), blue, 30)) << pixel(p, fx + 0.1 * fw, fy + 0.1 * fh);

  // The text line's box in yellow.
  const double tx = g["text"][0], ty = g["text"][1], tw = g["text"][2], th = g["text"][3];
  EXPECT_TRUE(near(pixel(p, tx + 0.1 * tw + 1, ty + 0.775 * th), {255, 214, 0}, 30))
      << pixel(p, tx + 0.1 * tw + 1, ty + 0.775 * th);

  // The mask tints the people half and leaves the background half as the frame.
  const double mx = g["mask"][0], my = g["mask"][1], mw = g["mask"][2], mh = g["mask"][3];
  Rgb people = pixel(p, mx + 0.25 * mw, my + 0.5 * mh), background = pixel(p, mx + 0.75 * mw, my + 0.5 * mh);
  EXPECT_TRUE(near(background, blue, 30)) << background;
  EXPECT_GT(people.r, background.r + 80) << people;

  // A real click on the third word moves the player to that word's start.
  json target = browser.evaluate(R"JS((() => {
      const s = document.querySelector('.w[data-i="2"]');
      s.scrollIntoView({ block: 'center' });
      const b = s.getBoundingClientRect();
      return [b.left + b.width / 2, b.top + b.height / 2];
  })())JS");
  EXPECT_NEAR(browser.evaluate("document.getElementById('player').currentTime").get<double>(), 0.0, 1e-9);
  browser.click(target[0], target[1]);
  EXPECT_NEAR(browser.evaluate("document.getElementById('player').currentTime").get<double>(), 2.2, 1e-6);
  keep(browser.screenshot(), "report-after-click.png");

  EXPECT_TRUE(browser.errors().empty()) << ::testing::PrintToString(browser.errors());
}

// Ten minutes of words: a search finds a phrase and seeks to it, the transcript scrolls to the
// word the player is at after a seek, the lanes zoom and follow the playhead, and the exports
// download from the page.
TEST_F(ReportInBrowser, SearchSeeksTheTranscriptFollowsTheLanesZoomAndTheExportsDownload) {
  REQUIRE_BROWSER_AND_FFMPEG();
  ASSERT_TRUE(vantrel::fixtures::ffmpeg("-f lavfi -i anullsrc=r=16000:cl=mono -t 600 -c:a libopus -b:a 8k",
                                        (dir / "talk.ogg").string()));
  std::string doc = R"({"duration":600,"words":[)";
  const int words = 600 * 3;
  for (int i = 0; i < words; ++i) {
    const std::string w = i == 1500 ? "Needle" : i == 1501 ? "thread" : "word" + std::to_string(i);
    doc += std::string(i ? "," : "") + R"({"w":")" + w + R"(","s":)" + std::to_string(i / 3.0) + R"(,"e":)" +
           std::to_string(i / 3.0 + 0.25) + "}";
  }
  doc += R"(],"turns":[)";
  for (int k = 0; k < 10; ++k) {
    doc += std::string(k ? "," : "") + R"({"spk":"S)" + std::to_string(1 + k % 2) + R"(","s":)" +
           std::to_string(k * 60) + R"(,"e":)" + std::to_string(k * 60 + 59.5) + "}";
  }
  doc += "]}";
  writeFile(dir / "talk.json", doc);
  auto made = runProcess(kReport, {(dir / "talk.ogg").string(), "--transcribe", (dir / "talk.json").string(), "--out",
                                   (dir / "talk.html").string()});
  ASSERT_EQ(made.status, 0) << made.err;

  HeadlessBrowser browser(*chromium, 1200, 1400);
  browser.navigate("file://" + (dir / "talk.html").string());
  browser.waitUntil("document.body.dataset.ready === '1' && document.getElementById('player').readyState >= 1");
  keep(browser.screenshot(), "report-search-before.png");

  // Case is ignored and each word typed may be the start of a word.
  json found = browser.evaluate(R"JS((() => {
      const box = document.getElementById('search-box');
      box.value = 'needle thr';
      box.dispatchEvent(new Event('input'));
      const hits = document.querySelectorAll('#search-hits li');
      return { count: document.getElementById('search-count').textContent, hits: hits.length,
               hit: hits.length ? hits[0].textContent : '' };
  })())JS");
  EXPECT_EQ(found["count"], "1 match");
  EXPECT_EQ(found["hits"], 1);
  EXPECT_EQ(found["hit"],
            "8:20.0word1496 word1497 word1498 word1499 Needle thread word1502 word1503 word1504 word1505 ");
  browser.evaluate("document.querySelector('#search-hits li').click()");
  browser.waitUntil("document.querySelector('.w.now') && document.querySelector('.w.now').dataset.i === '1500'");
  json after = browser.evaluate(R"JS((() => {
      const now = document.querySelector('.w.now').getBoundingClientRect();
      const pane = document.getElementById('transcript').getBoundingClientRect();
      return { time: document.getElementById('player').currentTime, inView: now.top >= pane.top && now.bottom <= pane.bottom,
               marked: document.querySelectorAll('.w.hit').length };
  })())JS");
  EXPECT_NEAR(after["time"].get<double>(), 500.0, 1e-3);
  EXPECT_TRUE(after["inView"]) << "the transcript scrolled to the word the player is at";
  EXPECT_EQ(after["marked"], 2);

  // Zoomed in twice the lanes show a quarter of the recording around the playhead; a seek outside
  // it brings the playhead back into view.
  browser.evaluate("document.getElementById('zoom-in').click(); document.getElementById('zoom-in').click()");
  EXPECT_EQ(browser.evaluate("document.getElementById('lane-span').textContent"), "6:15.0 \u2013 8:45.0");
  browser.evaluate("document.getElementById('player').currentTime = 30");
  browser.waitUntil("document.getElementById('lane-span').textContent.startsWith('0:15.0')");
  EXPECT_EQ(browser.evaluate("document.getElementById('lane-span').textContent"), "0:15.0 \u2013 2:45.0");
  keep(browser.screenshot(), "report-search-after.png");
  browser.evaluate("document.getElementById('zoom-fit').click()");
  EXPECT_EQ(browser.evaluate("document.getElementById('lane-span').textContent"), "whole recording");

  // The downloads are the export command's files, named after the recording.
  json links = browser.evaluate(R"JS(Array.from(document.querySelectorAll('#downloads a')).map((a) => [a.download,
      decodeURIComponent(a.href.slice(a.href.indexOf(',') + 1)).split('\n')[0]]))JS");
  EXPECT_EQ(links, json::parse(R"([["talk.srt","1"],["talk.vtt","WEBVTT"],)"
                               R"(["talk.rttm","SPEAKER talk 1 0.000 59.500 <NA> <NA> S1 <NA> <NA>"],)"
                               R"(["talk.ctm","talk 1 0.000 0.250 word0"]])"));
  EXPECT_TRUE(browser.errors().empty()) << ::testing::PrintToString(browser.errors());
}

TEST_F(ReportInBrowser, ATwoHourTranscriptOpensQuicklyAndRendersWordsAsTheyComeIntoView) {
  REQUIRE_BROWSER_AND_FFMPEG();
  // The recording lasts one second although the transcript claims 7200, so no long media file has
  // to be made.
  ASSERT_TRUE(vantrel::fixtures::ffmpeg("-f lavfi -i anullsrc=r=16000:cl=mono -t 1", (dir / "talk.wav").string()));
  // Three words a second for two hours, three speakers taking turns of 30 s.
  std::string doc = R"({"duration":7200,"words":[)";
  // 21600 words.
  const int words = 7200 * 3;
  // Word i starts at i / 3 s and lasts 0.25 s, so neighbours never overlap: word 3 runs from 1 to
  // 1.25.
  for (int i = 0; i < words; ++i) {
    if (i) doc += ',';
    doc += R"({"w":"word)" + std::to_string(i) + R"(","s":)" + std::to_string(i / 3.0) + R"(,"e":)" +
           std::to_string(i / 3.0 + 0.25) + "}";
  }
  doc += R"(],"turns":[)";
  // 240 turns of 30 s fill the 7200 s, each ending half a second before the next begins. Turn 4 is
  // S2's, from 120 to 149.5.
  for (int k = 0; k < 240; ++k) {
    if (k) doc += ',';
    doc += R"({"spk":"S)" + std::to_string(1 + k % 3) + R"(","s":)" + std::to_string(k * 30) + R"(,"e":)" +
           std::to_string(k * 30 + 29.5) + "}";
  }
  doc += "]}";
  writeFile(dir / "long.json", doc);
  auto start = std::chrono::steady_clock::now();
  auto made = runProcess(kReport, {(dir / "talk.wav").string(), "--transcribe", (dir / "long.json").string(), "--out",
                                   (dir / "long.html").string()});
  // This time is printed for information; just the opening time has a limit.
  double writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_EQ(made.status, 0) << made.err;

  HeadlessBrowser browser(*chromium, 1200, 900);
  start = std::chrono::steady_clock::now();
  browser.navigate("file://" + (dir / "long.html").string());
  browser.waitUntil("document.body.dataset.ready === '1'");
  double openSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The size and both times go to the test output so that slow growth can be noticed without
  // failing a run.
  std::cout << "two-hour report: written in " << writeSeconds << " s, " << std::filesystem::file_size(dir / "long.html")
            << " bytes, opened in " << openSeconds << " s\n";
  keep(browser.screenshot(), "report-two-hours.png");
  // Generous: a page that renders every word still opens far below this on a quiet machine, so
  // the rendered-word count below is what shows the laziness.
  EXPECT_LT(openSeconds, 30.0);
  int rendered = browser.evaluate("document.querySelectorAll('#transcript .w').length");
  // Without a lower bound, a page that rendered no words would pass the laziness check.
  EXPECT_GT(rendered, 0);
  // The limit is 21600 / 5 = 4320 words in the document at once.
  EXPECT_LT(rendered, words / 5);
  // A recording without video gets an audio element; tagName is upper case in HTML documents.
  EXPECT_EQ(browser.evaluate("document.getElementById('player').tagName"), "AUDIO");

  // Scrolling to the end renders the last words.
  browser.evaluate("(() => { const p = document.getElementById('transcript'); p.scrollTop = p.scrollHeight; })()");
  // Rendering follows the scroll with some delay, so this waits for word 21599 to exist. Until
  // then querySelector gives null, which waitUntil() turns into false.
  browser.waitUntil("document.querySelector('.w[data-i=\"" + std::to_string(words - 1) + "\"]')");
  EXPECT_EQ(browser.evaluate("document.querySelector('.w[data-i=\"" + std::to_string(words - 1) + "\"]').textContent"),
            "word" + std::to_string(words - 1));
  EXPECT_TRUE(browser.errors().empty()) << ::testing::PrintToString(browser.errors());
}

}  // namespace
