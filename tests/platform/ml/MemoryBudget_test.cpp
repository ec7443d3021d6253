// Programs are held to the process's memory budget: refused at load when their declared buffers
// cannot fit, and while predicting before a buffer past it is taken. Budgets here are small, so a
// refused program never takes the machine's memory.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/ml/cpu/MemoryBudget.h"
#include "tests/platform/ml/BundleFixture.h"

using namespace mltest;
using namespace bundlebuilder;

namespace {

// Sets the process's budget for one test.
class ScopedBudget {
 public:
  explicit ScopedBudget(int64_t bytes) { platform::ml::setMemoryBudget(bytes); }
  // Sets 0 rather than the value found at construction, so these objects do not nest: when an
  // inner one ends, the outer one's budget is gone too.
  ~ScopedBudget() { platform::ml::setMemoryBudget(0); }
  // A copy would reset the budget when it is destroyed, while the original is still meant to hold
  // it.
  ScopedBudget(const ScopedBudget&) = delete;
  ScopedBudget& operator=(const ScopedBudget&) = delete;
};

// 128 MB of declared output from two floats.
const char* kDeclaredBomb = R"(program(1.0)
{
    func main<ios17>(tensor<fp32, [1, 2]> x) {
        tensor<fp32, [4096, 8192]> y = tile(x = x, reps = tensor<int32, [2]>([4096, 4096]))[name = string("bomb")];
    } -> (y);
}
)";

// The folder name is a parameter because the load error is expected to contain it. The stored blob
// is a single float that kDeclaredBomb does not refer to.
std::string writeText(const TempDir& dir, const std::string& name, const std::string& text) {
  std::string bundle = dir / name;
  std::filesystem::create_directories(bundle + "/weights");
  std::ofstream(bundle + "/model.mil") << text;
  std::ofstream(bundle + "/coremldata.bin") << "x";
  platform::ml::BlobWriter w;
  w.add(platform::ml::ElemType::fp32, {0});
  auto bytes = w.bytes();
  std::ofstream(bundle + "/weights/weight.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bundle;
}

// Seven fills whose size comes from an input: nothing about them is known before predicting.
std::string writeFlexibleBomb(const TempDir& dir) {
  BundleBuilder b;
  auto& f = b.function("main");
  Var s = f.input("s", ElemType::int32, {1});
  // Every fill is an output of the function, so the results are needed together and their sizes
  // add up. Fill k holds the value k, which lets a test tell the outputs apart.
  for (int k = 0; k < 7; ++k)
    f.output(f.op("fill", {{"shape", s}, {"value", f.scalarFloat("v" + std::to_string(k), k)}},
                  {"y" + std::to_string(k), ElemType::fp32, std::nullopt}));
  b.write(dir / "bomb.mlmodelc");
  return dir / "bomb.mlmodelc";
}

}  // namespace

TEST(MemoryBudget, ADeclaredProgramPastTheBudgetIsRefusedAtLoadNamingModelNeedAndBudget) {
  TempDir dir;
  const std::string bundle = writeText(dir, "Preprocessor.mlmodelc", kDeclaredBomb);
  {
    // The declared output takes 4096 * 8192 * 4 bytes = 128 MiB, twice this budget. The block ends
    // the object's life before the roomier budget is set; otherwise its destructor would clear
    // that one.
    ScopedBudget budget(64 << 20);
    try {
      platform::ml::Model::load(bundle);
      FAIL() << "loaded";
    } catch (const platform::ml::ModelError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find("Preprocessor.mlmodelc"), std::string::npos) << text;
      EXPECT_NE(text.find("needs 128.0 MB more"), std::string::npos) << text;
      EXPECT_NE(text.find("beyond the memory budget of 64.0 MB (VANTREL_MEMORY_BUDGET)"), std::string::npos) << text;
      // The message has to stay on one line.
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
  ScopedBudget roomy(256 << 20);
  auto model = platform::ml::Model::load(bundle);
  platform::ml::DictionaryFeatureProvider in;
  in.set("x", platform::ml::FeatureValue(array({1, 2}, {1, 2})));
  auto y = output(model->predict(in), "y");
  EXPECT_EQ(y.shape(), (std::vector<int64_t>{4096, 8192}));
}

TEST(MemoryBudget, FlexibleShapesAreHeldToItWhilePredictingAndGiveItBack) {
  TempDir dir;
  auto model = platform::ml::Model::load(writeFlexibleBomb(dir));
  // Read after loading, so it includes what the loaded model itself holds. The last check depends
  // on that.
  const int64_t before = platform::ml::tensorBytesInUse();
  // Relative to the bytes already in use, which leaves exactly 100 MiB for the prediction. Two
  // fills of 40,000,000 bytes fit in its 104,857,600; a third does not.
  ScopedBudget budget(before + (100 << 20));
  platform::ml::DictionaryFeatureProvider in;
  in.set("s", platform::ml::FeatureValue(intArray({1}, {10'000'000})));  // 40 MB a fill, 280 MB in all
  try {
    model->predict(in);
    FAIL() << "predicted";
  } catch (const platform::ml::ModelError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("bomb.mlmodelc"), std::string::npos) << text;
    EXPECT_NE(text.find("(fill)"), std::string::npos) << text;
    // The figure is the one buffer being asked for, not all seven: 40,000,000 / 1,048,576 = 38.1.
    EXPECT_NE(text.find("needs 38.1 MB more"), std::string::npos) << text;
    EXPECT_NE(text.find("(VANTREL_MEMORY_BUDGET)"), std::string::npos) << text;
  }
  // The buffer that was refused must not have been added to the count.
  EXPECT_LE(platform::ml::tensorBytesInUse(), before + (100 << 20));
  // Within the budget the same model runs, and what it held is counted back when released.
  platform::ml::DictionaryFeatureProvider small;
  small.set("s", platform::ml::FeatureValue(intArray({1}, {1000})));
  auto out = model->predict(small);
  EXPECT_EQ(values(output(out, "y6")), std::vector<double>(1000, 6));
  // Releasing the model must bring the count below the reading taken while it was loaded.
  model.reset();
  EXPECT_LT(platform::ml::tensorBytesInUse(), before) << "a released model still counts against the budget";
}

