#include "platform/pasteboard/file_uri_list.h"

#include <gtest/gtest.h>

namespace hx {
namespace {

using Paths = std::vector<std::filesystem::path>;
using namespace std::string_view_literals;

TEST(FileUriList, EscapesEverythingButUnreservedCharactersAndSlashes) {
  EXPECT_EQ(FileUriList::fileUri("/home/ana/Report 1.pdf"), "file:///home/ana/Report%201.pdf");
  EXPECT_EQ(FileUriList::fileUri("/tmp/\xC3\xBC#?%:~_-.x"), "file:///tmp/%C3%BC%23%3F%25%3A~_-.x");
}

TEST(FileUriList, WritesBothFormsInOrder) {
  const Paths files = {"/a/one", "/b/two words"};
  EXPECT_EQ(FileUriList::uriList(files), "file:///a/one\r\nfile:///b/two%20words\r\n");
  EXPECT_EQ(FileUriList::copiedFiles(files), "copy\nfile:///a/one\nfile:///b/two%20words");
}

TEST(FileUriList, PathsThatNeedEscapingComeBackUnchanged) {
  // A Linux name may hold any byte but "/" and NUL: line breaks, "%", bytes
  // that are not UTF-8.
  const Paths files = {"/tmp/line\nbreak", "/tmp/100% done", "/tmp/\xFF\xFE", "/tmp/#hash?query"};
  EXPECT_EQ(FileUriList::fromUriList(FileUriList::uriList(files)), files);
  EXPECT_EQ(FileUriList::fromCopiedFiles(FileUriList::copiedFiles(files)), files);
}

TEST(FileUriList, KeepsOnlyFilesOfThisMachine) {
  struct Case {
    std::string_view text;
    Paths expected;
  };
  const Case cases[] = {
      {"# a comment\r\nfile:///a\r\n", {"/a"}},
      {"file:///a\nfile:///b\n", {"/a", "/b"}},                  // bare line feeds
      {"file://localhost/a%20b\r\n", {"/a b"}},                 // this machine by name
      {"FILE:///a\r\n", {"/a"}},                                // scheme in capitals
      {"file://elsewhere/a\r\nhttps://example.com/b\r\n", {}},  // another machine, another scheme
      {"/a\r\nfile:a\r\n", {}},                                 // not absolute URIs of files
      {"file:///a%00b\r\nfile:///c%zz\r\nfile:///d e\r\n", {}}, // escaped NUL, bad escape, raw space
      {"file:///a\r\n\0file:///b\r\n"sv, {"/a"}},               // a NUL ends the list
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(FileUriList::fromUriList(c.text), c.expected);
  }
}

TEST(FileUriList, CopiedFilesSkipTheFirstLineWhateverItSays) {
  EXPECT_EQ(FileUriList::fromCopiedFiles("copy\nfile:///a\nfile:///b"), (Paths{"/a", "/b"}));
  EXPECT_EQ(FileUriList::fromCopiedFiles("cut\nfile:///a\n"), (Paths{"/a"}));
  EXPECT_EQ(FileUriList::fromCopiedFiles("copy\nfile:///a\0"sv), (Paths{"/a"}));
  EXPECT_EQ(FileUriList::fromCopiedFiles("file:///a"), Paths{});
}

}  // namespace
}  // namespace hx
