// The desktop viewer end to end (desktop_viewer_end_to_end.h): what the
// host draws shows in the viewer.

#include "tests/remote/viewer/desktop_viewer_end_to_end.h"

namespace hx {
namespace {

using test::DesktopViewerEndToEnd;
using test::Block;

TEST_F(DesktopViewerEndToEnd, EachCodecShowsTheDesktopAndASessionOutlivesAStillScreen) {
  std::vector<Block> blocks{
      {{120, 90, 240, 160}, 0xE02020},
      {{1500, 160, 280, 200}, 0x20C040},
      {{840, 780, 320, 180}, 0xF0D020},
  };
  for (const auto& b : blocks) drawing_->createWindow(b.rect, b.colour);
  drawing_->sync();
  world_->startHost();
  const RelayCredentials credentials = pairDevice();

  // The host streams H.264 for a device that asks for the compatible
  // compression and H.265 for any other.
  const std::pair<VideoCompression, const char*> codecs[] = {
      {VideoCompression::compatible, "H264"},
      {VideoCompression::hevc, "H265"},
  };
  for (const auto& [compression, name] : codecs) {
    SCOPED_TRACE(name);
    view(credentials, compression);
    std::string seen;
    EXPECT_TRUE(QTest::qWaitFor([&] { return blocksShown(blocks, seen); }, test::kHostAnswerLimitMs))
        << seen << progress();
    EXPECT_EQ(codec(), name);
    EXPECT_EQ(status().text, DesktopLink::kConnected);
    if (std::string_view(name) != "H265") closeViewer();
  }

  // The last session outlives a minute of a still screen, then shows what
  // changes on it.
  EXPECT_FALSE(QTest::qWaitFor([&] { return status().text != DesktopLink::kConnected; }, 60'000)) << status().text;
  blocks.push_back({{400, 500, 200, 120}, 0x20D0D0});
  drawing_->createWindow(blocks.back().rect, blocks.back().colour);
  drawing_->sync();
  std::string seen;
  EXPECT_TRUE(QTest::qWaitFor([&] { return blocksShown(blocks, seen); }, test::kHostAnswerLimitMs)) << seen;
  closeViewer();
}

}  // namespace
}  // namespace hx
