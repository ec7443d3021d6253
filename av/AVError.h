#pragma once
// The video commands' error type. what() is the text the user sees after "vantrel-av: ".
#include <stdexcept>

namespace vantrel {

class AVError : public std::runtime_error {
 public:
  enum class Case { noVideoTrack, readFailed, rotated };

  explicit AVError(Case c) : std::runtime_error(description(c)), case_(c) {}

  Case errorCase() const { return case_; }
  bool operator==(const AVError& other) const { return case_ == other.case_; }

  static const char* description(Case c) {
    switch (c) {
      case Case::noVideoTrack: return "no video track";
      case Case::readFailed: return "could not read video";
      case Case::rotated:
        return "video has a rotation tag; pass an upright proxy (ffmpeg applies the rotation when it "
               "transcodes)";
    }
    return "could not read video";
  }

 private:
  Case case_;
};

}  // namespace vantrel
