// make-oracle-asr OUTDIR
//   writes the formula-written recogniser models in hub layout under OUTDIR/<org>/<repo>/.
// make-oracle-asr --wav FILE [--seconds S] WORD@START[:DURATION]...
//   writes a 16 kHz 16-bit mono WAV of tone words and prints the expected words as JSON lines.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/generators/oracle-asr/OracleAsr.h"

namespace {

// Writes the low byte first, as RIFF requires, by shifting rather than copying memory, so the
// host's byte order doesn't matter. put32 works the same way: 16000 is 0x3E80 and comes out as 80
// 3E 00 00.
void put16(std::ofstream& out, uint16_t v) {
  const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  out.write(b, 2);
}
void put32(std::ofstream& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Writes a 44-byte header, then the samples at two bytes each. The RIFF size counts what follows
// its own field: 36 header bytes ("WAVE", the 24-byte format chunk, the 8-byte data heading) plus
// the data. An empty recording gives a header with a data size of 0.
void writeWav(const std::string& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path);
  const auto dataBytes = static_cast<uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  put32(out, 36 + dataBytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);  // integer PCM
  put16(out, 1);  // mono
  put32(out, 16000);
  put32(out, 32000);  // bytes per second
  put16(out, 2);
  put16(out, 16);
  out.write("data", 4);
  put32(out, dataBytes);
  for (float s : samples) {
    // Clamping comes before scaling, which keeps the result within -32767 to 32767 so that the
    // narrowing to int16_t can't wrap. A sample of 0.3 becomes 9830.
    const long v = std::lround(std::max(-1.0f, std::min(1.0f, s)) * 32767.0f);
    put16(out, static_cast<uint16_t>(static_cast<int16_t>(v)));
  }
  if (!out) throw std::runtime_error("cannot write " + path);
}

vantrel::oracle::ScriptedWord parseWord(const std::string& arg) {
  const auto at = arg.find('@');
  if (at == std::string::npos || at == 0) throw std::invalid_argument("expected WORD@START[:DURATION], got " + arg);
  vantrel::oracle::ScriptedWord w;
  w.word = arg.substr(0, at);
  const std::string times = arg.substr(at + 1);
  const auto colon = times.find(':');
  w.start = std::stod(times.substr(0, colon));
  if (colon != std::string::npos) w.duration = std::stod(times.substr(colon + 1));
  vantrel::oracle::oracleAsrWord(w.word);  // rejects unknown words
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    // A lone argument starting with "--" is not taken as a folder, so a mistyped option reaches
    // the usage text and exit code 2 instead of creating a directory of that name.
    if (argc == 2 && std::string(argv[1]).rfind("--", 0) != 0) {
      const auto folder = vantrel::oracle::writeOracleAsrHubRepository(argv[1]);
      std::printf("%s\n", folder.string().c_str());
      return 0;
    }
    if (argc >= 3 && std::string(argv[1]) == "--wav") {
      const std::string path = argv[2];
      // Zero leaves the length to the script: the recording then ends 0.5 s after the last word.
      double seconds = 0;
      std::vector<vantrel::oracle::ScriptedWord> script;
      for (int i = 3; i < argc; ++i) {
        const std::string arg = argv[i];
        // A trailing "--seconds" with no value falls through to parseWord, which rejects it
        // because it has no '@'.
        if (arg == "--seconds" && i + 1 < argc) {
          seconds = std::stod(argv[++i]);
        } else {
          script.push_back(parseWord(arg));
        }
      }
      const auto recording = vantrel::oracle::synthesizeOracleRecording(script, seconds);
      writeWav(path, recording.samples);
      for (const auto& w : recording.words) {
        std::printf("{\"word\":\"%s\",\"start\":%.3f,\"end\":%.3f,\"pitchRange\":%d}\n", w.word.c_str(), w.start, w.end,
                    w.pitchRange);
      }
      return 0;
    }
    std::fprintf(stderr,
                 "usage: make-oracle-asr OUTDIR\n"
                 "       make-oracle-asr --wav FILE [--seconds S] WORD@START[:DURATION]...\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-oracle-asr: %s\n", e.what());
    return 1;
  }
}
