// make-oracle-asr OUTDIR: writes the formula-written recogniser models in hub layout under OUTDIR.
#include <cstdio>
#include <exception>

#include "tools/oracle-asr/OracleAsr.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-oracle-asr OUTDIR\n");
    return 2;
  }
  try {
    const auto folder = vantrel::oracle::writeOracleAsrHubRepository(argv[1]);
    std::printf("%s\n", folder.string().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-oracle-asr: %s\n", e.what());
    return 1;
  }
  return 0;
}
