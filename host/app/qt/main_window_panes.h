#pragma once

#include <QWidget>

#include <functional>
#include <optional>

#include "host/app/main_window_models.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QMenu;
class QMessageBox;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace hx {

class PermissionSectionWidget;

// The icon drawn for a symbol name: the bundled one when there is one, else
// the style's nearest.
QIcon symbolIcon(const std::string& systemImage);
// A label showing a symbol's icon at `size`, hidden from accessibility; its
// property "symbol" names the symbol.
QLabel* makeSymbolLabel(int size);
void setSymbol(QLabel& label, const std::string& systemImage, int size);
// The colour of a status presentation.
QColor presentationColor(HostStatusPresentation::Color color);

// What the panes ask for: a model request, a pane, a menu action.
struct PaneActions {
  std::function<void(const ModelRequest&)> request;
  std::function<void(HostPane)> choosePane;
  std::function<void(HostAction, bool)> chosen;
};

// The overview: this machine and its state with the "Remote access" switch,
// the session, the shortcuts to pairing and devices, and the permissions.
class HostOverviewView : public QWidget {
 public:
  // Takes `permissions`, the permission section the shell keeps drawn.
  HostOverviewView(PaneActions actions, PermissionSectionWidget* permissions);
  void draw(const OverviewModel& model);

 private:
  PaneActions actions_;
  std::optional<OverviewModel> shown_;
  bool drawing_ = false;
  QLabel* macIcon_ = nullptr;
  QLabel* computerName_ = nullptr;
  QLabel* dot_ = nullptr;
  QLabel* presentation_ = nullptr;
  QLabel* status_ = nullptr;
  QCheckBox* remoteAccess_ = nullptr;
  QWidget* error_ = nullptr;
  QLabel* errorText_ = nullptr;
  QGroupBox* session_ = nullptr;
  QLabel* sessionIcon_ = nullptr;
  QLabel* sessionName_ = nullptr;
  QPushButton* showCode_ = nullptr;
  QLabel* deviceCount_ = nullptr;
};

// The paired devices: "No devices" or a row per device with its badge,
// "Remove…" and a context menu; removal is confirmed first.
class HostDevicesView : public QWidget {
 public:
  explicit HostDevicesView(PaneActions actions);
  // Rows are rebuilt only when the model's rows change.
  void draw(const DevicesModel& model);
  // Fills the context menu of `row`.
  void fillRowMenu(QMenu& menu, const DeviceRow& row);
  // Asks whether to remove `row`'s device.
  void confirmRemoval(const DeviceRow& row);
  const std::optional<DeviceRow>& pendingRevoke() const { return pendingRevoke_; }

 private:
  QWidget* makeRow(const DeviceRow& row);

  PaneActions actions_;
  std::optional<DevicesModel> shown_;
  std::optional<DeviceRow> pendingRevoke_;
  QStackedWidget* faces_ = nullptr;
  QPushButton* pair_ = nullptr;
  QVBoxLayout* rows_ = nullptr;
  QMessageBox* confirmation_ = nullptr;
};

}  // namespace hx
