#pragma once

// The pairing pane's rules, free of any toolkit: which of its five faces it
// shows for a snapshot, the QR code and digits of a code, what "Copy code"
// copies, and when the pane asks the model for a new code.

#include <optional>
#include <string>
#include <vector>

#include "host/model/host_snapshot.h"

namespace hx {

// A QR code as a square of modules, row by row; true is dark.
struct QrCode {
  int width = 0;
  std::vector<bool> modules;
  bool dark(int x, int y) const { return modules[static_cast<std::size_t>(y * width + x)]; }
  friend bool operator==(const QrCode&, const QrCode&) = default;
};

// The text as QR code, 8-bit mode, error correction M; nothing when the
// encoder refuses it (too long for any version, or out of memory).
std::optional<QrCode> qrEncode(const std::string& text);

struct PairingPresentation {
  enum class Kind { unavailable, shortCode, link, generating };
  Kind kind = Kind::generating;

  // unavailable: "Connecting…" or "Remote access off", the text below it,
  // and whether the "Turn on" button is offered.
  std::string title;
  std::string description;
  bool offersTurnOn = false;

  // The cards: the code, how much to enlarge each module, the side of the
  // drawn square, the digits line ("1234 5678"; empty on the link card), what
  // "Copy code" copies, and whether that is a secret (a full link carries the
  // invitation's secret; a short code alone pairs nothing).
  std::optional<QrCode> qr;
  std::string qrMessage;
  int qrScale = 0;
  int qrSide = 0;
  std::string digits;
  std::string copyText;
  bool copyIsSecret = false;

  friend bool operator==(const PairingPresentation&, const PairingPresentation&) = default;
};

// The pane's state between snapshots: whether the code on screen was copied,
// and whether the host ran at the last snapshot.
class PairingPaneModel {
 public:
  static constexpr const char* kTitle = "Pair device";
  static constexpr const char* kHeading =
      "Open Halvix Remote on your other device and enter this code";
  static constexpr const char* kSubheading = "Or scan the QR code.";
  static constexpr const char* kExpiry = "Expires in 10 minutes";
  static constexpr int kShortScale = 8;
  static constexpr int kShortSide = 184;
  static constexpr int kLinkScale = 4;
  static constexpr int kLinkSide = 220;
  // The white margin around the code: its quiet zone.
  static constexpr int kPadding = 14;

  // The face for `host`; `encode` makes the QR code (qrEncode, or a stand-in
  // that refuses in tests).
  static PairingPresentation present(const HostSnapshot& host,
                                     std::optional<QrCode> (*encode)(const std::string&) = qrEncode);
  // "12345678" → "1234 5678"; a text of another length stays as it is.
  static std::string spacedDigits(const std::string& code);
  // "New code" works only while the host is connected.
  static bool newCodeEnabled(const HostSnapshot& host) { return host.running; }

  // The pane appears (a fresh pane, `copied` false): whether to ask for a
  // code.
  bool appeared(const HostSnapshot& host);
  // A new snapshot while the pane is shown: whether to ask for a code (the
  // host just connected and has none). A changed code clears `copied`.
  bool changed(const HostSnapshot& host);

  void markCopied() { copied_ = true; }
  bool copied() const { return copied_; }
  // The copy button's label.
  const char* copyLabel() const { return copied_ ? "Copied" : "Copy code"; }

 private:
  bool copied_ = false;
  bool running_ = false;
  std::string code_;
};

}  // namespace hx
