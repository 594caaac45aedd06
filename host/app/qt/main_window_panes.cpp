#include "host/app/qt/main_window_panes.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "host/app/qt/permission_widgets.h"
#include "host/app/qt/qt_text.h"

namespace hx {

namespace {

// The symbols that have a picture of their own in the resources.
bool isBundled(const std::string& systemImage) {
  return systemImage == "desktopcomputer" || systemImage == "desktopcomputer.and.arrow.down" ||
         systemImage == "desktopcomputer.trianglebadge.exclamationmark";
}

QStyle::StandardPixmap nearestStandard(const std::string& systemImage) {
  if (systemImage == "qrcode") return QStyle::SP_FileDialogContentsView;
  if (systemImage == "gearshape") return QStyle::SP_FileDialogDetailedView;
  if (systemImage == "exclamationmark.triangle.fill") return QStyle::SP_MessageBoxWarning;
  if (systemImage == "iphone" || systemImage == "ipad") return QStyle::SP_DriveFDIcon;
  if (systemImage.starts_with("mac") || systemImage == "imac") return QStyle::SP_ComputerIcon;
  return QStyle::SP_DriveNetIcon;
}

QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.85);
  label->setFont(font);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

// A row of a grouped form: a title on the left, `content` on the right.
QHBoxLayout* formRow(const QString& title, QWidget* content) {
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(title));
  row->addStretch(1);
  row->addWidget(content);
  return row;
}

QPushButton* namedButton(const QString& text) {
  auto* button = new QPushButton(text);
  button->setAccessibleName(text);
  return button;
}

// A row widget of the device list that opens its own context menu.
class DeviceRowWidget : public QWidget {
 public:
  DeviceRowWidget(HostDevicesView& view, DeviceRow row) : view_(view), row_(std::move(row)) {}

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    view_.fillRowMenu(*menu, row_);
    menu->popup(event->globalPos());
  }

 private:
  HostDevicesView& view_;
  DeviceRow row_;
};

}  // namespace

QIcon symbolIcon(const std::string& systemImage) {
  if (isBundled(systemImage)) return QIcon(":/icons/" + toQString(systemImage) + ".xpm");
  return QApplication::style()->standardIcon(nearestStandard(systemImage));
}

QLabel* makeSymbolLabel(int size) {
  auto* label = new QLabel;
  label->setFixedSize(size, size);
  label->setAlignment(Qt::AlignCenter);
  // Decoration only: the text beside it says the same.
  label->setAccessibleName(QString());
  label->setFocusPolicy(Qt::NoFocus);
  return label;
}

void setSymbol(QLabel& label, const std::string& systemImage, int size) {
  if (label.property("symbol").toString() == toQString(systemImage)) return;
  label.setProperty("symbol", toQString(systemImage));
  label.setPixmap(symbolIcon(systemImage).pixmap(size, size));
}

QColor presentationColor(HostStatusPresentation::Color color) {
  switch (color) {
    case HostStatusPresentation::Color::blue: return QColor(0x15, 0x65, 0xC0);
    case HostStatusPresentation::Color::green: return QColor(0x2E, 0x7D, 0x32);
    case HostStatusPresentation::Color::orange: return QColor(0xE6, 0x51, 0x00);
    case HostStatusPresentation::Color::secondary: break;
  }
  return QColor(0x9E, 0x9E, 0x9E);
}

