#pragma once
// A transcript in the files that subtitle players, diarization scorers and word scorers read.
#include <optional>
#include <string>
#include <string_view>

#include "av/records/Records.h"

namespace vantrel {

enum class ExportFormat { srt, vtt, rttm, ctm, json };

std::optional<ExportFormat> exportFormatNamed(std::string_view name);
// RTTM and CTM name the recording on every line.
inline bool needsFileId(ExportFormat f) { return f == ExportFormat::rttm || f == ExportFormat::ctm; }

// "HH:MM:SS" then the separator and milliseconds; hours grow past two digits when needed.
std::string subtitleTime(double seconds, char separator);

// Each throws ResultError naming the first time it writes (SRT, VTT, CTM: words'; RTTM: turns') too
// large to be written in whole milliseconds.
std::string toSrt(const Transcript& t);
std::string toVtt(const Transcript& t);
// One SPEAKER line per turn. Throws ResultError when a label cannot be one field.
std::string toRttm(const Transcript& t, const std::string& fileId);
// One line per word; the optional confidence field is left out because results carry none.
// Throws ResultError when a word cannot be one field.
std::string toCtm(const Transcript& t, const std::string& fileId);

// Empty when `id` can be the file field of RTTM and CTM lines, else why not.
std::string fileIdProblem(const std::string& id);

}  // namespace vantrel
