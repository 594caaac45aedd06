#include "host/app/qt/settings_window.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "host/app/host_program.h"
#include "host/app/qt/permission_widgets.h"
#include "host/app/qt/qt_text.h"
#include "host/app/qt/remote_unlock_section.h"
#include "host/model/host_model.h"

namespace hx {

namespace {

QLabel* footnote(const QString& value) {
  auto* label = new QLabel(value);
  label->setWordWrap(true);
  label->setForegroundRole(QPalette::PlaceholderText);
  return label;
}

QPlainTextEdit* readOnlyText(const char* name) {
  auto* text = new QPlainTextEdit;
  text->setObjectName(name);
  text->setReadOnly(true);
  text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  return text;
}

}  // namespace

SettingsWindow::SettingsWindow(Post post, std::function<void(PermissionKind)> allow, std::function<void()> checkAgain)
    : post_(std::move(post)) {
  setObjectName("host-settings");
  setWindowTitle(SettingsWindowSpec::kTitle);
  setFixedSize(SettingsWindowSpec::kWidth, SettingsWindowSpec::kHeight);

  // General
  auto* general = new QWidget;
  auto* generalColumn = new QVBoxLayout(general);
  auto* access = new QGroupBox;
  auto* accessColumn = new QVBoxLayout(access);
  remoteAccess_ = new QCheckBox("Remote access");
  remoteAccess_->setObjectName("settings-remote-access");
  accessColumn->addWidget(remoteAccess_);
  remoteAccessFooter_ = footnote({});
  remoteAccessFooter_->setObjectName("remote-access-footer");
  accessColumn->addWidget(remoteAccessFooter_);
  generalColumn->addWidget(access);
  auto* login = new QGroupBox;
  auto* loginColumn = new QVBoxLayout(login);
  openAtLogin_ = new QCheckBox("Open at login");
  loginColumn->addWidget(openAtLogin_);
  loginColumn->addWidget(footnote(GeneralSettingsModel::kLoginFooter));
  generalColumn->addWidget(login);
  auto* display = new QGroupBox("Display");
  auto* displayForm = new QFormLayout(display);
  auto* restoreRow = new QHBoxLayout;
  restoreRow->setSpacing(10);
  restoreRow->addWidget(footnote(GeneralSettingsModel::kRestoreKeys));
  auto* restore = new QPushButton("Restore");
  restoreRow->addWidget(restore);
  displayForm->addRow("Restore display", restoreRow);
  generalColumn->addWidget(display);
  generalColumn->addStretch(1);
  addTab(general, "General");

  // Connection
  auto* connectionPage = new QWidget;
  auto* connectionColumn = new QVBoxLayout(connectionPage);
  auto* connectionBox = new QGroupBox("Connection");
  auto* connectionForm = new QVBoxLayout(connectionBox);
  auto* fieldForm = new QFormLayout;
  address_ = new QLineEdit;
  address_->setObjectName("service-url");
  address_->setAccessibleName("Relay address");
  fieldForm->addRow("Relay address", address_);
  // Says why "Save and connect" is off while the typed address cannot be used.
  addressHint_ = footnote({});
  addressHint_->setObjectName("relay-address-hint");
  addressHint_->setVisible(false);
  fieldForm->addRow({}, addressHint_);
  relayState_ = new QLabel;
  relayState_->setObjectName("relay-state");
  fieldForm->addRow("State", relayState_);
  relayError_ = footnote({});
  relayError_->setObjectName("relay-error");
  relayError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  fieldForm->addRow("Last error", relayError_);
  relayErrorLabel_ = qobject_cast<QLabel*>(fieldForm->labelForField(relayError_));
  connectionForm->addLayout(fieldForm);
  auto* buttons = new QHBoxLayout;
  saveAndConnect_ = new QPushButton("Save and connect");
  saveAndConnect_->setObjectName("relay-save");
  reset_ = new QPushButton("Reset");
  reset_->setObjectName("relay-reset");
  buttons->addWidget(saveAndConnect_);
  buttons->addWidget(reset_);
  buttons->addStretch(1);
  connectionForm->addLayout(buttons);
  connectionForm->addWidget(footnote("A saved address is used at once: the host connects to it."));
  connectionColumn->addWidget(connectionBox);
  auto* thisComputer = new QGroupBox("This computer");
  auto* thisColumn = new QVBoxLayout(thisComputer);
  auto* idForm = new QFormLayout;
  deviceID_ = new QLabel;
  deviceID_->setObjectName("device-id");
  QFont mono("monospace");
  mono.setStyleHint(QFont::Monospace);
  deviceID_->setFont(mono);
  deviceID_->setForegroundRole(QPalette::PlaceholderText);
  deviceID_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  idForm->addRow("Device ID", deviceID_);
  thisColumn->addLayout(idForm);
  thisColumn->addWidget(footnote("Paired devices only."));
  connectionColumn->addWidget(thisComputer);
  connectionColumn->addStretch(1);
  addTab(connectionPage, "Connection");

  // Voice
  auto* voicePage = new QWidget;
  auto* voiceColumn = new QVBoxLayout(voicePage);
  auto* voiceBox = new QGroupBox("Voice provider");
  auto* voiceBoxColumn = new QVBoxLayout(voiceBox);
  auto* voiceForm = new QFormLayout;
  const auto field = [](const char* name, const char* placeholder) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setPlaceholderText(placeholder);
    return edit;
  };
  voiceEndpoint_ = field("voice-endpoint", "wss://");
  voiceModel_ = field("voice-model", "");
  voiceName_ = field("voice-name", "Default");
  voiceForm->addRow("Endpoint", voiceEndpoint_);
  voiceForm->addRow("Model", voiceModel_);
  voiceForm->addRow("Voice", voiceName_);
  voiceBoxColumn->addLayout(voiceForm);
  auto* voiceSave = new QPushButton("Save");
  voiceSave->setObjectName("voice-save");
  auto* voiceButtons = new QHBoxLayout;
  voiceButtons->addWidget(voiceSave);
  voiceButtons->addStretch(1);
  voiceBoxColumn->addLayout(voiceButtons);
  voiceRefusal_ = footnote({});
  voiceRefusal_->setObjectName("voice-refusal");
  voiceBoxColumn->addWidget(voiceRefusal_);
  keyEntry_ = new QWidget;
  auto* keyEntryRow = new QHBoxLayout(keyEntry_);
  keyEntryRow->setContentsMargins(0, 0, 0, 0);
  voiceKey_ = field("voice-key", "Access key");
  voiceKey_->setEchoMode(QLineEdit::Password);
  auto* saveKey = new QPushButton("Save key");
  saveKey->setObjectName("voice-save-key");
  keyEntryRow->addWidget(voiceKey_, 1);
  keyEntryRow->addWidget(saveKey);
  voiceBoxColumn->addWidget(keyEntry_);
  keyKept_ = new QWidget;
  auto* keyKeptRow = new QHBoxLayout(keyKept_);
  keyKeptRow->setContentsMargins(0, 0, 0, 0);
  keyKeptRow->addWidget(new QLabel("Key saved"));
  auto* removeKey = new QPushButton("Remove key");
  removeKey->setObjectName("voice-remove-key");
  keyKeptRow->addWidget(removeKey);
  keyKeptRow->addStretch(1);
  voiceBoxColumn->addWidget(keyKept_);
  voiceBoxColumn->addWidget(footnote("Without an endpoint and a key, calls use Codex's voice."));
  voiceColumn->addWidget(voiceBox);
  voiceColumn->addStretch(1);
  addTab(voicePage, "Voice");
  connect(voiceSave, &QPushButton::clicked, this, [this] {
    const std::string endpoint = voiceEndpoint_->text().toStdString();
    const auto refusal = VoiceProviderSettings::endpointRefusal(endpoint);
    voiceRefusal_->setText(refusal ? toQString(*refusal) : QString());
    if (refusal) return;
    post_([endpoint, model = voiceModel_->text().toStdString(),
           voice = voiceName_->text().toStdString()](HostProgram& program) {
      program.setVoiceProvider(endpoint, model, voice);
    });
  });
  connect(saveKey, &QPushButton::clicked, this, [this] {
    // The field is emptied at once: the key stays only in the keychain.
    std::string key = voiceKey_->text().toStdString();
    voiceKey_->clear();
    if (key.empty()) return;
    post_([key = std::move(key)](HostProgram& program) { program.setVoiceProviderKey(key); });
  });
  connect(removeKey, &QPushButton::clicked, this,
          [this] { post_([](HostProgram& program) { program.removeVoiceProviderKey(); }); });

