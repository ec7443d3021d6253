// make-oracle-sortformer OUTDIR: writes the formula-written diarizer model in hub layout under
// OUTDIR, ready for local-hub to serve.
#include <cstdio>
#include <exception>

#include "tests/generators/oracle-sortformer/OracleSortformer.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-oracle-sortformer OUTDIR\n");
    return 2;
  }
  try {
    const auto folder = vantrel::oracle::writeOracleHubRepository(argv[1]);
    std::printf("%s\n", folder.string().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make-oracle-sortformer: %s\n", e.what());
    return 1;
  }
  return 0;
}
