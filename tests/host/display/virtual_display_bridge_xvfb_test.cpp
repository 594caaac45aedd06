#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "host/display/virtual_display_bridge.h"
#include "platform/display/randr_display_server.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/manual_event_loop.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xvfb_display.h"

namespace hx {
namespace {

using display::DisplayRect;

// A private Xvfb whose screen can grow to 6144 x 3072, with its one output
// (the "physical" display here) showing 1920 x 1080 at (64, 32).
class VirtualDisplayBridgeOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb is not installed";
    xvfb = std::make_unique<test::XvfbDisplay>(test::XvfbDisplay::Options{.width = 6144, .height = 3072});
    server = display::RandrDisplayServer::open(xvfb->name());
    auto layout = server->layout();
    ASSERT_EQ(layout.outputs.size(), 1u);
    ASSERT_EQ(layout.crtcs.size(), 1u);
    output = layout.outputs[0];
    const std::uint32_t mode = server->createMode(display::DisplayMode::withRefresh(1920, 1080, 60));
    server->addOutputMode(output.id, mode);
    server->setCrtc(layout.crtcs[0].id, 64, 32, mode, 1, {output.id});
    server->setScreenSize(1984, 1112);
    physical = lit();
    ASSERT_EQ(physical.size(), 1u);
  }

  std::vector<display::CrtcState> lit() {
    std::vector<display::CrtcState> out;
    for (const auto& c : server->layout().crtcs) {
      if (c.mode != 0) out.push_back(c);
    }
    return out;
  }
  std::vector<display::DisplayInfo> online() { return server->displays(); }
  std::filesystem::path saved() const { return folder / "saved-displays.json"; }

  std::unique_ptr<test::XvfbDisplay> xvfb;
  std::shared_ptr<display::RandrDisplayServer> server;
  display::OutputState output;
  std::vector<display::CrtcState> physical;
  test::TempFolder folder;
};

TEST_F(VirtualDisplayBridgeOnXvfb, CreatesAndResizesKeepingTheIdAndRefusesSizesOutOfRange) {
  VirtualDisplayBridge bridge(server, saved());
  ASSERT_TRUE(bridge.available());
  for (const auto& [w, h] : {std::pair{639u, 480u}, std::pair{2049u, 1536u}, std::pair{2048u, 1537u}}) {
    EXPECT_EQ(bridge.createWidth(w, h, false), "The virtual display's size is out of the supported range.");
  }
  EXPECT_EQ(online().size(), 1u);

  ASSERT_EQ(bridge.createWidth(1920, 1080, false), std::nullopt);
  const std::uint32_t id = bridge.displayID();
  auto shown = server->display(id);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->name, "Halvix Remote Desktop");
  EXPECT_EQ(shown->bounds, (DisplayRect{1984, 0, 1920, 1080}));
  EXPECT_EQ(bridge.ensureRequestedMode(), std::nullopt);
  EXPECT_EQ(server->layout().width, 3904u);

  ASSERT_EQ(bridge.createWidth(1280, 720, false), std::nullopt);
  EXPECT_EQ(bridge.displayID(), id);
  EXPECT_EQ(server->display(id)->bounds, (DisplayRect{1984, 0, 1280, 720}));
  EXPECT_EQ(server->layout().width, 3264u);

  ASSERT_EQ(bridge.createWidth(1024, 768, true), std::nullopt);
  EXPECT_EQ(server->display(id)->bounds, (DisplayRect{1984, 0, 2048, 1536}));
  EXPECT_EQ(bridge.ensureRequestedMode(), std::nullopt);
  EXPECT_EQ(lit(), physical);

  bridge.destroy();
  EXPECT_EQ(bridge.displayID(), 0u);
  EXPECT_EQ(online().size(), 1u);
  EXPECT_EQ(server->layout().width, 1984u);
}

TEST_F(VirtualDisplayBridgeOnXvfb, RestoreReturnsEveryOutputToItsSavedModeAndPosition) {
  VirtualDisplayBridge bridge(server, saved());
  ASSERT_EQ(bridge.createWidth(1280, 720, false), std::nullopt);
  ASSERT_EQ(bridge.deactivatePhysicalDisplays(), std::nullopt);
  EXPECT_TRUE(lit().empty());
  auto displays = online();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_EQ(displays[0].bounds, (DisplayRect{0, 0, 1280, 720}));
  EXPECT_EQ(server->layout().width, 1280u);
  EXPECT_TRUE(std::filesystem::exists(saved()));

  ASSERT_EQ(bridge.restorePhysicalDisplays(), std::nullopt);
  EXPECT_EQ(lit(), physical);
  EXPECT_EQ(server->display(bridge.displayID())->bounds, (DisplayRect{1984, 0, 1280, 720}));
  EXPECT_FALSE(std::filesystem::exists(saved()));

  // Destroy with the displays off brings them back too.
  ASSERT_EQ(bridge.deactivatePhysicalDisplays(), std::nullopt);
  bridge.destroy();
  EXPECT_EQ(lit(), physical);
  EXPECT_EQ(online().size(), 1u);
}

TEST_F(VirtualDisplayBridgeOnXvfb, AProcessKilledWithTheDisplaysOffIsCleanedUpAfterAtTheNextStart) {
  ManualEventLoop loop;
  ChildProcessOptions options;
  options.program = HX_DISPLAY_CRASH_HELPER;
  options.arguments = {xvfb->name(), saved().string()};
  options.output = ChildProcessOptions::Stream::pipe;
  options.error = ChildProcessOptions::Stream::inherit;
  ChildProcess helper = ChildProcess::start(loop, options);
  const UniqueFd out = helper.takeOutput();
  std::string said;
  char c = 0;
  while (said.find('\n') == std::string::npos && ::read(out.get(), &c, 1) == 1) said.push_back(c);
  ASSERT_EQ(said, "ready\n");
  ASSERT_TRUE(helper.signal(SIGKILL));
  ASSERT_TRUE(loop.runUntil([&] { return helper.exitStatus().has_value(); }));
  EXPECT_EQ(helper.exitStatus()->signal, SIGKILL);

  // What the killed run left: the output dark, its own display, the file.
  EXPECT_TRUE(lit().empty());
  ASSERT_EQ(online().size(), 1u);
  EXPECT_EQ(online()[0].name, "Halvix Remote Desktop");
  ASSERT_TRUE(std::filesystem::exists(saved()));

  VirtualDisplayBridge next(server, saved());
  EXPECT_FALSE(next.physicalDisplaysDisabled());
  EXPECT_EQ(lit(), physical);
  ASSERT_EQ(online().size(), 1u);
  EXPECT_EQ(online()[0].bounds, (DisplayRect{64, 32, 1920, 1080}));
  EXPECT_EQ(server->layout().width, 1984u);
  EXPECT_FALSE(std::filesystem::exists(saved()));
}

}  // namespace
}  // namespace hx
