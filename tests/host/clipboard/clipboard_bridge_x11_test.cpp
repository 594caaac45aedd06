// The clipboard bridge on a real X11 clipboard, with xclip as the other
// application: a file manager's copy is read as files, and the files the
// bridge writes paste elsewhere as paths that exist.

#include <gtest/gtest.h>

#include "core/base/random.h"
#include "host/clipboard/clipboard_bridge.h"
#include "platform/pasteboard/file_uri_list.h"
#include "tests/host/clipboard/clipboard_test_files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x11_clipboard_fixture.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class ClipboardBridgeX11Test : public test::X11ClipboardTest {
 protected:
  fs::path stagingRoot() const { return ClipboardBridge::stagingRoot(temp_ / "run"); }

  test::TempFolder temp_;
};

TEST_F(ClipboardBridgeX11Test, FilesCopiedInAFileManagerAreReadAsFiles) {
  const ClipboardContent::Files files = {{"Report 1.pdf", randomBytes(70000)}, {"\xC3\xBC.txt", randomBytes(3)}};
  std::vector<fs::path> paths;
  for (const auto& f : files) {
    paths.push_back(temp_ / "Documents" / f.name);
    test::writeFile(paths.back(), f.data);
  }
  const std::int64_t before = board().changeCount();
  test::XclipCopy copy(display(), FileUriList::copiedFiles(paths), "x-special/gnome-copied-files");
  expectChangeFrom(before);

  EXPECT_EQ(blockOn(loop(), ClipboardBridge::read(board())), ClipboardContent::files(files));
}

TEST_F(ClipboardBridgeX11Test, FilesWrittenByTheBridgePasteAsPathsThatExist) {
  const ClipboardContent content =
      ClipboardContent::files({{"a b.txt", randomBytes(10)}, {"photo #1.jpg", randomBytes(40000)}});
  const std::vector<fs::path> staged =
      ClipboardBridge::write(content, board(), stagingRoot(), loop().wallNow());

  const std::vector<fs::path> pasted = FileUriList::fromUriList(test::xclipPaste(display(), "text/uri-list"));
  EXPECT_EQ(pasted, staged);
  ASSERT_EQ(pasted.size(), 2u);
  for (std::size_t i = 0; i < pasted.size(); ++i) {
    EXPECT_EQ(test::readFile(pasted[i]), content.asFiles()->at(i).data);
  }
  EXPECT_EQ(FileUriList::fromCopiedFiles(test::xclipPaste(display(), "x-special/gnome-copied-files")), staged);
}

TEST_F(ClipboardBridgeX11Test, TextGoesBothWays) {
  ClipboardBridge::write(ClipboardContent::text("from the peer \xE2\x9C\x93"), board(),
                         stagingRoot(), loop().wallNow());
  EXPECT_EQ(test::xclipPaste(display()), "from the peer \xE2\x9C\x93");

  const std::int64_t before = board().changeCount();
  test::XclipCopy copy(display(), "from here");
  expectChangeFrom(before);
  EXPECT_EQ(blockOn(loop(), ClipboardBridge::read(board())), ClipboardContent::text("from here"));
}

}  // namespace
}  // namespace hx
