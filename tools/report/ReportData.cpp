/*
 * Gathers a transcript and the optional face, text and mask results of one recording into a single
 * JSON text that the page script draws from. Inputs are read and checked first, then one frame
 * grabber is opened if pictures are wanted, and only then is the JSON written from top to bottom.
 * Pictures are embedded as PNG data, thinned out evenly to the limits given, while the recording
 * itself is only linked by a relative address. Unreadable input, or a preview that can't be made,
 * ends the run with a ToolError; a missing poster or export format is just left out. Keys and
 * array orders must agree with what the script reads.
 */
#include "tools/report/ReportData.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "av/records/Json.h"
#include "av/records/ResultReading.h"
#include "platform/image/RgbImage.h"
#include "tools/companion/ToolIo.h"
#include "tools/export/Formats.h"
#include "tools/report/FrameGrabber.h"

namespace vantrel {
namespace fs = std::filesystem;
namespace {

// Callers name Result, since it can't be deduced from the arguments. Reading happens outside the
// try, so its errors pass through as they are, and only parse errors get the input's name put in
// front.
template <class Result, class Parse>
Result readResult(const std::string& path, Parse parse) {
  std::string bytes = readInput(path);
  try {
    return parse(bytes);
  } catch (const ResultError& e) {
    throw ToolError(inputName(path) + ": " + e.what());
  }
}

// Turns each three bytes into four digits of six bits. "Ma" gives the digits 19, 22 and 4 and one
// pad, "TWE=".
std::string base64(std::string_view bytes) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise set the high
    // bits and index past the digits.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += digits[v >> 18], out += digits[v >> 12 & 63], out += digits[v >> 6 & 63], out += digits[v & 63];
  }
  // One byte left gives two digits and "==", two bytes give three digits and "=".
  if (i < bytes.size()) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += digits[v >> 18], out += digits[v >> 12 & 63];
    out += i + 1 < bytes.size() ? digits[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::string dataUri(const platform::image::RgbImage& picture) {
  return "data:image/png;base64," + base64(platform::image::encodeRgbPng(picture));
}

// People tinted so the mask's extent shows over the frame.
platform::image::RgbImage blendMask(platform::image::RgbImage frame, const platform::image::GrayImage& mask) {
  // Mask and preview usually differ in size, and the loop below reads both at the same x and y.
  const platform::image::GrayImage m = (mask.width == frame.width && mask.height == frame.height)
                                           ? mask
                                           : platform::image::scaleBilinear(mask, frame.width, frame.height);
  const float tint[3] = {236, 64, 180};
  for (int64_t y = 0; y < frame.height; ++y)
    for (int64_t x = 0; x < frame.width; ++x) {
      // A full mask value reaches only 0.6, so the person stays visible under the tint. A red of
      // 100 becomes 100 * 0.4 + 236 * 0.6 = 181.6, stored as 182.
      float a = m.at(x, y) / 255.0f * 0.6f;
      uint8_t* p = frame.at(x, y);
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * (1 - a) + tint[c] * a + 0.5f);
    }
  return frame;
}

struct MaskFile {
  int64_t ordinal;
  std::string path;
};

// The numbered files the masks command writes ("000001.png", ...), in number order.
std::vector<MaskFile> maskFiles(const std::string& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw ToolError("cannot read masks folder " + dir + ": not a folder");
  std::vector<MaskFile> files;
  // The error_code forms don't throw; a failure ends the loop and is reported below it, so a
  // half-read folder is not taken for a full one.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Ten characters are six digits and ".png"; longer numbers are accepted too.
    if (name.size() < 10 || name.substr(name.size() - 4) != ".png") continue;
    std::string digits = name.substr(0, name.size() - 4);
    // At most 12 digits, which keeps std::stoll within range.
    if (digits.size() > 12 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    int64_t n = std::stoll(digits);
    // Frames are counted from 1, so a file numbered 0 has no frame to go with.
    if (n > 0) files.push_back({n, it->path().string()});
  }
  if (ec) throw ToolError("cannot read masks folder " + dir + ": " + ec.message());
  // A directory is listed in no set order, and framesFrom() needs ascending ordinals. Sorting by
  // number puts 1000000 after 999999, which sorting by name would not.
  std::sort(files.begin(), files.end(), [](const MaskFile& a, const MaskFile& b) { return a.ordinal < b.ordinal; });
  return files;
}

bool hasVideoTrack(const std::string& path) {
  try {
    return !platform::media::VideoAsset::open(path)->videoTracks().empty();
  } catch (const platform::media::MediaError&) {
    return false;  // audio the video reader cannot open still plays in the page
  }
}

std::string fileName(const std::string& path) { return fs::path(path).filename().string(); }

void numbers(JsonWriter& j, const char* key, const std::vector<double>& values) {
  j.key(key);
  j.beginArray();
  for (double v : values) j.value(v);
  j.endArray();
}

}  // namespace