TEST(MemoryBudget, TheDefaultFollowsTheProcessLimits) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_DATA, &saved), 0);
  rlimit low = saved;
  // The 3 is widened to rlim_t first, because 3 << 30 does not fit in an int.
  low.rlim_cur = rlim_t{3} << 30;
  // A soft limit cannot be set above the hard one, so there is nothing to test when the hard limit
  // is under 3 GiB.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < low.rlim_cur) GTEST_SKIP() << "data limit already lower";
  ASSERT_EQ(::setrlimit(RLIMIT_DATA, &low), 0);
  // Reads the limit back, since a successful setrlimit does not prove that it took effect.
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_DATA, &now), 0);
  if (now.rlim_cur != low.rlim_cur) {
    ::setrlimit(RLIMIT_DATA, &saved);
    GTEST_SKIP() << "the data limit set did not take (qemu-user accepts it and keeps its own)";
  }
  // Taken while the lowered limit is in force. The old limit is restored before the expectations,
  // so the rest of the process does not run under the low one.
  const int64_t limited = platform::ml::defaultMemoryBudget();
  ::setrlimit(RLIMIT_DATA, &saved);
  // 3 << 29 is 1.5 GiB: the default may use at most half of the 3 GiB data limit.
  EXPECT_LE(limited, int64_t{3} << 29);
  EXPECT_GE(platform::ml::defaultMemoryBudget(), limited);
}

TEST(MemoryBudget, TheSettingIsReadAsASizeAndAMistakeIsOneLine) {
  TempDir dir;
  const std::string bundle = writeText(dir, "m.mlmodelc", kDeclaredBomb);
  struct Case {
    const char* setting;
    int status;
    const char* fragment;
  };
  // The program needs 128 MiB, so 100M refuses it and 1g, in lower case, lets it load. The long
  // row of nines is above 2^64, about 1.8e19, so it cannot be read as a 64-bit size.
  const Case cases[] = {
      {"100M", 1, "beyond the memory budget of 100.0 MB (VANTREL_MEMORY_BUDGET)"},
      {"1g", 0, ""},
      {"12x", 1, "VANTREL_MEMORY_BUDGET must be a size such as 2G or 512M, not \"12x\""},
      {"0", 1, "VANTREL_MEMORY_BUDGET must be a size"},
      {"99999999999999999999", 1, "VANTREL_MEMORY_BUDGET must be a size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const std::string err = dir / "err.txt";
    // Each setting goes to a new process through its environment, leaving the budget of the test
    // process alone. The redirection truncates err.txt, so no text is left over from the previous
    // case.
    const std::string cmd = std::string("VANTREL_MEMORY_BUDGET=") + c.setting + " " + VANTREL_BIN_DIR +
                            "/ml-run --describe " + bundle + " >/dev/null 2>" + err;
    const int status = std::system(cmd.c_str());
    // system returns a wait status, and WEXITSTATUS has a meaning only if the child exited
    // normally.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    std::stringstream text;
    text << std::ifstream(err).rdbuf();
    // The empty fragment of the accepted setting is found in any text, so that case is decided by
    // its exit status.
    EXPECT_NE(text.str().find(c.fragment), std::string::npos) << text.str();
    if (c.status != 0) {
      // The first newline must also be the last character, which makes the whole error output a
      // single line.
      EXPECT_EQ(text.str().find('\n'), text.str().size() - 1) << text.str();
    }
  }
}
