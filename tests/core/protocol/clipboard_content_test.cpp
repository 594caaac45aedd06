#include "core/protocol/clipboard_content.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/codec/json_codec.h"
#include "core/codec/property_list.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/protocol_limits.h"
#include "tests/support/fault_kind.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using Fault = ConnectionFault::Kind;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The fault validate() throws, or nothing.
std::optional<ConnectionFault> faultOf(const ClipboardContent& content) {
  return test::thrownFault([&] { content.validate(); });
}

ClipboardContent oneFile(std::string name) {
  return ClipboardContent::files({ClipboardFile(std::move(name), {1, 2})});
}

TEST(ClipboardContent, NameRules) {
  struct Case {
    const char* why;
    std::string name;
    bool valid;
  };
  // Lengths count UTF-8 bytes, whatever the characters.
  const Case cases[] = {
      {"240 ASCII bytes", std::string(240, 'n'), true},
      {"241 ASCII bytes", std::string(241, 'n'), false},
      {"120 two-byte letters", repeat("\xC3\xA9", 120), true},
      {"121 two-byte letters", repeat("\xC3\xA9", 121), false},
      {"60 four-byte emoji", repeat("\xF0\x9F\xA6\x8A", 60), true},
      {"60 four-byte emoji and one byte", repeat("\xF0\x9F\xA6\x8A", 60) + "a", false},
      {"80 decomposed letters (3 bytes each)", repeat("e\xCC\x81", 80), true},
      {"one character", "a", true},
      {"empty", "", false},
      {".", ".", false},
      {"..", "..", false},
      {"...", "...", true},
      {"hidden file", ".profile", true},
      {"trailing dot", "a.", true},
      {"spaces only", "   ", true},
      {"slash", "a/b", false},
      {"backslash", "a\\b", false},
      {"colon", "a:b", false},
      {"tab (Cc)", "a\tb", false},
      {"line feed (Cc)", "a\nb", false},
      {"NUL (Cc)", std::string("a\0b", 3), false},
      {"DEL (Cc)", "a\x7F", false},
      {"U+0085 next line (Cc)", "a\xC2\x85", false},
      {"U+00AD soft hyphen (Cf)", "a\xC2\xAD", false},
      {"U+200B zero-width space (Cf)", "a\xE2\x80\x8B", false},
      {"U+202E right-to-left override (Cf)", "\xE2\x80\xAEgpj.exe", false},
      {"U+FEFF byte-order mark (Cf)",
       "\xEF\xBB\xBF"
       "a",
       false},
      {"not UTF-8", "a\xFF", false},
      {"non-breaking space (Zs) is allowed",
       "a\xC2\xA0"
       "b",
       true},
  };
  for (const Case& c : cases) {
    const auto fault = faultOf(oneFile(c.name));
    if (c.valid) {
      EXPECT_FALSE(fault) << c.why << ": " << fault->what();
    } else {
      ASSERT_TRUE(fault) << c.why;
      EXPECT_EQ(fault->kind(), Fault::invalidMessage) << c.why;
    }
  }
}

TEST(ClipboardContent, NamesEqualOnceComposedAndLowerCasedCannotTravelTogether) {
  struct Case {
    const char* why;
    std::string first, second;
    bool clash;
  };
  const Case cases[] = {
      {"same name", "a.txt", "a.txt", true},
      {"letter case", "Report.TXT", "report.txt", true},
      {"composed and decomposed e-acute", "caf\xC3\xA9", "cafe\xCC\x81", true},
      {"capital composed, small decomposed", "\xC3\x89t\xC3\xA9", "e\xCC\x81t\xC3\xA9", true},
      // Full lower-casing: U+0130 becomes "i" with a combining dot above.
      {"dotted capital I", "\xC4\xB0.txt", "i\xCC\x87.txt", true},
      {"dotted capital I is not plain i", "\xC4\xB0.txt", "i.txt", false},
      // Lower-casing is not case folding: sharp s stays apart from "ss".
      {"sharp s and SS",
       "Stra\xC3\x9F"
       "e",
       "STRASSE", false},
      {"different names", "a.txt", "b.txt", false},
  };
  for (const Case& c : cases) {
    const auto content = ClipboardContent::files({{c.first, {}}, {c.second, {}}});
    const auto fault = faultOf(content);
    if (c.clash) {
      ASSERT_TRUE(fault) << c.why;
      EXPECT_EQ(fault->kind(), Fault::invalidMessage) << c.why;
    } else {
      EXPECT_FALSE(fault) << c.why;
    }
  }
}

TEST(ClipboardContent, FileCountAndTotalSize) {
  const auto files = [](std::size_t count, std::size_t eachBytes) {
    ClipboardContent::Files out;
    for (std::size_t i = 0; i < count; ++i) {
      out.emplace_back("f" + std::to_string(i), Bytes(eachBytes));
    }
    return out;
  };
  EXPECT_EQ(faultOf(ClipboardContent::files({}))->kind(), Fault::invalidMessage);
  EXPECT_FALSE(faultOf(ClipboardContent::files(files(64, 0))));
  EXPECT_EQ(faultOf(ClipboardContent::files(files(65, 0)))->kind(), Fault::invalidMessage);

  // 64 files of 512 KiB fill the 32 MiB exactly.
  auto full = files(64, 512 * 1024);
  EXPECT_FALSE(faultOf(ClipboardContent::files(full)));
  full.back().data.push_back(0);
  const auto over = faultOf(ClipboardContent::files(full));
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, ConnectionFault::unavailable("Up to 64 files, 32 MiB total."));
  EXPECT_STREQ(over->what(), "Up to 64 files, 32 MiB total.");
}

