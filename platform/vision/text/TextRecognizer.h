#pragma once
// Recognised text lines of a picture with per-character boxes, and language-aware word boundaries.
// Boxes are normalised to the picture (0 to 1) with the origin at the lower-left corner.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/vision/faces/VisionTypes.h"

namespace platform::vision {

struct RecognizedCharacter {
  // Byte range in the line's text.
  size_t begin = 0;
  size_t end = 0;
  NormalizedRect box;
};

struct RecognizedTextLine {
  std::string text;      // UTF-8, without a line end
  float confidence = 0;  // 0 to 1
  NormalizedRect box;
  std::vector<RecognizedCharacter> characters;

  // The union of the boxes of the characters that overlap the byte range [begin, end); nothing when
  // no character with a box lies there.
  std::optional<NormalizedRect> boundingBox(size_t begin, size_t end) const;
};

struct BgraImageView {
  const uint8_t* data = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

// One OCR engine (Tesseract's LSTM, default languages and data path, TESSDATA_PREFIX honoured) behind
// a text line detector. An engine serves one caller at a time; make one per thread to recognise in
// parallel.
class TextRecognizer {
 public:
  // Throws VisionError when the engine or its language data cannot be loaded.
  TextRecognizer();
  ~TextRecognizer();
  TextRecognizer(const TextRecognizer&) = delete;
  TextRecognizer& operator=(const TextRecognizer&) = delete;

  // The text lines of the picture, top to bottom: each line the detector finds is read on its own
  // from a crop of dark type on white, and what reads as no word with confidence is dropped.
  // Throws VisionError.
  std::vector<RecognizedTextLine> recognize(const BgraImageView& image);

  // The engine's own page layout over the whole picture, in its reading order, nothing dropped:
  // the yardstick the detector is measured against. Throws VisionError.
  std::vector<RecognizedTextLine> recognizeWholePicture(const BgraImageView& image);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct WordRange {
  size_t begin = 0;  // byte range in the UTF-8 text
  size_t end = 0;
};

// The words of a UTF-8 text by the Unicode word-boundary rules; spaces and punctuation between
// words are not words. Throws VisionError when the text is not valid UTF-8 or ICU fails.
std::vector<WordRange> wordRanges(const std::string& text);

}  // namespace platform::vision
