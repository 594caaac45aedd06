// Frame sequences as a peer sends them, from JSON text to the files left on disk.
#include "core/protocol/clipboard_stream_receiver.h"

#include <gtest/gtest.h>

#include <map>

#include "core/codec/json_codec.h"
#include "core/protocol/connection_fault.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

// What came of one stream: the receipts the owner sends, the error that ended
// it, what `deliver` saw, and the files left once the receiver is dropped.
struct Outcome {
  std::vector<std::int64_t> receipts;
  std::string error;
  std::vector<std::string> delivered;  // "<index>/<name>=<content>"
  std::vector<std::string> left;       // files under the root afterwards
};

std::string describe(const fs::path& file, const fs::path& staging) {
  return fs::relative(file, staging).string() + "=" + test::readFile(file);
}

Outcome play(const fs::path& root, std::uint64_t byteLimit,
             const std::vector<std::string_view>& frames) {
  Outcome out;
  try {
    const auto start = decodeJson<ClipboardStreamFrame>(frames.at(0));
    ClipboardStreamReceiver receiver(
        *start.get<ClipboardStreamFrame::Start>(), root, byteLimit,
        [&](const std::vector<fs::path>& files) {
          for (const auto& file : files) {
            out.delivered.push_back(describe(file, file.parent_path().parent_path()));
          }
        });
    for (std::size_t i = 1; i < frames.size(); ++i) {
      if (auto serial = receiver.receive(decodeJson<ClipboardStreamFrame>(frames[i]))) {
        out.receipts.push_back(*serial);
      }
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) out.left.push_back(entry.path().filename().string());
  }
  return out;
}

TEST(ClipboardStreamReceiver, FrameSequences) {
  using V = std::vector<std::string>;
  using R = std::vector<std::int64_t>;
  constexpr std::uint64_t byteBudget = 64;
  struct Case {
    std::string_view name;
    std::vector<std::string_view> frames;
    R receipts;
    std::string error;
    V delivered;
    V left;
  };
  const Case cases[] = {
      {"clipboard mode keeps two files of one name",
       {R"({"start":{"_0":["a.txt","a.txt"],"downloads":false}})",
        R"({"file":{"_0":"a.txt","_1":5}})", R"({"bytes":{"_0":"aGVs"}})",
        R"({"bytes":{"_0":"bG8="}})", R"({"checkpoint":{"_0":1}})",
        R"({"file":{"_0":"a.txt","_1":0}})", R"({"finish":{"_0":2}})"},
       R{1, 2},
       "",
       V{"0/a.txt=hello", "1/a.txt="},
       V{"a.txt", "a.txt"}},
      {"downloads mode hands the files off",
       {R"({"start":{"_0":["b"],"downloads":true}})", R"({"file":{"_0":"b","_1":2}})",
        R"({"bytes":{"_0":"b2s="}})", R"({"finish":{"_0":1}})"},
       R{1},
       "",
       V{"0/b=ok"},
       V{}},
      {"wrong serial",
       {R"({"start":{"_0":["a"],"downloads":false}})", R"({"file":{"_0":"a","_1":2}})",
        R"({"bytes":{"_0":"b2s="}})", R"({"checkpoint":{"_0":2}})"},
       R{},
       "Invalid message.",
       V{},
       V{}},
      {"finish repeats the checkpoint's serial",
       {R"({"start":{"_0":["a"],"downloads":false}})", R"({"file":{"_0":"a","_1":2}})",
        R"({"checkpoint":{"_0":1}})", R"({"bytes":{"_0":"b2s="}})", R"({"finish":{"_0":1}})"},
       R{1},
       "Invalid message.",
       V{},
       V{}},
      {"file out of the announced order",
       {R"({"start":{"_0":["a","b"],"downloads":false}})", R"({"file":{"_0":"b","_1":0}})"},
       R{},
       "Invalid message.",
       V{},
       V{}},
      {"more bytes than the file announced",
       {R"({"start":{"_0":["a"],"downloads":false}})", R"({"file":{"_0":"a","_1":3}})",
        R"({"bytes":{"_0":"aGVsbG8="}})"},
       R{},
       "Invalid message.",
       V{},
       V{}},
      {"finish before the file's bytes are all there",
       {R"({"start":{"_0":["a"],"downloads":false}})", R"({"file":{"_0":"a","_1":5}})",
        R"({"bytes":{"_0":"aGU="}})", R"({"finish":{"_0":1}})"},
       R{},
       "Invalid message.",
       V{},
       V{}},
      {"corrupt chunk",
       {R"({"start":{"_0":["a"],"downloads":false}})", R"({"file":{"_0":"a","_1":5}})",
        R"({"bytes":{"_0":"aGU=x"}})"},
       R{},
       "bytes._0: invalid base64 text",
       V{},
       V{}},
      {"stream cut in the middle of a file",
       {R"({"start":{"_0":["a","b"],"downloads":false}})", R"({"file":{"_0":"a","_1":1}})",
        R"({"bytes":{"_0":"eA=="}})", R"({"checkpoint":{"_0":1}})",
        R"({"file":{"_0":"b","_1":10}})", R"({"bytes":{"_0":"aGVsbG8="}})"},
       R{1},
       "",
       V{},
       V{}},
      {"cancel",
       {R"({"start":{"_0":["a"],"downloads":false}})", R"({"file":{"_0":"a","_1":5}})",
        R"({"bytes":{"_0":"aGU="}})", R"({"cancel":{}})"},
       R{},
       "",
       V{},
       V{}},
      {"frames after the cancel",
       {R"({"start":{"_0":["a"],"downloads":false}})", R"({"cancel":{}})",
        R"({"file":{"_0":"a","_1":0}})"},
       R{},
       "Invalid message.",
       V{},
       V{}},
      {"second start",
       {R"({"start":{"_0":["a"],"downloads":false}})",
        R"({"start":{"_0":["b"],"downloads":false}})"},
       R{},
       "Invalid message.",
       V{},
       V{}},
      {"announced sizes over the owner's budget",
       {R"({"start":{"_0":["a","b"],"downloads":false}})", R"({"file":{"_0":"a","_1":60}})",
        R"({"file":{"_0":"b","_1":5}})"},
       R{},
       "Invalid message.",
       V{},
       V{}},
      {"start without files",
       {R"({"start":{"_0":[],"downloads":false}})"},
       R{},
       "Invalid message.",
       V{},
       V{}},
      {"start with a path for a name",
       {R"({"start":{"_0":["ok","../../x"],"downloads":true}})"},
       R{},
       "Invalid message.",
       V{},
       V{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder root;
    const Outcome out = play(root.path(), byteBudget, c.frames);
    EXPECT_EQ(out.receipts, c.receipts);
    EXPECT_EQ(out.error, c.error);
    EXPECT_EQ(out.delivered, c.delivered);
    EXPECT_EQ(out.left, c.left);
  }
}

TEST(ClipboardStreamReceiver, StartNamingMoreThan64Files) {
  test::TempFolder root;
  ClipboardStreamFrame::Start start{std::vector<std::string>(65, "f"), false};
  EXPECT_THROW(ClipboardStreamReceiver(start, root.path(), 1, {}), ConnectionFault);
  start.names.pop_back();
  ClipboardStreamReceiver receiver(start, root.path(), 1, {});
  EXPECT_TRUE(fs::is_directory(receiver.directory()));
}

}  // namespace
}  // namespace hx
