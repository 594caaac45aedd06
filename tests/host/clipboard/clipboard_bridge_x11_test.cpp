// The clipboard bridge on a real X11 clipboard, with xclip as the other
// application: a file manager's copy is read as files, and the files the
// bridge writes paste elsewhere as paths that exist.

#include <gtest/gtest.h>

#include "core/base/random.h"
#include "host/clipboard/clipboard_bridge.h"
#include "platform/pasteboard/file_uri_list.h"
#include "platform/pasteboard/x11_pasteboard.h"
#include "platform/runtime/event_loop.h"
#include "tests/host/clipboard/clipboard_test_files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xclip.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

namespace fs = std::filesystem;

class ClipboardBridgeX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available() || !test::xclipAvailable()) GTEST_SKIP() << "needs Xvfb and xclip";
    display_.emplace();
    board_.emplace(display_->name());
  }

  const std::string& display() const { return display_->name(); }

  EventLoop loop_;
  test::TempFolder temp_;
  std::optional<test::XvfbDisplay> display_;
  std::optional<X11Pasteboard> board_;
};

TEST_F(ClipboardBridgeX11Test, FilesCopiedInAFileManagerAreReadAsFiles) {
  const ClipboardContent::Files files = {{"Report 1.pdf", randomBytes(70000)}, {"\xC3\xBC.txt", randomBytes(3)}};
  std::vector<fs::path> paths;
  for (const auto& f : files) {
    paths.push_back(temp_ / "Documents" / f.name);
    test::writeFile(paths.back(), f.data);
  }
  const std::int64_t before = board_->changeCount();
  test::XclipCopy copy(display(), FileUriList::copiedFiles(paths), "x-special/gnome-copied-files");
  ASSERT_TRUE(test::waitUntil([&] { return board_->changeCount() != before; }));

  EXPECT_EQ(blockOn(loop_, ClipboardBridge::read(*board_)), ClipboardContent::files(files));
}

TEST_F(ClipboardBridgeX11Test, FilesWrittenByTheBridgePasteAsPathsThatExist) {
  const ClipboardContent content =
      ClipboardContent::files({{"a b.txt", randomBytes(10)}, {"photo #1.jpg", randomBytes(40000)}});
  const std::vector<fs::path> staged =
      ClipboardBridge::write(content, *board_, ClipboardBridge::stagingRoot(temp_ / "run"), loop_.wallNow());

  const std::vector<fs::path> pasted = FileUriList::fromUriList(test::xclipPaste(display(), "text/uri-list"));
  EXPECT_EQ(pasted, staged);
  ASSERT_EQ(pasted.size(), 2u);
  for (std::size_t i = 0; i < pasted.size(); ++i) {
    EXPECT_EQ(test::readFile(pasted[i]), content.asFiles()->at(i).data);
  }
  EXPECT_EQ(FileUriList::fromCopiedFiles(test::xclipPaste(display(), "x-special/gnome-copied-files")), staged);
}

TEST_F(ClipboardBridgeX11Test, TextGoesBothWays) {
  ClipboardBridge::write(ClipboardContent::text("from the peer \xE2\x9C\x93"), *board_,
                         ClipboardBridge::stagingRoot(temp_ / "run"), loop_.wallNow());
  EXPECT_EQ(test::xclipPaste(display()), "from the peer \xE2\x9C\x93");

  const std::int64_t before = board_->changeCount();
  test::XclipCopy copy(display(), "from here");
  ASSERT_TRUE(test::waitUntil([&] { return board_->changeCount() != before; }));
  EXPECT_EQ(blockOn(loop_, ClipboardBridge::read(*board_)), ClipboardContent::text("from here"));
}

}  // namespace
}  // namespace hx
