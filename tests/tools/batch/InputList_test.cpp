/*
 * Checks how a batch list becomes work: readList turns the text into paths, resultNames gives each
 * path a name for its files, and shardInputs deals the list out to tasks with those names
 * attached. A name depends on the other inputs in the list, so the tests pass whole lists and
 * compare the names with each other. Uniqueness is needed because the results of one list share a
 * folder, where one input's files must not land on another's.
 */
#include "tools/batch/InputList.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace fs = std::filesystem;
using vantrel::batch::readList;
using vantrel::batch::resultNames;
using vantrel::batch::Shard;
using vantrel::batch::shardInputs;

namespace {

std::vector<fs::path> paths(const std::vector<std::string>& texts) {
  std::vector<fs::path> p;
  for (const auto& t : texts) p.emplace_back(t);
  return p;
}

}  // namespace

TEST(InputList, ReadsOnePathPerLineRelativeToTheWorkingDirectoryAndRunsEachOnce) {
  vantrel::testing::TempDir dir("vantrel-batch-list");
  // Six lines give four inputs: the empty line is dropped, the CRLF ending and the trailing slash
  // are trimmed, and /data/./a.wav is the first path in another spelling, so only its first place
  // is kept.
  vantrel::testing::writeFile(dir / "l.txt",
                              "/data/a.wav\r\n\nsub/b.wav\n/data/./a.wav\n/data/c dir/d.wav\n/data/x/\n");
  // The list lies in a temporary folder, so a relative line resolved against the list's own folder
  // would give a different path from the one expected here.
  const fs::path cwd = fs::current_path();
  auto inputs = readList(dir / "l.txt");
  EXPECT_EQ(inputs, paths({"/data/a.wav", (cwd / "sub/b.wav").string(), "/data/c dir/d.wav", "/data/x"}));
}

TEST(InputList, AnUnreadableListIsNamedInTheError) {
  try {
    readList("/nonexistent/list.txt");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The whole message is compared, so the path and the system's reason must both be in it.
    EXPECT_STREQ(e.what(), "cannot read the list /nonexistent/list.txt: No such file or directory");
  }
}

TEST(InputList, NamesStayReadableAndUniqueForSharedBaseNames) {
  struct Case {
    std::vector<std::string> inputs;
    std::vector<std::string> names;
  };
  // Only inputs that share a base name get folders in front: other.wav stays plain beside the two
  // talk.wav files. A sharing group deepens together: day2__talk.wav would already be unique in
  // the third case, yet it also gets its second folder.
  const std::vector<Case> cases = {
      {{"/a/talk.wav", "/b/talk.mp3"}, {"talk.wav", "talk.mp3"}},
      {{"/r/2024/talk.wav", "/r/2025/talk.wav", "/r/other.wav"}, {"2024__talk.wav", "2025__talk.wav", "other.wav"}},
      // The nearest folders agree, so one more level tells them apart.
      {{"/x/day1/talk.wav", "/y/day1/talk.wav", "/y/day2/talk.wav"},
       {"x__day1__talk.wav", "y__day1__talk.wav", "y__day2__talk.wav"}},
      // Control characters and a leading dot never reach a file name.
      {{"/a/.hidden.wav", "/a/line\nfeed.wav"}, {"_hidden.wav", "line_feed.wav"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.inputs));
    EXPECT_EQ(resultNames(paths(c.inputs)), c.names);
  }
}

TEST(InputList, NamesThatStillMeetGetADigestOfTheirPath) {
  // A file whose own name is another input's joined name.
  auto names = resultNames(paths({"/p/2024/talk.wav", "/q/2025/talk.wav", "/r/2024__talk.wav"}));
  // The first input becomes 2024__talk.wav by joining its folder, which is the third input's own
  // name, so both get a digest. The second meets nobody and keeps its joined name.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 3u);
  EXPECT_EQ(names[1], "2025__talk.wav");
  EXPECT_EQ(names[0].rfind("2024__talk.wav-", 0), 0u) << names[0];
  EXPECT_EQ(names[2].rfind("2024__talk.wav-", 0), 0u) << names[2];

  // The bare name is used for a masks folder, and index.jsonl is taken by the index in the same
  // folder, so this input gets a digest even when alone.
  EXPECT_EQ(resultNames(paths({"/v/index.jsonl"}))[0].rfind("index.jsonl-", 0), 0u);

  const std::string longBase(300, 'n');
  auto longNames = resultNames(paths({"/a/" + longBase, "/b/" + longBase}));
  // With the leading dot and the .json.part ending, 11 bytes more, a 200-byte name still fits the
  // usual 255-byte limit for a file name.
  for (const auto& n : longNames) EXPECT_LE(n.size(), 200u);
  EXPECT_NE(longNames[0], longNames[1]);
}

