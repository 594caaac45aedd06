// How one chat shell command's output is cut from the shell's stream: the
// marker wherever the pipe splits it, the trailer, the cap and the text.

#include "host/codex/cli/studio_chat_shell_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/codex/cli/studio_chat_shell.h"

namespace hx {
namespace {

using Trailer = StudioChatShellOutput::Trailer;

constexpr const char* kShellToken = "0F5E3C7A-9B1D-4E2F-8A6C-1D2E3F4A5B6C";

std::string markerOf(const std::string& token) { return "\x1e" + token + ":"; }

TEST(StudioChatShellOutputTest, MarkerAndTrailerAreFoundWhereverTheReadsSplitThem) {
  const std::string stream = "line one\nline two\n" + markerOf(kShellToken) + "0:/tmp/a b\x1f" + "after";
  const Trailer expected{0, "/tmp/a b"};
  // Every cut into two reads, and one byte per read.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    StudioChatShellOutput output(kShellToken);
    auto trailer = output.feed(std::string_view(stream).substr(0, cut));
    if (!trailer) trailer = output.feed(std::string_view(stream).substr(cut));
    ASSERT_EQ(trailer, expected) << "cut at " << cut;
    EXPECT_EQ(output.text(), "line one\nline two\n") << "cut at " << cut;
  }
  StudioChatShellOutput bytewise(kShellToken);
  std::optional<Trailer> trailer;
  for (const char c : stream) {
    ASSERT_FALSE(trailer) << "bytes after the trailer reached the scanner";
    trailer = bytewise.feed(std::string_view(&c, 1));
    if (trailer) break;
  }
  EXPECT_EQ(trailer, expected);
  EXPECT_EQ(bytewise.text(), "line one\nline two\n");
}

TEST(StudioChatShellOutputTest, OnlyThisCommandsMarkerWithItsTrailerEndsIt) {
  StudioChatShellOutput output(kShellToken);
  EXPECT_EQ(output.marker().size(), 38u);
  // Another command's marker is output; this one's waits for its 0x1F.
  const std::string other = markerOf("11111111-2222-3333-4444-555555555555") + "0:/x\x1f";
  EXPECT_FALSE(output.feed(other));
  EXPECT_FALSE(output.feed(markerOf(kShellToken) + "2:/very/long/fol"));
  EXPECT_EQ(output.feed("der\x1f"), (Trailer{2, "/very/long/folder"}));
  EXPECT_EQ(output.text(), other);
}

TEST(StudioChatShellOutputTest, TrailerSplitsAtItsFirstColon) {
  const struct {
    std::string text;
    Trailer trailer;
  } cases[] = {
      {"0:/tmp", {0, "/tmp"}},
      {"127:/a:b:c", {127, "/a:b:c"}},
      {"1:", {1, ""}},
      {":/x", {0, "/x"}},
      {"x1:/x", {0, "/x"}},
      {"12 :/x", {0, "/x"}},
      {"-2:/x", {-2, "/x"}},
      {"99999999999:/x", {0, "/x"}},
      {"5", {5, std::nullopt}},
      {"", {0, std::nullopt}},
      {"0:/caf\xff", {0, "/caf\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(StudioChatShellOutput::parseTrailer(c.text), c.trailer) << c.text;
}

TEST(StudioChatShellOutputTest, OutputIsCappedAt32000BytesWithANote) {
  const std::string note(StudioChatShellOutput::kTruncationNote);
  const struct {
    std::size_t length;
    std::size_t chunk;
    bool truncated;
  } cases[] = {{31999, 4096, false}, {32000, 4096, false}, {32000, 32000, false},
               {32001, 4096, true},  {32001, 65536, true}, {100000, 4096, true}};
  for (const auto& c : cases) {
    StudioChatShellOutput output(kShellToken);
    const std::string bytes(c.length, 'x');
    for (std::size_t at = 0; at < bytes.size(); at += c.chunk) {
      ASSERT_FALSE(output.feed(std::string_view(bytes).substr(at, c.chunk)));
    }
    ASSERT_TRUE(output.feed(markerOf(kShellToken) + "0:/\x1f"));
    const std::size_t kept = std::min<std::size_t>(c.length, 32000);
    EXPECT_EQ(output.text(), std::string(kept, 'x') + (c.truncated ? note : "")) << c.length << "/" << c.chunk;
    EXPECT_EQ(output.truncated(), c.truncated);
  }
  // A character cut by the cap becomes U+FFFD like any other bad byte.
  StudioChatShellOutput cut(kShellToken);
  ASSERT_TRUE(cut.feed(std::string(31999, 'y') + "\xc3\xa9" + markerOf(kShellToken) + "0:/\x1f"));
  EXPECT_EQ(cut.text(), std::string(31999, 'y') + "\xef\xbf\xbd" + note);
}

TEST(StudioChatShellOutputTest, HeldBackBytesCountAtTheShellsEnd) {
  StudioChatShellOutput output(kShellToken);
  EXPECT_FALSE(output.feed("short\xff"));
  EXPECT_EQ(output.text(), "");  // still held back: it could start the marker
  output.flushHeldBack();
  EXPECT_EQ(output.text(), "short\xef\xbf\xbd");
}

TEST(StudioChatShellOutputTest, WrapperLinePassesTheCommandAsOneWord) {
  EXPECT_EQ(StudioChatShell::wrapperLine("echo 'it''s' \"$HOME\"\nls", kShellToken),
            "builtin eval 'echo '\\''it'\\'''\\''s'\\'' \"$HOME\"\nls' </dev/null\n"
            "builtin printf '\\036" +
                std::string(kShellToken) + ":%d:%s\\037' $? \"$PWD\"\n");
}

}  // namespace
}  // namespace hx
