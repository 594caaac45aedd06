#include "platform/pasteboard/x11_pasteboard.h"

#include <gtest/gtest.h>

#include "platform/pasteboard/file_uri_list.h"
#include "tests/support/x11_clipboard_fixture.h"

namespace hx {
namespace {

using Paths = std::vector<std::filesystem::path>;

// 20 MiB of numbered lines: far above what one X request carries, so both
// directions go in increments, and any lost or reordered piece shows.
std::string twentyMebibytesOfText() {
  std::string text;
  text.reserve(20 * 1024 * 1024 + 64);
  for (int line = 0; text.size() < 20 * 1024 * 1024; ++line) text += "line " + std::to_string(line) + " \xE2\x9C\x93\n";
  text.resize(20 * 1024 * 1024 - 3);  // cut before a multi-byte character, not inside one
  return text;
}

struct TextCase {
  const char* name;
  std::string text;
};

std::vector<TextCase> textCases() {
  return {{"short", "h\xC3\xA9llo \xE2\x9C\x93"}, {"20 MiB", twentyMebibytesOfText()}};
}

using X11PasteboardTest = test::X11ClipboardTest;

TEST_F(X11PasteboardTest, TextWrittenHerePastesInAnotherApplication) {
  for (const TextCase& c : textCases()) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = board().changeCount();
    ASSERT_TRUE(board().writeText(c.text));
    EXPECT_GT(board().changeCount(), before);  // already counted when the write returns
    EXPECT_EQ(test::xclipPaste(display(), "UTF8_STRING"), c.text);
    EXPECT_EQ(test::xclipPaste(display(), "text/plain;charset=utf-8"), c.text);
    EXPECT_EQ(blockOn(loop(), board().readText()), c.text);
  }
}

TEST_F(X11PasteboardTest, TextCopiedInAnotherApplicationIsRead) {
  // Each copy stays until the next one has taken the clipboard from it: the
  // count would move when an owner quits, too.
  std::vector<std::unique_ptr<test::XclipCopy>> copies;
  for (const TextCase& c : textCases()) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = board().changeCount();
    copies.push_back(std::make_unique<test::XclipCopy>(display(), c.text));
    expectChangeFrom(before);
    EXPECT_EQ(blockOn(loop(), board().readText()), c.text);
    EXPECT_EQ(blockOn(loop(), board().readFileURLs()), Paths{});
  }
}

TEST_F(X11PasteboardTest, FilesCopiedInAFileManagerAreReadAsPaths) {
  const Paths files = {"/home/ana/Report 1.pdf", "/home/ana/\xC3\xBC.txt"};
  const struct {
    const char* target;
    std::string list;
  } forms[] = {{"x-special/gnome-copied-files", FileUriList::copiedFiles(files)},
               {"text/uri-list", FileUriList::uriList(files)}};
  std::vector<std::unique_ptr<test::XclipCopy>> copies;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.target);
    const std::int64_t before = board().changeCount();
    copies.push_back(std::make_unique<test::XclipCopy>(display(), form.list, form.target));
    expectChangeFrom(before);
    EXPECT_EQ(blockOn(loop(), board().readFileURLs()), files);
    EXPECT_EQ(blockOn(loop(), board().readText()), std::nullopt);  // xclip offers no text beside them
  }
}

TEST_F(X11PasteboardTest, FilesWrittenHerePasteAsUris) {
  const Paths files = {"/tmp/a b.txt", "/tmp/c#d"};
  ASSERT_TRUE(board().writeFileURLs(files));

  EXPECT_EQ(FileUriList::fromUriList(test::xclipPaste(display(), "text/uri-list")), files);
  EXPECT_EQ(test::xclipPaste(display(), "x-special/gnome-copied-files"), FileUriList::copiedFiles(files));
  const std::string targets = test::xclipPaste(display(), "TARGETS");
  EXPECT_NE(targets.find("text/uri-list"), std::string::npos) << targets;
  EXPECT_NE(targets.find("x-special/gnome-copied-files"), std::string::npos) << targets;
  EXPECT_THROW(test::xclipPaste(display(), "UTF8_STRING"), std::runtime_error);
  EXPECT_EQ(blockOn(loop(), board().readFileURLs()), files);
}

TEST_F(X11PasteboardTest, AnotherApplicationsCopyReplacesWhatWasWrittenHere) {
  ASSERT_TRUE(board().writeText("ours"));
  const std::int64_t before = board().changeCount();
  test::XclipCopy copy(display(), "theirs");
  expectChangeFrom(before);
  EXPECT_EQ(blockOn(loop(), board().readText()), "theirs");

  // And back: writing again takes the clipboard from xclip.
  ASSERT_TRUE(board().writeText("ours again"));
  EXPECT_EQ(test::xclipPaste(display()), "ours again");
}

TEST(X11PasteboardDisplay, AnUnreachableDisplayIsAnError) {
  EXPECT_THROW(X11Pasteboard(":4242.0"), PasteboardError);
}

}  // namespace
}  // namespace hx
