#include <gtest/gtest.h>

#include <cstring>

#include <png.h>

#include <nlohmann/json.hpp>

#include "platform/image/GrayImage.h"

#include "tests/platform/media/video/VideoFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/support/process/RunProcess.h"
#include "tools/report/ReportData.h"

using namespace vantrel;
using namespace vantrel::testing;

namespace {

const std::string kReport = std::string(VANTREL_BIN_DIR) + "/vantrel-av-report";
const std::string kTranscript =
    R"({"duration":2,"words":[{"w":"hi","s":0.5,"e":0.9}],"turns":[{"spk":"S1","s":0.4,"e":1}]})";

// The clips and pages named here are never created, so the links have to come out right for a page
// that is not written yet.
TEST(ReportLinks, MediaIsLinkedRelativeToThePageWithEachSegmentEncoded) {
  TempDir dir;
  const std::string d = dir.path().string();
  EXPECT_EQ(relativeUrl(d + "/clip.webm", d + "/report.html"), "clip.webm");
  // An unescaped # would start the URL's fragment and cut the file name short. The slash between
  // segments has to stay a slash.
  EXPECT_EQ(relativeUrl(d + "/media/a b#1.webm", d + "/report.html"), "media/a%20b%231.webm");
  // The page sits two folders below the common one, out and deep, hence two steps up.
  EXPECT_EQ(relativeUrl(d + "/media/clip.webm", d + "/out/deep/r.html"), "../../media/clip.webm");
  // Non-ASCII names are encoded byte by byte from UTF-8: ü is C3 BC and ß is C3 9F.
  EXPECT_EQ(relativeUrl(d + "/Grüße.wav", d + "/r.html"), "Gr%C3%BC%C3%9Fe.wav");
}

// Text that stays on screen is seen on frame after frame; the page lists it once, with where.
TEST(ReportText, EachLineIsListedOnceInOrderOfAppearanceWithWhereItIsSeen) {
  auto line = [](const std::string& text, double confidence) {
    vantrel::TextLine l;
    l.text = text;
    l.confidence = confidence;
    return l;
  };
  vantrel::TextResult text;
  text.frames = {
      {0.0, {line("Breaking news", 0.8), line("Channel 5", 0.9)}},
      {0.5, {line("Breaking  news ", 0.95), line("   ", 0.9)}},
      {1.0, {}},
      {1.5, {line("Weather", 0.7), line("Breaking news", 0.6), line("Breaking news", 0.6)}},
  };
  auto lines = vantrel::distinctLines(text, 10);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "Breaking news");
  EXPECT_EQ(lines[0].first, 0.0);
  EXPECT_EQ(lines[0].last, 1.5);
  EXPECT_EQ(lines[0].frames, 3u) << "three frames show it, one of them twice";
  EXPECT_EQ(lines[0].confidence, 0.95);
  EXPECT_EQ(lines[1].text, "Channel 5");
  EXPECT_EQ(lines[1].frames, 1u);
  EXPECT_EQ(lines[2].text, "Weather");
  EXPECT_EQ(lines[2].first, 1.5);
  // A cap on the list keeps the first lines and still counts their later sightings.
  auto capped = vantrel::distinctLines(text, 1);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(capped[0].frames, 3u);
}

TEST(ReportSampling, SpreadPicksEvenlyWithBothEnds) {
  EXPECT_EQ(spread(0, 5), std::vector<size_t>{});
  EXPECT_EQ(spread(3, 5), (std::vector<size_t>{0, 1, 2}));
  // Four picks over indexes 0 to 9 leave three gaps of 9 / 3 = 3.
  EXPECT_EQ(spread(10, 4), (std::vector<size_t>{0, 3, 6, 9}));
  // A single pick has no second end to reach; a gap computed as (10 - 1) / (1 - 1) would divide by
  // zero, so the first index is expected.
  EXPECT_EQ(spread(10, 1), std::vector<size_t>{0});
}

class ReportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    VANTREL_REQUIRE_FFMPEG();
    // Half a second of silence with no video stream, which the missing-frames case below relies
    // on. A fatal failure here keeps the test body from running.
    ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i anullsrc=r=16000:cl=mono -t 0.5", (dir / "talk.wav").string()));
    writeFile(dir / "t.json", kTranscript);
  }
  ProcessOutcome report(std::vector<std::string> args) { return runProcess(kReport, args); }
  std::string wav() const { return (dir / "talk.wav").string(); }
  std::string page() const { return (dir / "r.html").string(); }
  TempDir dir;
};