  // Remote unlock
  remoteUnlock_ = new RemoteUnlockSectionWidget(RemoteUnlockSectionWidget::Actions{
      .setEnabled = [this](bool on) { post_([on](HostProgram& program) { program.remoteUnlock().setEnabled(on); }); },
      .approve =
          [this](const std::string& id, bool allowed) {
            post_([id, allowed](HostProgram& program) { program.remoteUnlock().approve(id, allowed); });
          },
      .restore = [this] { post_([](HostProgram& program) { program.remoteUnlock().restore(); }); },
      .showSteps = [allow] { allow(PermissionKind::remoteUnlock); },
  });
  auto* remoteUnlockScroll = new QScrollArea;
  remoteUnlockScroll->setWidgetResizable(true);
  remoteUnlockScroll->setFrameShape(QFrame::NoFrame);
  remoteUnlockScroll->setWidget(remoteUnlock_);
  remoteUnlockPage_ = remoteUnlockScroll;
  addTab(remoteUnlockPage_, RemoteUnlockSection::kTitle);

  // Permissions
  auto* permissionsPage = new QWidget;
  auto* permissionsColumn = new QVBoxLayout(permissionsPage);
  permissions_ = new PermissionSectionWidget(std::move(allow), std::move(checkAgain));
  permissionsColumn->addWidget(permissions_);
  permissionsColumn->addStretch(1);
  addTab(permissionsPage, "Permissions");