// Picks up to count indexes out of size, evenly spaced, with the first and last among them when
// count is at least 2. For 10 and 4 it gives 0, 3, 6 and 9. The result is ascending without
// repeats, which the mask previews rely on.
std::vector<size_t> spread(size_t size, size_t count) {
  std::vector<size_t> out;
  if (size == 0 || count == 0) return out;
  if (size <= count) {
    for (size_t i = 0; i < size; ++i) out.push_back(i);
    return out;
  }
  // Handled apart because the formula below would divide by zero.
  if (count == 1) return {0};
  for (size_t k = 0; k < count; ++k) out.push_back(k * (size - 1) / (count - 1));
  return out;
}

std::string relativeUrl(const std::string& target, const std::string& page) {
  fs::path t = fs::weakly_canonical(fs::absolute(target));
  fs::path dir = fs::weakly_canonical(fs::absolute(page)).parent_path();
  fs::path rel = t.lexically_relative(dir);
  // An empty result means no relative path exists, as between different roots, so the full path is
  // used as a file address.
  std::string text = rel.empty() ? t.string() : rel.generic_string();
  std::string out = rel.empty() ? "file://" : "";
  static const char* hex = "0123456789ABCDEF";
  // Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. The
  // unsigned type is needed for std::isalnum and for the hex index.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

// The file id of the exports offered for download: the recording's name without its extension, with
// anything RTTM and CTM cannot hold in one field replaced.
std::string exportFileId(const std::string& media) {
  std::string id = fs::path(media).stem().string();
  for (char& c : id) {
    // Compared as unsigned so that the bytes of non-ASCII letters are not taken for control
    // characters. "my talk.mp4" gives "my_talk".
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) c = '_';
  }
  return fileIdProblem(id).empty() ? id : "recording";
}

// A line's text with its runs of white space made one space, trimmed: what tells two sightings of
// the same line apart from two lines.
std::string lineKey(const std::string& text) {
  std::string key;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (space) {
      // A space is added only after other text and never twice, so leading white space vanishes
      // and at most one trailing space is left to remove.
      if (!key.empty() && key.back() != ' ') key += ' ';
    } else {
      key += c;
    }
  }
  if (!key.empty() && key.back() == ' ') key.pop_back();
  return key;
}

}  // namespace

// Lines come in the order they are first seen. The limit stops new lines only; those already
// listed go on gathering frames, last times and their best confidence.
std::vector<DistinctLine> distinctLines(const TextResult& text, size_t limit) {
  std::vector<DistinctLine> lines;
  std::map<std::string, size_t> indexOf;
  for (const TextFrame& f : text.frames) {
    for (const TextLine& line : f.lines) {
      std::string key = lineKey(line.text);
      if (key.empty()) continue;
      // The map holds positions in lines, and the next free position is offered for a new key, so
      // one lookup both finds and adds.
      auto [at, added] = indexOf.try_emplace(key, lines.size());
      if (added) {
        if (lines.size() == limit) {
          // Taken out again, or a later sighting would find a position that lines doesn't have.
          indexOf.erase(at);
          continue;
        }
        // Starts at 0 frames because the count below also runs for a new line.
        lines.push_back({key, f.t, f.t, 0, line.confidence});
      }
      DistinctLine& d = lines[at->second];
      // A frame that shows the line twice counts once.
      if (d.frames == 0 || d.last != f.t) ++d.frames;
      // Set after the test above, which needs the time of the earlier sighting. Two sightings at
      // 1.0 and one at 2.0 count as 2 frames.
      d.last = f.t;
      d.confidence = std::max(d.confidence, line.confidence);
    }
  }
  return lines;
}

namespace {

void writeExports(JsonWriter& j, const Transcript& t, const std::string& media) {
  const std::string id = exportFileId(media);
  j.key("exports");
  j.beginObject();
  j.field("name", id);
  // A transcript whose times or labels cannot be written in a format simply has no link for it.
  auto add = [&](const char* key, const std::function<std::string()>& make) {
    try {
      // make() runs before field() is entered, so when it throws, no key has been written and the
      // JSON stays whole.
      j.field(key, make());
    } catch (const ResultError&) {}
  };
  add("srt", [&] { return toSrt(t); });
  add("vtt", [&] { return toVtt(t); });
  add("rttm", [&] { return toRttm(t, id); });
  add("ctm", [&] { return toCtm(t, id); });
  j.endObject();
}

}  // namespace

