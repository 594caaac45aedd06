#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "core/base/posix_file.h"
#include "host/app/network_status_bar_model.h"
#include "host/app/tailscale_actions.h"
#include "host/app/tailscale_guide_model.h"
#include "host/app/tailscale_status_row_model.h"
#include "tests/support/temp_folder.h"

namespace hx {
namespace {

void writeEntry(const std::filesystem::path& path, const std::string& text) {
  replaceFile(path, bytesOf(text), 0644);
}

using Row = NetworkStatusBarModel::Row;

std::vector<std::string> texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.kind == Row::Kind::divider ? "---" : row.text);
  return out;
}

TEST(NetworkStatusBarTest, ByteTextUsesDecimalUnits) {
  for (const auto& [bytes, text] : std::vector<std::pair<double, std::string>>{
           {0, "0 KB"},
           {400, "0 KB"},
           {999999, "1000 KB"},
           {1000000, "1.0 MB"},
           {1500000, "1.5 MB"},
           {999999999, "1000.0 MB"},
           {2500000000, "2.50 GB"},
           {12300, "12 KB"},
       }) {
    EXPECT_EQ(NetworkStatusBarModel::byteText(bytes), text) << bytes;
  }
}

TEST(NetworkStatusBarTest, BarsLightUpToTheGrade) {
  struct Case {
    std::optional<int> bars;
    std::array<bool, 4> lit;
    bool question;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, {false, false, false, false}, true},
           {0, {false, false, false, false}, false},
           {1, {true, false, false, false}, false},
           {3, {true, true, true, false}, false},
           {4, {true, true, true, true}, false},
       }) {
    const NetworkQualitySnapshot quality{.bars = c.bars};
    const auto bars = NetworkStatusBarModel::bars(quality);
    for (int n = 0; n < 4; ++n) {
      EXPECT_EQ(bars[n].lit, c.lit[n]) << c.bars.value_or(-1) << " bar " << n + 1;
      EXPECT_EQ(bars[n].height, 3 * (n + 1) + 2);
    }
    EXPECT_EQ(NetworkStatusBarModel::showsQuestionMark(quality), c.question);
  }
}

TEST(NetworkStatusBarTest, DetailsBeforeAnySessionOrMeasurement) {
  const auto rows = NetworkStatusBarModel::detailRows(NetworkStatusSnapshot());
  EXPECT_EQ(texts(rows), (std::vector<std::string>{
                             "Connection", "Network · Checking", "Tailscale off", "Latency — ms", "Quality Checking",
                             "---", "Connecting…", "RTT 0 ms", "", "---", "Speed", "↑0 KB/s ↓0 KB/s", "0 KB",
                             "Up 0 KB · Down 0 KB", ""}));
  EXPECT_EQ(rows[0].style, Row::Style::headline);
  EXPECT_EQ(rows[10].style, Row::Style::subheadlineBold);
  EXPECT_EQ(rows[12].style, Row::Style::subheadlineBold);
  EXPECT_EQ(rows.back().style, Row::Style::caption);
}

TEST(NetworkStatusBarTest, DetailsOfAMeasuredSession) {
  NetworkStatusSnapshot s;
  s.interface = "Wi-Fi";
  s.quality = {.bars = 3, .title = "Good", .roundTripMS = 41.6};
  s.tailscale = {.isActive = true, .ipv6 = "fd7a:115c:a1e0::5"};
  s.media.connection = "Direct (Tailscale)";
  s.media.roundTripMS = 12.4;
  s.media.media = DesktopMediaSnapshot{};
  s.media.media->frameDelivery = FrameDeliverySnapshot{};
  s.traffic = {.sent = 1500000, .received = 2500000000, .uploadBytesPerSecond = 12300, .downloadBytesPerSecond = 400};
  const auto rows = NetworkStatusBarModel::detailRows(s);
  EXPECT_EQ(texts(rows), (std::vector<std::string>{
                             "Connection", "Wi-Fi · Good", "Tailscale on", "Latency 42 ms", "Quality Good", "---",
                             "Direct (Tailscale)", "RTT 12 ms", "", "", "", "---", "Speed", "↑12 KB/s ↓0 KB/s",
                             "2.50 GB", "Up 1.5 MB · Down 2.50 GB", ""}));
  EXPECT_EQ(rows[10].style, Row::Style::caption);

  // Active without an address is off; the totals are summed before they
  // become a real number.
  s.tailscale = {.isActive = true, .interfaceName = "tailscale0"};
  s.traffic = {.sent = std::numeric_limits<std::uint64_t>::max() - 1, .received = 1};
  const auto big = texts(NetworkStatusBarModel::detailRows(s));
  EXPECT_EQ(big[2], "Tailscale off");
  EXPECT_EQ(big[14], "18446744073.71 GB");
}