  // About
  auto* about = new QWidget;
  auto* aboutColumn = new QVBoxLayout(about);
  auto* aboutBox = new QGroupBox("About");
  auto* aboutBoxColumn = new QVBoxLayout(aboutBox);
  version_ = new QLabel;
  version_->setObjectName("version-line");
  QFont semibold = version_->font();
  semibold.setWeight(QFont::DemiBold);
  version_->setFont(semibold);
  aboutBoxColumn->addWidget(version_);
  aboutColumn->addWidget(aboutBox);
  auto* noticesBox = new QGroupBox("Notices");
  auto* noticesColumn = new QVBoxLayout(noticesBox);
  notices_ = readOnlyText("notices");
  noticesColumn->addWidget(notices_);
  aboutColumn->addWidget(noticesBox, 1);
  auto* licenseBox = new QGroupBox(AboutInfo::kLicenseHeader);
  auto* licenseColumn = new QVBoxLayout(licenseBox);
  license_ = readOnlyText("license");
  QFont small("monospace");
  small.setStyleHint(QFont::Monospace);
  small.setPointSizeF(license_->font().pointSizeF() * 0.8);
  license_->setFont(small);
  licenseColumn->addWidget(license_);
  aboutColumn->addWidget(licenseBox, 1);
  addTab(about, "About");
  connect(this, &QTabWidget::currentChanged, this, [this](int index) {
    if (tabText(index) == "About") readAbout();
  });

