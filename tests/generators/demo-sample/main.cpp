// make-demo-sample OUT.wav [TURNS]: writes the two-speaker tone-word conversation as 16 kHz 16-bit
// WAV and prints the words it says to standard error.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tests/generators/demo-sample/DemoSample.h"
#include "tests/support/audio/WavWriter.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: make-demo-sample OUT.wav [TURNS]\n");
    return 2;
  }
  try {
    int turns = argc == 3 ? std::atoi(argv[2]) : 4;
    if (turns < 1) turns = 1;
    auto c = vantrel::demo::twoSpeakerConversation(turns);
    testsupport::writeMonoWav(argv[1], c.recording.samples, testsupport::wavOptions(16000));
    for (const auto& w : c.recording.words) std::fprintf(stderr, "%.2f-%.2f %s\n", w.start, w.end, w.word.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-demo-sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
