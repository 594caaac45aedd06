#pragma once

#include <QWidget>

#include <functional>

#include "host/app/pairing_pane_model.h"

class QLabel;
class QPushButton;
class QStackedWidget;

namespace hx {

// Writes `text` to the CLIPBOARD; a secret carries the hint clipboard
// managers and password managers read to keep it out of their history.
void copyToClipboard(const std::string& text, bool secret);

// The main window's pairing page: the code as QR code and digits, or why
// there is none. Draws PairingPaneModel's faces; asks for codes through
// `requestCode` and switches the host on through `turnOn`.
class PairingPane : public QWidget {
 public:
  PairingPane(std::function<void()> requestCode, std::function<void()> turnOn);

  // The pane becomes the one shown; then every snapshot while shown.
  void appeared(const HostSnapshot& host);
  void changed(const HostSnapshot& host);

 private:
  void draw(const HostSnapshot& host);

  std::function<void()> requestCode_;
  std::function<void()> turnOn_;
  PairingPaneModel model_;
  PairingPresentation shown_;
  QPushButton* newCode_ = nullptr;
  QStackedWidget* faces_ = nullptr;
  QLabel* unavailableTitle_ = nullptr;
  QLabel* unavailableText_ = nullptr;
  QPushButton* turnOnButton_ = nullptr;
  QLabel* qr_ = nullptr;
  QLabel* digits_ = nullptr;
  QPushButton* copy_ = nullptr;
  QLabel* error_ = nullptr;
};

}  // namespace hx