TEST(InputList, ShardsTogetherCoverTheListExactlyOnceWithTheSameNames) {
  std::vector<fs::path> inputs;
  // Up to four folders share each base name, as /d/0/f0.wav to /d/3/f0.wav do. A shard that named
  // its inputs from its own part alone would miss some of these clashes and choose other names.
  for (int i = 0; i < 23; ++i)
    inputs.emplace_back("/d/" + std::to_string(i % 4) + "/f" + std::to_string(i / 4) + ".wav");
  const auto whole = shardInputs(inputs, Shard{0, 1});
  ASSERT_EQ(whole.size(), inputs.size());
  std::map<std::string, std::string> nameOf;
  for (const auto& in : whole) nameOf[in.path.string()] = in.name;
  // 5 does not divide 23, 23 gives one input to each shard, and 30 leaves at least seven shards
  // empty.
  for (size_t count : {1u, 2u, 4u, 5u, 23u, 30u}) {
    std::map<std::string, int> seen;
    for (size_t index = 0; index < count; ++index) {
      for (const auto& in : shardInputs(inputs, Shard{index, count})) {
        ++seen[in.path.string()];
        EXPECT_EQ(in.name, nameOf[in.path.string()]);
      }
    }
    SCOPED_TRACE(count);
    // The size shows that no input was left out, and the counts below that none was dealt twice.
    EXPECT_EQ(seen.size(), inputs.size());
    for (const auto& [path, times] : seen) EXPECT_EQ(times, 1) << path;
  }
}

TEST(InputList, NoInputsFilesCanMeetAnotherInputsFiles) {
  // Every name an input claims in the folder: the result, the masks folder, the working names.
  auto claims = [](const std::string& n) {
    return std::vector<std::string>{n + ".json",      n, "." + n + ".json.part", "." + n + ".part", "." + n + ".err",
                                    "." + n + ".lock"};
  };
  // In the first list, clip wants clip.json for its result while clip.json wants it for its masks
  // folder, and the second list swaps the order. In the fourth, the joined name x__talk.wav plus
  // .json meets the third input's own name. In the last, replacing each invalid byte by an
  // underscore would turn all three into a_.wav.
  const std::vector<std::vector<std::string>> lists = {
      {"/m/clip", "/m/clip.json"},
      {"/m/clip.json", "/m/clip"},
      {"/m/a", "/m/a.json", "/m/a.json.json"},
      {"/x/talk.wav", "/y/talk.wav", "/z/x__talk.wav.json"},
      {"/m/a\xff.wav", "/m/a\xfe.wav", "/m/a_.wav"},
  };
  for (const auto& texts : lists) {
    SCOPED_TRACE(testing::PrintToString(texts));
    auto names = resultNames(paths(texts));
    std::map<std::string, size_t> owner;
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(vantrel::batch::isUtf8(names[i])) << names[i];
      for (const auto& c : claims(names[i])) {
        // emplace leaves an existing entry alone, so the iterator then points at the earlier
        // owner. An input may repeat a claim of its own, but not another's.
        auto [it, fresh] = owner.emplace(c, i);
        EXPECT_TRUE(fresh || it->second == i) << c << " is claimed by " << texts[it->second] << " and " << texts[i];
      }
    }
    EXPECT_EQ(resultNames(paths(texts)), names);  // stable for the same list
  }
  // An input alone keeps its plain name.
  EXPECT_EQ(resultNames(paths({"/m/clip.json"})), std::vector<std::string>{"clip.json"});
}

TEST(InputList, ALineWithANulByteRefusesTheList) {
  vantrel::testing::TempDir dir("vantrel-batch-list");
  const fs::path list = dir / "list.txt";
  const char text[] = "/in/a.wav\n/in/b.wav\0.txt\n";
  // The explicit length keeps the NUL inside the text, where a plain conversion would stop after
  // b.wav. The 1 taken off is the literal's own terminator.
  vantrel::testing::writeFile(list, std::string(text, sizeof text - 1));
  try {
    readList(list);
    ADD_FAILURE() << "the list was read";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the list " + list.string() + " has a NUL byte on line 2, which no path can hold");
  }
}