// Checks the shape shared by all failures: status 1, nothing on standard output, and one line on
// standard error that starts with the program's name.
void expectOneErrorLine(const ProcessOutcome& r, const std::string& fragment) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("vantrel-av-report: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(fragment), std::string::npos) << r.err;
  // On an empty string size() - 1 wraps round to npos, which is also what find returns, so the
  // next check would pass without any message.
  ASSERT_FALSE(r.err.empty());
  // The first newline being the last character proves both that the line is ended and that no
  // second line follows.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
}

TEST_F(ReportCommand, MistakesAreOneLineNamingTheFileAndWriteNoPage) {
  const std::string t = (dir / "t.json").string();
  writeFile(dir / "faces.json", R"({"width":2,"height":2,"fps":5,"frames":[]})");
  expectOneErrorLine(report({wav(), "--transcribe", t}), "usage: vantrel-av-report");
  expectOneErrorLine(report({wav(), "--out", page()}), "usage: vantrel-av-report");
  expectOneErrorLine(report({wav(), "--transcribe", (dir / "faces.json").string(), "--out", page()}),
                     (dir / "faces.json").string() + ": not a transcribe result: it is a faces or text result");
  expectOneErrorLine(report({wav(), "--transcribe", t, "--faces", t, "--out", page()}),
                     t + ": not a faces result: it is a transcribe result");
  expectOneErrorLine(report({(dir / "gone.wav").string(), "--transcribe", t, "--out", page()}),
                     "cannot read " + (dir / "gone.wav").string() + ": No such file or directory");
  expectOneErrorLine(report({wav(), "--transcribe", t, "--masks", (dir / "nomasks").string(), "--out", page()}),
                     "cannot read masks folder " + (dir / "nomasks").string());
  expectOneErrorLine(report({wav(), "--transcribe", t, "--masks-start", "1", "--out", page()}),
                     "--masks-start goes with --masks");
  // Previews need pictures, which an audio file has none of.
  expectOneErrorLine(report({wav(), "--transcribe", t, "--faces", (dir / "faces.json").string(), "--out", page()}),
                     wav() + ": no frames for the previews");
  EXPECT_FALSE(std::filesystem::exists(page()));
  // A page written over its own media or transcript would destroy them.
  const std::string media = readFile(wav());
  expectOneErrorLine(report({wav(), "--transcribe", t, "--out", wav()}), "--out " + wav() + " is the input " + wav());
  expectOneErrorLine(report({wav(), "--transcribe", t, "--out", t}), "--out " + t + " is the input " + t);
  EXPECT_EQ(readFile(wav()), media);
  EXPECT_EQ(readFile(t), kTranscript);
}

TEST_F(ReportCommand, ThePageIsSelfContainedAndWordsCannotBreakOutOfItsData) {
  const std::string hostile = "</script><!--<script>alert(1)//";
  nlohmann::json doc = {{"duration", 1},
                        {"words", {{{"w", hostile}, {"s", 0.1}, {"e", 0.3}}, {{"w", "Grüße"}, {"s", 0.4}, {"e", 0.5}}}},
                        {"turns", nlohmann::json::array()}};
  writeFile(dir / "h.json", doc.dump());
  auto r = report({wav(), "--transcribe", (dir / "h.json").string(), "--out", page()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string html = readFile(page());

  for (const char* outside : {"http:", "https:", "//cdn", "@import", "url("})
    EXPECT_EQ(html.find(outside), std::string::npos) << outside;
  EXPECT_EQ(html.find(hostile), std::string::npos);
  // Exactly the two script elements of the page, the data one holding the words unchanged.
  size_t scripts = 0;
  for (size_t at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) ++scripts;
  EXPECT_EQ(scripts, 2u);
  const std::string open = "<script id=\"report-data\" type=\"application/json\">";
  size_t begin = html.find(open);
  ASSERT_NE(begin, std::string::npos);
  begin += open.size();
  size_t end = html.find("</script>", begin);
  auto data = nlohmann::json::parse(html.substr(begin, end - begin));
  EXPECT_EQ(data["words"]["w"][0], hostile);
  EXPECT_EQ(data["words"]["w"][1], "Grüße");
  EXPECT_EQ(data["media"]["src"], "talk.wav");
  EXPECT_EQ(data["media"]["video"], 0);
  EXPECT_FALSE(data["media"].contains("poster")) << "a recording without video has no still";
  // The exports offered for download are the export command's, named after the recording.
  EXPECT_EQ(data["exports"]["name"], "talk");
  EXPECT_EQ(data["exports"]["ctm"], "talk 1 0.100 0.200 " + hostile + "\ntalk 1 0.400 0.100 Grüße\n");
  EXPECT_EQ(data["exports"]["rttm"], "");
  EXPECT_EQ(data["exports"]["srt"].get<std::string>().rfind("1\n00:00:00,100 --> 00:00:00,500\n", 0), 0u)
      << data["exports"]["srt"];
}

// Collects six bits per character and emits a byte once eight are there. For "TWFu", T = 19 and W
// = 22 give 12 bits, 1238; shifted right by 4 that is 77, "M".
std::string decodeBase64(const std::string& text) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // strchr also matches the terminating zero, so a zero byte would otherwise count as digit 64.
    const char* at = c ? std::strchr(digits, c) : nullptr;
    if (!at) continue;
    acc = acc << 6 | static_cast<uint32_t>(at - digits);
    bits += 6;
    if (bits >= 8) out += static_cast<char>(acc >> (bits -= 8) & 0xff);
  }
  return out;
}

