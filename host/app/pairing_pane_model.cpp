#include "host/app/pairing_pane_model.h"

#include <qrencode.h>

#include <memory>

#include "core/trust/short_pairing.h"

namespace hx {

std::optional<QrCode> qrEncode(const std::string& text) {
  struct Free {
    void operator()(QRcode* code) const { QRcode_free(code); }
  };
  // Version 0: the smallest that holds the bytes. 8-bit data, as the
  // scanner reads the text's UTF-8 bytes back.
  std::unique_ptr<QRcode, Free> code(QRcode_encodeData(static_cast<int>(text.size()),
                                                       reinterpret_cast<const unsigned char*>(text.data()), 0,
                                                       QR_ECLEVEL_M));
  if (!code || code->width <= 0) return std::nullopt;
  QrCode out;
  out.width = code->width;
  const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
  out.modules.resize(count);
  // Bit 0 of each byte is the module's colour; the others say what it is.
  for (std::size_t i = 0; i < count; ++i) out.modules[i] = (code->data[i] & 1) != 0;
  return out;
}

std::string PairingPaneModel::spacedDigits(const std::string& code) {
  if (code.size() != 8) return code;
  return code.substr(0, 4) + " " + code.substr(4);
}

PairingPresentation PairingPaneModel::present(const HostSnapshot& host,
                                              std::optional<QrCode> (*encode)(const std::string&)) {
  PairingPresentation p;
  if (!host.running) {
    p.kind = PairingPresentation::Kind::unavailable;
    if (host.desiredRunning) {
      p.title = "Connecting…";
      p.description = host.status;
    } else {
      p.title = "Remote access off";
      p.description = "Turn on remote access to pair a device.";
      p.offersTurnOn = true;
    }
    return p;
  }
  const auto shortCode = ShortPairing::qrMessage(host.pairingCode);
  if (shortCode) {
    // The code scans as its eight digits alone, without a scheme.
    const auto message = ShortPairing::qrMessage(*shortCode);
    if (message && *message == *shortCode) {
      if (auto qr = encode(*message)) {
        p.kind = PairingPresentation::Kind::shortCode;
        p.qr = std::move(qr);
        p.qrMessage = *message;
        p.qrScale = kShortScale;
        p.qrSide = kShortSide;
        p.digits = spacedDigits(*shortCode);
        p.copyText = *shortCode;
        return p;
      }
    }
  } else if (!host.pairingCode.empty()) {
    if (auto qr = encode(host.pairingCode)) {
      p.kind = PairingPresentation::Kind::link;
      p.qr = std::move(qr);
      p.qrMessage = host.pairingCode;
      p.qrScale = kLinkScale;
      p.qrSide = kLinkSide;
      p.copyText = host.pairingCode;
      p.copyIsSecret = true;
      return p;
    }
  }
  p.kind = PairingPresentation::Kind::generating;
  p.title = "Generating…";
  return p;
}

bool PairingPaneModel::appeared(const HostSnapshot& host) {
  running_ = host.running;
  code_ = host.pairingCode;
  copied_ = false;
  return host.running && host.pairingCode.empty();
}

bool PairingPaneModel::changed(const HostSnapshot& host) {
  if (host.pairingCode != code_) {
    code_ = host.pairingCode;
    copied_ = false;
  }
  const bool connected = host.running && !running_;
  running_ = host.running;
  return connected && host.pairingCode.empty();
}

}  // namespace hx