HostOverviewView::HostOverviewView(PaneActions actions, PermissionSectionWidget* permissions)
    : actions_(std::move(actions)) {
  setObjectName("overview");
  setAccessibleName("Overview");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  outer->addWidget(scroll);
  auto* form = new QWidget;
  auto* column = new QVBoxLayout(form);
  column->setSpacing(14);
  scroll->setWidget(form);

  // Status: this machine, its state and the switch.
  auto* statusBox = new QGroupBox;
  auto* statusColumn = new QVBoxLayout(statusBox);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(14);
  statusRow->setContentsMargins(0, 6, 0, 6);
  macIcon_ = makeSymbolLabel(56);
  statusRow->addWidget(macIcon_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  computerName_ = new QLabel;
  QFont nameFont = computerName_->font();
  nameFont.setPointSizeF(nameFont.pointSizeF() * 1.25);
  nameFont.setWeight(QFont::DemiBold);
  computerName_->setFont(nameFont);
  texts->addWidget(computerName_);
  auto* presentationRow = new QHBoxLayout;
  presentationRow->setSpacing(6);
  dot_ = new QLabel;
  dot_->setObjectName("status-dot");
  dot_->setFixedSize(8, 8);
  presentationRow->addWidget(dot_);
  presentation_ = new QLabel;
  presentationRow->addWidget(presentation_);
  presentationRow->addStretch(1);
  texts->addLayout(presentationRow);
  status_ = caption(QString());
  status_->setWordWrap(true);
  status_->setMaximumHeight(status_->fontMetrics().lineSpacing() * 2);
  texts->addWidget(status_);
  statusRow->addLayout(texts, 1);
  remoteAccess_ = new QCheckBox;
  remoteAccess_->setAccessibleName("Remote access");
  statusRow->addWidget(remoteAccess_);
  statusColumn->addLayout(statusRow);
  error_ = new QWidget;
  auto* errorRow = new QHBoxLayout(error_);
  errorRow->setContentsMargins(0, 0, 0, 0);
  auto* errorIcon = makeSymbolLabel(16);
  setSymbol(*errorIcon, "exclamationmark.triangle.fill", 16);
  errorRow->addWidget(errorIcon);
  errorText_ = new QLabel;
  errorText_->setObjectName("overview-error");
  errorText_->setWordWrap(true);
  errorText_->setStyleSheet("color: #E65100");
  errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  errorRow->addWidget(errorText_, 1);
  statusColumn->addWidget(error_);
  column->addWidget(statusBox);

  // The session, only while a device is in session.
  session_ = new QGroupBox("Session");
  session_->setObjectName("overview-session");
  auto* sessionRow = new QHBoxLayout(session_);
  sessionIcon_ = makeSymbolLabel(24);
  sessionRow->addWidget(sessionIcon_);
  auto* sessionTexts = new QVBoxLayout;
  sessionTexts->setSpacing(2);
  sessionName_ = new QLabel;
  sessionTexts->addWidget(sessionName_);
  sessionTexts->addWidget(caption("Connected"));
  sessionRow->addLayout(sessionTexts, 1);
  auto* end = namedButton("End");
  sessionRow->addWidget(end);
  column->addWidget(session_);

  auto* devices = new QGroupBox("Devices");
  auto* devicesColumn = new QVBoxLayout(devices);
  showCode_ = namedButton("Show code…");
  devicesColumn->addLayout(formRow("Pair device", showCode_));
  auto* countAndManage = new QWidget;
  auto* countRow = new QHBoxLayout(countAndManage);
  countRow->setContentsMargins(0, 0, 0, 0);
  countRow->setSpacing(10);
  deviceCount_ = new QLabel;
  deviceCount_->setObjectName("overview-device-count");
  deviceCount_->setForegroundRole(QPalette::PlaceholderText);
  countRow->addWidget(deviceCount_);
  auto* manage = namedButton("Manage…");
  countRow->addWidget(manage);
  devicesColumn->addLayout(formRow("Devices", countAndManage));
  column->addWidget(devices);

  column->addWidget(permissions);
  column->addStretch(1);

  connect(remoteAccess_, &QCheckBox::toggled, this, [this](bool on) {
    if (!drawing_) actions_.chosen(HostAction::setRemoteAccess, on);
  });
  connect(end, &QPushButton::clicked, this, [this] { actions_.request({.kind = ModelRequest::Kind::endSession}); });
  connect(showCode_, &QPushButton::clicked, this, [this] { actions_.choosePane(HostPane::pairing); });
  connect(manage, &QPushButton::clicked, this, [this] { actions_.choosePane(HostPane::devices); });
}

void HostOverviewView::draw(const OverviewModel& model) {
  if (shown_ == model) return;
  drawing_ = true;
  setSymbol(*macIcon_, model.macSymbol, 36);
  computerName_->setText(toQString(model.computerName));
  dot_->setStyleSheet(
      QString("background: %1; border-radius: 4px;").arg(presentationColor(model.presentation.color).name()));
  presentation_->setText(toQString(model.presentation.text));
  status_->setText(toQString(model.status));
  remoteAccess_->setChecked(model.switchOn);
  remoteAccess_->setEnabled(model.switchEnabled);
  remoteAccess_->setToolTip(toQString(model.switchHelp));
  error_->setVisible(model.error.has_value());
  errorText_->setText(model.error ? toQString(*model.error) : QString());
  session_->setVisible(model.session.has_value());
  if (model.session) {
    sessionName_->setText(toQString(model.session->name));
    setSymbol(*sessionIcon_, model.session->systemImage, 24);
  }
  showCode_->setEnabled(model.showCodeEnabled);
  deviceCount_->setText(QString::number(model.deviceCount));
  shown_ = model;
  drawing_ = false;
}

HostDevicesView::HostDevicesView(PaneActions actions) : actions_(std::move(actions)) {
  setObjectName("devices");
  setAccessibleName("Devices");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  faces_ = new QStackedWidget;
  outer->addWidget(faces_);

  auto* empty = new QWidget;
  auto* emptyColumn = new QVBoxLayout(empty);
  emptyColumn->addStretch(1);
  auto* emptyIcon = makeSymbolLabel(48);
  setSymbol(*emptyIcon, "laptopcomputer.and.iphone", 48);
  emptyColumn->addWidget(emptyIcon, 0, Qt::AlignHCenter);
  auto* title = new QLabel("No devices");
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
  titleFont.setBold(true);
  title->setFont(titleFont);
  emptyColumn->addWidget(title, 0, Qt::AlignHCenter);
  emptyColumn->addWidget(caption("Pair a device to get started."), 0, Qt::AlignHCenter);
  pair_ = namedButton("Pair device");
  emptyColumn->addWidget(pair_, 0, Qt::AlignHCenter);
  emptyColumn->addStretch(1);
  faces_->addWidget(empty);

  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget;
  auto* listColumn = new QVBoxLayout(list);
  auto* group = new QGroupBox;
  rows_ = new QVBoxLayout(group);
  listColumn->addWidget(group);
  listColumn->addWidget(caption(DevicesModel::kFooter));
  listColumn->addStretch(1);
  scroll->setWidget(list);
  faces_->addWidget(scroll);

  connect(pair_, &QPushButton::clicked, this, [this] { actions_.choosePane(HostPane::pairing); });
}

void HostDevicesView::draw(const DevicesModel& model) {
  pair_->setEnabled(model.pairEnabled);
  if (shown_ && shown_->rows == model.rows) return;
  shown_ = model;
  faces_->setCurrentIndex(model.rows.empty() ? 0 : 1);
  while (auto* item = rows_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& row : model.rows) rows_->addWidget(makeRow(row));
}

QWidget* HostDevicesView::makeRow(const DeviceRow& row) {
  auto* widget = new DeviceRowWidget(*this, row);
  widget->setObjectName("device-" + toQString(row.id));
  widget->setAccessibleName(toQString(row.name));
  auto* layout = new QHBoxLayout(widget);
  layout->setSpacing(12);
  layout->setContentsMargins(0, 2, 0, 2);
  auto* icon = makeSymbolLabel(32);
  setSymbol(*icon, row.systemImage, 24);
  layout->addWidget(icon);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(new QLabel(toQString(row.name)));
  if (row.model) texts->addWidget(caption(toQString(*row.model)));
  layout->addLayout(texts, 1);
  if (row.connected) {
    auto* badge = new QLabel("Connected");
    badge->setObjectName("connected-badge");
    QFont font = badge->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    font.setWeight(QFont::Medium);
    badge->setFont(font);
    badge->setStyleSheet(
        "color: #2E7D32; background: rgba(46, 125, 50, 38); border-radius: 8px; padding: 2px 8px;");
    layout->addWidget(badge);
  }
  auto* remove = namedButton("Remove…");
  connect(remove, &QPushButton::clicked, this, [this, row] { confirmRemoval(row); });
  layout->addWidget(remove);
  return widget;
}

void HostDevicesView::fillRowMenu(QMenu& menu, const DeviceRow& row) {
  for (const auto& title : DevicesModel::menuTitles(row)) {
    auto* action = menu.addAction(toQString(title));
    if (title == "End session") {
      connect(action, &QAction::triggered, this, [this] { actions_.request({.kind = ModelRequest::Kind::endSession}); });
    } else {
      connect(action, &QAction::triggered, this, [this, row] { confirmRemoval(row); });
    }
  }
}

void HostDevicesView::confirmRemoval(const DeviceRow& row) {
  if (confirmation_) return;
  pendingRevoke_ = row;
  confirmation_ = new QMessageBox(this);
  confirmation_->setObjectName("remove-confirmation");
  confirmation_->setIcon(QMessageBox::Warning);
  confirmation_->setWindowTitle("Remove this device?");
  confirmation_->setText("Remove this device?");
  confirmation_->setInformativeText(toQString(DevicesModel::removalMessage(row)));
  auto* remove = confirmation_->addButton("Remove", QMessageBox::DestructiveRole);
  auto* cancel = confirmation_->addButton("Cancel", QMessageBox::RejectRole);
  remove->setAccessibleName("Remove");
  cancel->setAccessibleName("Cancel");
  confirmation_->setDefaultButton(cancel);
  confirmation_->setEscapeButton(cancel);
  connect(confirmation_, &QMessageBox::finished, this, [this, remove] {
    // However the dialog closed, nothing is pending afterwards.
    const bool removing = confirmation_->clickedButton() == remove;
    auto pending = std::exchange(pendingRevoke_, std::nullopt);
    confirmation_->deleteLater();
    confirmation_ = nullptr;
    if (removing && pending) actions_.request({.kind = ModelRequest::Kind::revokeDevice, .deviceID = pending->id});
  });
  confirmation_->open();
}

}  // namespace hx