// The page must contain the data element; callers check the exit status first.
nlohmann::json pageData(const std::string& html) {
  const std::string open = "<script id=\"report-data\" type=\"application/json\">";
  size_t begin = html.find(open) + open.size();
  return nlohmann::json::parse(html.substr(begin, html.find("</script>", begin) - begin));
}

TEST_F(ReportCommand, PreviewsAreTheRecordingsFramesAndMasksFollowTheirStart) {
  // A green clip narrower than a preview, ten frames a second.
  ASSERT_TRUE(fixtures::ffmpeg("-f lavfi -i color=c=0x00c000:s=160x120:r=10:d=2 -c:v libvpx -b:v 200k",
                               (dir / "clip.webm").string()));
  // The first frame has no face, so it should give no thumbnail and a mouth value of -1.
  writeFile(dir / "f.json", R"({"width":160,"height":120,"fps":2,"frames":[{"t":0,"faces":[]},)"
                            R"({"t":0.5,"faces":[{"x":0.1,"y":0.1,"w":0.2,"h":0.2,"mouth":0.4}]}]})");
  platform::image::GrayImage mask(160, 120);
  std::filesystem::create_directories(dir / "masks");
  for (int n = 1; n <= 3; ++n)
    platform::image::writeGrayPng(mask, (dir / "masks" / ("00000" + std::to_string(n) + ".png")).string());
  const std::string clip = (dir / "clip.webm").string(), t = (dir / "t.json").string();
  // Only the numbered files count; others in the folder are left alone.
  writeFile(dir / "masks" / "notes.txt", "x");

  auto r = report({clip, "--transcribe", t, "--faces", (dir / "f.json").string(), "--masks", (dir / "masks").string(),
                   "--masks-start", "0.3", "--out", page()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto data = pageData(readFile(page()));
  EXPECT_EQ(data["media"]["video"], 1);
  ASSERT_EQ(data["faces"]["thumbs"].size(), 1u);
  EXPECT_EQ(data["faces"]["thumbs"][0]["t"], 0.5);
  EXPECT_EQ(data["faces"]["mouth"], (nlohmann::json{-1, 0.4}));

  std::string uri = data["faces"]["thumbs"][0]["img"];
  ASSERT_EQ(uri.rfind("data:image/png;base64,", 0), 0u);
  // 22 is the length of the prefix checked above.
  std::string png = decodeBase64(uri.substr(22));
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png.data(), png.size())) << image.message;
  image.format = PNG_FORMAT_RGB;
  EXPECT_EQ(image.width, 160u);  // never enlarged
  EXPECT_EQ(image.height, 120u);
  // The size depends on the format set above: 160 * 120 * 3 = 57600 bytes.
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr));
  // Row 60, column 80, three bytes a pixel.
  const uint8_t* middle = pixels.data() + (60 * 160 + 80) * 3;
  // The bounds are wide because the green, 0 192 0, went through lossy video coding.
  EXPECT_LT(middle[0], 40);
  EXPECT_GT(middle[1], 150);
  EXPECT_LT(middle[2], 40);

  ASSERT_EQ(data["masks"]["count"], 3);
  ASSERT_EQ(data["masks"]["thumbs"].size(), 3u);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(data["masks"]["thumbs"][k]["n"], k + 1);
    // Mask n belongs to the start plus n - 1 frames of the ten-a-second clip: 0.3, 0.4, 0.5. The
    // faces result's rate of 2 would give steps of 0.5.
    EXPECT_NEAR(data["masks"]["thumbs"][k]["t"].get<double>(), 0.3 + 0.1 * k, 1e-6);
  }

  // Only the second mask is spoiled, so the error has to name that file and not the folder.
  writeFile(dir / "masks" / "000002.png", "not a picture");
  expectOneErrorLine(report({clip, "--transcribe", t, "--masks", (dir / "masks").string(), "--out", page()}),
                     "could not read " + (dir / "masks" / "000002.png").string());
}

}  // namespace