  connect(remoteAccess_, &QCheckBox::toggled, this, [this](bool on) {
    if (updating_) return;
    post_([request = RemoteAccessSwitch::toggled(on)](HostProgram& program) {
      if (request == RemoteAccessSwitch::Request::start)
        program.model().start();
      else
        program.model().stop();
    });
  });
  connect(openAtLogin_, &QCheckBox::toggled, this, [this](bool on) {
    if (updating_) return;
    post_([on](HostProgram& program) { program.model().setLaunchOnLogin(on); });
  });
  connect(restore, &QPushButton::clicked, this,
          [this] { post_([](HostProgram& program) { program.model().restoreDisplay(); }); });
  connect(address_, &QLineEdit::textEdited, this, [this](const QString& text) {
    post_([address = text.toStdString()](HostProgram& program) { program.model().setServiceAddress(address); });
    showAddressProblem(text);
  });
  // Saving uses the address at once: a running host moves to it, one that
  // is off switches on.
  const auto save = [this] {
    if (!HostModel::serviceURL(address_->text().toStdString())) return;
    post_([address = address_->text().toStdString()](HostProgram& program) {
      program.model().setServiceAddress(address);
      program.model().start();
    });
  };
  connect(saveAndConnect_, &QPushButton::clicked, this, save);
  connect(address_, &QLineEdit::returnPressed, this, save);
  connect(reset_, &QPushButton::clicked, this, [this] {
    address_->clearFocus();
    post_([](HostProgram& program) {
      auto& model = program.model();
      const bool on = model.snapshot().desiredRunning;
      model.resetServiceAddress();
      // A running host moves to the built-in relay, or goes off without one.
      if (on && model.serviceURL()) {
        model.start();
      } else if (on) {
        model.stop();
      }
    });
  });
}

void SettingsWindow::draw(const HostViewState& state, const PermissionFlags& flags) {
  updating_ = true;
  state_ = state;
  const auto& host = state.host;
  remoteAccess_->setChecked(RemoteAccessSwitch::isOn(host));
  remoteAccessFooter_->setText(toQString(GeneralSettingsModel::remoteAccessFooter(host)));
  openAtLogin_->setChecked(host.launchOnLogin);
  deviceID_->setText(toQString(ConnectionSettingsModel::deviceID(host)));
  permissions_->draw(flags);
  remoteUnlock_->draw(state.remoteUnlock);
  drawConnection();
  drawVoiceProvider();
  updating_ = false;
}

void SettingsWindow::drawVoiceProvider() {
  if (!state_) return;
  const auto& shown = state_->voiceProvider;
  // Fields being typed in keep the user's text.
  const std::pair<QLineEdit*, const std::string*> fields[] = {
      {voiceEndpoint_, &shown.endpoint}, {voiceModel_, &shown.model}, {voiceName_, &shown.voice}};
  for (const auto& [edit, value] : fields) {
    if (!edit->hasFocus() && edit->text() != toQString(*value)) edit->setText(toQString(*value));
  }
  keyEntry_->setVisible(!shown.keySaved);
  keyKept_->setVisible(shown.keySaved);
}

void SettingsWindow::drawConnection() {
  if (!state_) return;
  const auto& host = state_->host;
  const auto& fallback = state_->defaultServiceAddress;
  // The user's own typing is not overwritten by its echo from the model.
  if (!address_->hasFocus() && address_->text() != toQString(host.serviceAddress))
    address_->setText(toQString(host.serviceAddress));
  address_->setPlaceholderText(fallback.empty() ? QString("https://") : toQString(fallback));
  relayState_->setText(toQString(ConnectionSettingsModel::stateText(host)));
  const std::string error = ConnectionSettingsModel::lastError(host);
  relayError_->setText(toQString(error));
  relayError_->setVisible(!error.empty());
  if (relayErrorLabel_) relayErrorLabel_->setVisible(!error.empty());
  showAddressProblem(address_->text());
  reset_->setEnabled(ConnectionSettingsModel::resetEnabled(host, fallback));
}

void SettingsWindow::showAddressProblem(const QString& typed) {
  const std::string problem = ConnectionSettingsModel::addressProblem(typed.toStdString());
  saveAndConnect_->setEnabled(problem.empty());
  addressHint_->setText(toQString(problem));
  addressHint_->setVisible(!problem.empty());
}

void SettingsWindow::readAbout() {
  const auto folder = AboutInfo::sharedFolder();
  version_->setText(toQString(AboutInfo::builtVersionLine()));
  notices_->setPlainText(toQString(AboutInfo::noticesText(folder)));
  license_->setPlainText(toQString(AboutInfo::licenseText(folder)));
}

void SettingsWindow::showRemoteUnlock() {
  setCurrentWidget(remoteUnlockPage_);
  present();
}

void SettingsWindow::present() {
  readAbout();
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

}  // namespace hx
