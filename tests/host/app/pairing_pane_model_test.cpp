#include "host/app/pairing_pane_model.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_folder.h"
#include "tests/support/test_paths.h"

namespace hx {
namespace {

using Kind = PairingPresentation::Kind;

HostSnapshot pairingHost(bool running, bool desired, std::string code, std::string status = "Ready") {
  HostSnapshot s;
  s.running = running;
  s.desiredRunning = desired;
  s.pairingCode = std::move(code);
  s.status = std::move(status);
  return s;
}

std::optional<QrCode> refusingEncoder(const std::string&) { return std::nullopt; }

const std::string fullLink = "halvix://pair?v=2&relay=https%3A%2F%2Frelay.test&host=3F2A&token=c2VjcmV0LXRva2Vu";

TEST(PairingPaneModelTest, PresentationFollowsTheHost) {
  struct Case {
    const char* name;
    HostSnapshot host;
    Kind kind;
    std::string title;
    std::string description;
    bool turnOn;
    std::string qrMessage;
    int side;
    std::string digits;
    std::string copy;
    bool secret;
  };
  const Case cases[] = {
      {"short link", pairingHost(true, true, "halvix://p/12345678"), Kind::shortCode, "", "", false, "12345678", 184,
       "1234 5678", "12345678", false},
      {"old short link", pairingHost(true, true, "tessary://p/12345678"), Kind::shortCode, "", "", false, "12345678",
       184, "1234 5678", "12345678", false},
      {"bare code with spaces", pairingHost(true, true, " 1234-5678\n"), Kind::shortCode, "", "", false, "12345678",
       184, "1234 5678", "12345678", false},
      {"full link", pairingHost(true, true, fullLink), Kind::link, "", "", false, fullLink, 220, "", fullLink, true},
      {"no code yet", pairingHost(true, true, ""), Kind::generating, "Generating…", "", false, "", 0, "", "", false},
      {"a code too long for any QR code", pairingHost(true, true, "halvix://pair?" + std::string(4000, 'x')),
       Kind::generating, "Generating…", "", false, "", 0, "", "", false},
      {"off", pairingHost(false, false, "halvix://p/12345678"), Kind::unavailable, "Remote access off",
       "Turn on remote access to pair a device.", true, "", 0, "", "", false},
      {"connecting", pairingHost(false, true, "", "Reconnecting"), Kind::unavailable, "Connecting…", "Reconnecting",
       false, "", 0, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = PairingPaneModel::present(c.host);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.title, c.title);
    EXPECT_EQ(p.description, c.description);
    EXPECT_EQ(p.offersTurnOn, c.turnOn);
    EXPECT_EQ(p.qrMessage, c.qrMessage);
    EXPECT_EQ(p.qrSide, c.side);
    EXPECT_EQ(p.digits, c.digits);
    EXPECT_EQ(p.copyText, c.copy);
    EXPECT_EQ(p.copyIsSecret, c.secret);
    EXPECT_EQ(p.qr.has_value(), c.kind == Kind::shortCode || c.kind == Kind::link);
    if (p.qr) {
      EXPECT_EQ(p.qr, qrEncode(c.qrMessage)) << "the card shows the code of its message";
    }
  }
}

TEST(PairingPaneModelTest, ACodeWhoseImageCannotBeMadeWaits) {
  EXPECT_EQ(PairingPaneModel::present(pairingHost(true, true, "halvix://p/12345678"), refusingEncoder).kind,
            Kind::generating);
  EXPECT_EQ(PairingPaneModel::present(pairingHost(true, true, fullLink), refusingEncoder).kind, Kind::generating);
}

TEST(PairingPaneModelTest, DigitsAreSpacedOnlyWhenThereAreEight) {
  EXPECT_EQ(PairingPaneModel::spacedDigits("12345678"), "1234 5678");
  EXPECT_EQ(PairingPaneModel::spacedDigits("1234567"), "1234567");
  EXPECT_EQ(PairingPaneModel::spacedDigits(""), "");
}

TEST(PairingPaneModelTest, AsksForACodeWhenShownOrConnectedWithoutOne) {
  {
    PairingPaneModel pane;
    EXPECT_TRUE(pane.appeared(pairingHost(true, true, ""))) << "shown while running without a code";
    EXPECT_FALSE(pane.changed(pairingHost(true, true, ""))) << "asked once, not per snapshot";
  }
  {
    PairingPaneModel pane;
    EXPECT_FALSE(pane.appeared(pairingHost(true, true, "halvix://p/12345678")));
  }
  {
    PairingPaneModel pane;
    EXPECT_FALSE(pane.appeared(pairingHost(false, true, "")));
    EXPECT_TRUE(pane.changed(pairingHost(true, true, ""))) << "connected without a code";
    EXPECT_FALSE(pane.changed(pairingHost(false, true, "")));
    EXPECT_FALSE(pane.changed(pairingHost(true, true, "halvix://p/12345678"))) << "connected with a code";
  }
  EXPECT_FALSE(PairingPaneModel::newCodeEnabled(pairingHost(false, true, "")));
  EXPECT_TRUE(PairingPaneModel::newCodeEnabled(pairingHost(true, true, "")));
}

TEST(PairingPaneModelTest, CopiedLastsUntilAnotherCode) {
  PairingPaneModel pane;
  pane.appeared(pairingHost(true, true, "halvix://p/12345678"));
  EXPECT_STREQ(pane.copyLabel(), "Copy code");
  pane.markCopied();
  EXPECT_STREQ(pane.copyLabel(), "Copied");
  pane.changed(pairingHost(true, true, "halvix://p/12345678"));
  pane.changed(pairingHost(false, true, "halvix://p/12345678"));
  EXPECT_STREQ(pane.copyLabel(), "Copied") << "no timer, no other state resets it";
  pane.changed(pairingHost(true, true, "halvix://p/87654321"));
  EXPECT_STREQ(pane.copyLabel(), "Copy code");
  pane.markCopied();
  pane.appeared(pairingHost(true, true, "halvix://p/87654321"));
  EXPECT_STREQ(pane.copyLabel(), "Copy code") << "a pane shown anew starts uncopied";
}

// The code drawn as a bitmap with a four-module quiet zone reads back as
// its text in zbar, an independent reader.
TEST(PairingPaneModelTest, TheQrCodeScansAsItsMessage) {
  if (access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "needs zbarimg (zbar-tools)";
  test::TempFolder folder;
  for (const std::string& message : {std::string("12345678"), fullLink}) {
    const auto code = qrEncode(message);
    ASSERT_TRUE(code);
    const int scale = 4;
    const int quiet = 4;
    const int side = (code->width + 2 * quiet) * scale;
    const auto file = folder / "code.pbm";
    std::ofstream out(file);
    out << "P1\n" << side << " " << side << "\n";
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const int mx = x / scale - quiet;
        const int my = y / scale - quiet;
        const bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width && code->dark(mx, my);
        out << (dark ? "1 " : "0 ");
      }
      out << "\n";
    }
    out.close();
    int status = 0;
    const auto read = test::runCommand("/usr/bin/zbarimg -q --raw " + file.string(), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read, message + "\n");
  }
}

}  // namespace
}  // namespace hx