TEST(NetworkStatusBarTest, HoverKeepsThePanelWhilePointerMovesBetweenBarAndPanel) {
  const MonotonicTime t0 = monotonicAt(100);
  const auto at = [&](double s) { return t0 + std::chrono::duration_cast<MonotonicTime::duration>(Seconds(s)); };

  NetworkStatusBarModel bar;
  EXPECT_FALSE(bar.details());
  bar.hoverChanged(true, t0);
  EXPECT_TRUE(bar.details());
  // Leaves the bar, enters the panel 0.34 s later: stays open.
  bar.hoverChanged(false, t0);
  EXPECT_EQ(bar.dismissalDeadline(), at(0.35));
  bar.tick(at(0.34));
  bar.hoverChanged(true, at(0.34));
  EXPECT_FALSE(bar.dismissalDeadline());
  bar.tick(at(1));
  EXPECT_TRUE(bar.details());
  // Leaves both for 0.35 s: closes.
  bar.hoverChanged(false, at(1));
  bar.tick(at(1.34));
  EXPECT_TRUE(bar.details());
  bar.tick(at(1.35));
  EXPECT_FALSE(bar.details());

  // A click toggles; the next hover opens again.
  bar.click();
  EXPECT_TRUE(bar.details());
  bar.click();
  EXPECT_FALSE(bar.details());
  bar.hoverChanged(true, at(2));
  EXPECT_TRUE(bar.details());
  bar.dismissed();
  EXPECT_FALSE(bar.details());
}

TEST(TailscaleViewsTest, RowAndGuideFollowTheStatus) {
  const auto off = TailscaleStatusRowModel::of({}, false);
  EXPECT_EQ(off.symbol, "network.badge.shield.half.filled");
  EXPECT_EQ(off.symbolColor, TailscaleColor::secondary);
  EXPECT_EQ(off.title, "Network");
  EXPECT_EQ(off.hint, "Sign in on both devices.");
  EXPECT_FALSE(off.address);
  EXPECT_TRUE(off.showsGetTailscale);
  EXPECT_FALSE(off.showsSetup);
  EXPECT_FALSE(off.readyText);
  EXPECT_TRUE(TailscaleStatusRowModel::of({}, true).showsSetup);

  const TailscaleStatus v6{.isActive = true, .ipv6 = "fd7a:115c:a1e0::9", .interfaceName = "tailscale0"};
  const auto on = TailscaleStatusRowModel::of(v6, true);
  EXPECT_EQ(on.symbol, "checkmark.shield.fill");
  EXPECT_EQ(on.symbolColor, TailscaleColor::green);
  EXPECT_EQ(on.title, "Network ready");
  EXPECT_EQ(on.address, "fd7a:115c:a1e0::9");
  EXPECT_EQ(on.interfaceName, "tailscale0");
  EXPECT_FALSE(on.hint);
  EXPECT_EQ(on.readyText, "Direct connection is ready.");
  EXPECT_FALSE(on.showsGetTailscale);
  EXPECT_FALSE(on.showsSetup);

  // Activity alone decides the title, even without an address.
  const auto bare = TailscaleStatusRowModel::of({.isActive = true}, false);
  EXPECT_EQ(bare.title, "Network ready");
  EXPECT_EQ(bare.hint, "Sign in on both devices.");

  const auto guide = TailscaleGuideModel::of(v6);
  EXPECT_EQ(guide.stateText, "On");
  EXPECT_EQ(guide.stateSymbol, "checkmark.circle.fill");
  EXPECT_EQ(guide.fields, (std::vector<TailscaleGuideModel::Field>{{"IPv6", "fd7a:115c:a1e0::9"},
                                                                   {"Interface", "tailscale0"}}));
  const auto none = TailscaleGuideModel::of({});
  EXPECT_EQ(none.stateText, "Off");
  EXPECT_EQ(none.stateSymbol, "circle.dashed");
  EXPECT_TRUE(none.fields.empty());
  ASSERT_EQ(TailscaleGuideModel::steps().size(), 3u);
  EXPECT_EQ(TailscaleGuideModel::steps()[0].title, "Install Tailscale");
}

TEST(TailscaleActionsTest, TheFirstListedEntryFoundWins) {
  test::TempFolder home;
  test::TempFolder system;
  const std::vector<std::string> ids{"first.App", "second.App"};
  const std::vector<std::filesystem::path> folders{home.path(), system.path()};
  EXPECT_FALSE(TailscaleActions::findApplication(folders, ids));

  createFolders(system.path() / "applications", 0755);
  writeEntry(system.path() / "applications/second.App.desktop",
                "[Desktop Entry]\nType=Application\nName=Second\nExec=second --tray %u\n");
  EXPECT_EQ(TailscaleActions::findApplication(folders, ids), (std::vector<std::string>{"second", "--tray"}));

  // A user's entry marked deleted hides the system's.
  createFolders(home.path() / "applications", 0755);
  writeEntry(home.path() / "applications/second.App.desktop", "[Desktop Entry]\nHidden=true\n");
  EXPECT_FALSE(TailscaleActions::findApplication(folders, ids));

  writeEntry(system.path() / "applications/first.App.desktop",
                "[Desktop Action x]\nExec=wrong\n[Desktop Entry]\nExec=first\n");
  EXPECT_EQ(TailscaleActions::findApplication(folders, ids), (std::vector<std::string>{"first"}));
}

}  // namespace
}  // namespace hx