TEST(ClipboardContent, TextLimitIsCountedInUtf8Bytes) {
  EXPECT_FALSE(faultOf(ClipboardContent::text("")));
  EXPECT_FALSE(faultOf(ClipboardContent::text(std::string(ProtocolLimits::clipboardBytes, 'a'))));
  EXPECT_EQ(
      faultOf(ClipboardContent::text(std::string(ProtocolLimits::clipboardBytes + 1, 'a')))->kind(),
      Fault::oversizedMessage);
  // 349526 three-byte characters: 1048578 bytes.
  EXPECT_EQ(faultOf(ClipboardContent::text(repeat("\xE2\x82\xAC", 349526)))->kind(),
            Fault::oversizedMessage);
  EXPECT_EQ(faultOf(ClipboardContent::text("a\xC3"))->kind(), Fault::invalidMessage);
}

TEST(ClipboardFile, JsonUsesNameAndBase64Data) {
  const ClipboardFile file("a.txt", {'h', 'i'});
  EXPECT_EQ(encodeJson(file), R"({"name":"a.txt","data":"aGk="})");
  EXPECT_EQ(decodeJson<ClipboardFile>(encodeJson(file)), file);
  EXPECT_THROW(decodeJson<ClipboardFile>(R"({"name":"a.txt"})"), DecodeError);
  EXPECT_THROW(decodeJson<ClipboardFile>(R"({"name":"a.txt","data":"a"})"), DecodeError);
}

// Property lists written by Python's plistlib, and hand-made hostile ones
// (tests/support/plist_peer.py), read as clipboard file lists.
class PeerPropertyLists : public ::testing::Test {
 protected:
  static std::string peer() {
    return "python3 " + (test::sourceRoot() / "tests/support/plist_peer.py").string();
  }

  Bytes fixture(const std::string& name) const {
    const std::string text = test::readFile(folder_ / name);
    return Bytes(text.begin(), text.end());
  }

  Json writeFixtures() const {
    int status = -1;
    const std::string manifest =
        test::runCommand(peer() + " write " + folder_.path().string(), &status);
    EXPECT_EQ(status, 0);
    return parseJson(manifest);
  }

  test::TempFolder folder_;
};

TEST_F(PeerPropertyLists, ReadAsWrittenOrRefused) {
  const Json manifest = writeFixtures();
  ASSERT_GT(manifest.size(), 20u);
  for (const auto& [name, expected] : manifest.items()) {
    SCOPED_TRACE(name);
    const Bytes bytes = fixture(name);
    if (expected == "refused") {
      EXPECT_THROW(ClipboardContent::fromTransferPayload(bytes, true), PropertyListError);
      continue;
    }
    const ClipboardContent content = ClipboardContent::fromTransferPayload(bytes, true);
    ASSERT_TRUE(content.asFiles());
    EXPECT_EQ(*content.asFiles(), fromJson<ClipboardContent::Files>(expected));
  }
}

TEST_F(PeerPropertyLists, CutOrDamagedListsAreRefusedWithoutHarm) {
  writeFixtures();
  for (const char* name : {"unicode-and-shared.bplist", "hand-made.bplist", "large.bplist"}) {
    SCOPED_TRACE(name);
    const Bytes whole = fixture(name);
    const std::size_t stride = whole.size() > 4096 ? 97 : 1;
    for (std::size_t length = 0; length < whole.size(); length += stride) {
      const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_THROW(ClipboardContent::fromTransferPayload(cut, true), PropertyListError) << length;
    }
    if (whole.size() > 4096) continue;
    // Damage one byte at a time: whatever comes out is refused or reads as some
    // list; the sanitizers watch that nothing reads or grows out of bounds.
    for (std::size_t at = 0; at < whole.size(); ++at) {
      for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x0F}}) {
        Bytes damaged = whole;
        damaged[at] = value;
        try {
          ClipboardContent::fromTransferPayload(damaged, true);
        } catch (const PropertyListError&) {
        }
      }
    }
  }
}

TEST_F(PeerPropertyLists, PlistlibReadsWhatWeWrite) {
  const ClipboardContent::Files files = {
      {"notes.txt", {'h', 'i', '\n'}},
      {"Caf\xC3\xA9 \xF0\x9F\xA6\x8A.png", Bytes(70000, 0xAB)},
      {"same-data", Bytes(70000, 0xAB)},
      {"empty", {}},
  };
  const Bytes payload = ClipboardContent::files(files).transferPayload();
  const auto path = folder_ / "ours.bplist";
  {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(payload.data(), 1, payload.size(), out);
    std::fclose(out);
  }
  int status = -1;
  const std::string read = test::runCommand(peer() + " read " + path.string(), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(fromJson<ClipboardContent::Files>(parseJson(read)), files);
  EXPECT_EQ(ClipboardContent::fromTransferPayload(payload, true), ClipboardContent::files(files));
}

TEST(ClipboardContent, TextPayloadIsItsUtf8) {
  const Bytes payload = ClipboardContent::text("h\xC3\xA9").transferPayload();
  EXPECT_EQ(payload, (Bytes{'h', 0xC3, 0xA9}));
  EXPECT_EQ(ClipboardContent::fromTransferPayload(payload, false),
            ClipboardContent::text("h\xC3\xA9"));
  const Bytes broken = {'h', 0xC3};
  EXPECT_EQ(test::thrownFault([&] { ClipboardContent::fromTransferPayload(broken, false); }),
            ConnectionFault::invalidMessage());
}

}  // namespace
}  // namespace hx