std::string buildReportData(const ReportInputs& in, const ReportLimits& limits) {
  Transcript t = readResult<Transcript>(in.transcribe, parseTranscript);
  std::optional<FaceTrackResult> faces;
  std::optional<TextResult> text;
  if (in.faces) faces = readResult<FaceTrackResult>(*in.faces, parseFaceTrack);
  if (in.text) text = readResult<TextResult>(*in.text, parseTextResult);
  std::vector<MaskFile> masks;
  if (in.masksDir) masks = maskFiles(*in.masksDir);

  // stat follows links, so a link to a regular file is accepted while a folder or a pipe is
  // refused.
  struct stat st {};
  if (::stat(in.media.c_str(), &st) != 0) throw ToolError("cannot read " + in.media + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) throw ToolError("cannot read " + in.media + ": not a regular file");

  std::optional<FrameGrabber> grabber;
  const bool video = hasVideoTrack(in.media);
  // With any of these inputs the previews are part of the report, so failing to open the video is
  // an error here. The poster further down tolerates the same failure.
  if (faces || text || in.masksDir) {
    try {
      grabber.emplace(in.media, limits.thumbnailWidth);
    } catch (const std::exception& e) {
      throw ToolError(in.media + ": no frames for the previews: " + e.what());
    }
  }
  // Needs an open grabber. It is called only for faces and text, and either one makes the block
  // above open it.
  auto frameAt = [&](double time) {
    try {
      return grabber->frameAt(time);
    } catch (const std::exception& e) {
      throw ToolError(in.media + ": " + e.what());
    }
  };

  // The position of a label here is the speaker number used in turns and words, and it also sets
  // the lane and colour on the page.
  const auto labels = speakerLabels(t);
  const auto speakers = wordSpeakers(t, labels);
  std::map<std::string, int> labelIndex;
  for (size_t i = 0; i < labels.size(); ++i) labelIndex[labels[i]] = static_cast<int>(i);
  // Stretched to the last word or turn, so nothing falls off the time axis: a stored 60 with a
  // word ending at 60.4 gives 60.4.
  double duration = t.duration;
  for (const auto& w : t.words) duration = std::max(duration, w.e);
  for (const auto& turn : t.turns) duration = std::max(duration, turn.e);

  JsonWriter j;
  j.beginObject();
  j.field("title", fileName(in.media));
  j.key("media");
  j.beginObject();
  j.field("src", relativeUrl(in.media, in.out));
  j.field("video", video ? 1 : 0);
  if (video) {
    // The player's still before it plays: a frame a tenth of the way in, past black openings.
    try {
      // A grabber already opened for previews is used again, so the poster then has the thumbnail
      // width.
      if (!grabber) grabber.emplace(in.media, limits.posterWidth);
      // The tenth is capped at 10 seconds: 40 seconds of video gives 4, an hour gives 10.
      j.field("poster", dataUri(grabber->frameAt(std::min(duration * 0.1, 10.0))));
    } catch (const std::exception&) {
      // Only the still is missing; the player shows the video's own first frame.
    }
  }
  j.endObject();
  j.field("duration", duration);
  j.key("speakers");
  j.beginArray();
  for (const auto& l : labels) j.value(l);
  j.endArray();

  j.key("turns");
  j.beginObject();
  j.key("spk");
  j.beginArray();
  // at() throws on a turn whose label is not in the list, where [] would quietly make it speaker
  // 0.
  for (const auto& turn : t.turns) j.value(labelIndex.at(turn.spk));
  j.endArray();
  std::vector<double> s, e;
  for (const auto& turn : t.turns) s.push_back(turn.s), e.push_back(turn.e);
  numbers(j, "s", s);
  numbers(j, "e", e);
  j.endObject();

  writeExports(j, t, in.media);

  j.key("words");
  j.beginObject();
  j.key("w");
  j.beginArray();
  for (const auto& w : t.words) j.value(w.w);
  j.endArray();
  // The two columns are used again for the words, so the turns' times have to go first.
  s.clear(), e.clear();
  for (const auto& w : t.words) s.push_back(w.s), e.push_back(w.e);
  numbers(j, "s", s);
  numbers(j, "e", e);
  j.key("spk");
  j.beginArray();
  for (int k : speakers) j.value(k);
  j.endArray();
  j.endObject();

  if (faces) {
    j.key("faces");
    j.beginObject();
    std::vector<double> times, mouth;
    std::vector<size_t> withFaces;
    for (size_t i = 0; i < faces->frames.size(); ++i) {
      const FaceFrame& f = faces->frames[i];
      times.push_back(f.t);
      double m = -1;  // no face in the frame
      for (const Face& face : f.faces) m = std::max(m, face.mouth);
      mouth.push_back(m);
      if (!f.faces.empty()) withFaces.push_back(i);
    }
    numbers(j, "t", times);
    numbers(j, "mouth", mouth);
    j.key("thumbs");
    j.beginArray();
    // spread() picks places in withFaces, which are then turned into frame indexes. With faces in
    // frames 2, 5, 9 and 14 and a limit of 2, places 0 and 3 give frames 2 and 14.
    for (size_t k : spread(withFaces.size(), limits.faceFrames)) {
      const FaceFrame& f = faces->frames[withFaces[k]];
      j.beginObject();
      j.field("t", f.t);
      j.field("img", dataUri(frameAt(f.t)));
      j.key("faces");
      j.beginArray();
      for (const Face& face : f.faces) {
        j.beginArray();
        // The page reads these by position: the box first, the mouth as the fifth value.
        for (double v : {face.x, face.y, face.w, face.h, face.mouth}) j.value(v);
        j.endArray();
      }
      j.endArray();
      j.endObject();
    }
    j.endArray();
    j.endObject();
  }

  if (text) {
    j.key("text");
    j.beginObject();
    std::vector<size_t> withLines;
    for (size_t i = 0; i < text->frames.size(); ++i)
      if (!text->frames[i].lines.empty()) withLines.push_back(i);
    // Counts the sampled frames with and without text; the page names this number when no text was
    // found.
    j.field("frames", static_cast<int64_t>(text->frames.size()));
    // Text that stays on screen is seen on many frames: the page lists each line once.
    j.key("distinct");
    j.beginArray();
    for (const DistinctLine& d : distinctLines(*text, limits.distinctLines)) {
      j.beginObject();
      j.field("text", d.text);
      j.field("first", d.first);
      j.field("last", d.last);
      j.field("frames", static_cast<int64_t>(d.frames));
      j.field("confidence", d.confidence);
      j.endObject();
    }
    j.endArray();
    j.key("thumbs");
    j.beginArray();
    for (size_t k : spread(withLines.size(), limits.textFrames)) {
      const TextFrame& f = text->frames[withLines[k]];
      j.beginObject();
      j.field("t", f.t);
      j.field("img", dataUri(frameAt(f.t)));
      j.key("lines");
      j.beginArray();
      for (const TextLine& line : f.lines) {
        j.beginObject();
        j.field("text", line.text);
        j.field("confidence", line.confidence);
        j.key("box");
        j.beginArray();
        for (double v : {line.x, line.y, line.w, line.h}) j.value(v);
        j.endArray();
        j.endObject();
      }
      j.endArray();
      j.endObject();
    }
    j.endArray();
    j.endObject();
  }

  if (in.masksDir) {
    j.key("masks");
    j.beginObject();
    j.field("count", static_cast<int64_t>(masks.size()));
    std::vector<int64_t> ordinals;
    std::map<int64_t, std::string> pathOf;
    // masks is in number order and spread() ascends, so ordinals is ascending as framesFrom()
    // requires.
    for (size_t k : spread(masks.size(), limits.maskFrames)) {
      ordinals.push_back(masks[k].ordinal);
      pathOf[masks[k].ordinal] = masks[k].path;
    }
    std::vector<FrameGrabber::Numbered> frames;
    try {
      frames = grabber->framesFrom(in.masksStart, ordinals);
    } catch (const std::exception& e) {
      throw ToolError(in.media + ": " + e.what());
    }
    j.key("thumbs");
    j.beginArray();
    // There may be fewer frames than ordinals if the video ends early, so each mask is found by
    // the frame's ordinal and not by its place in the list.
    for (auto& f : frames) {
      platform::image::GrayImage mask;
      try {
        mask = platform::image::readGrayPng(pathOf.at(f.ordinal));
      } catch (const platform::image::ImageError& e) {
        throw ToolError(e.what());
      }
      j.beginObject();
      j.field("n", f.ordinal);
      j.field("t", f.t);
      // The picture is moved out, so it can't be used again after this; the ordinal and time are
      // already written.
      j.field("img", dataUri(blendMask(std::move(f.picture), mask)));
      j.endObject();
    }
    j.endArray();
    j.endObject();
  }
  j.endObject();
  return j.take();
}

}  // namespace vantrel
