#pragma once

#include <QTabWidget>

#include <functional>
#include <optional>

#include "host/app/host_view_models.h"
#include "host/app/permission_rows.h"
#include "host/app/settings_models.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace hx {

class HostProgram;
class PermissionSectionWidget;
class RemoteUnlockSectionWidget;

// The Settings window: General, Connection, Voice, Permissions and About tabs at a
// fixed 540×440. Draws the states it is given; changes go to the model's
// loop through `post`.
class SettingsWindow : public QTabWidget {
 public:
  using Post = std::function<void(std::function<void(HostProgram&)>)>;
  SettingsWindow(Post post, std::function<void(PermissionKind)> allow, std::function<void()> checkAgain);

  void draw(const HostViewState& state, const PermissionFlags& flags);
  // Shows and raises it; the About tab reads its files again.
  void present();
  // Shows the Remote unlock tab.
  void showRemoteUnlock();

 private:
  void drawConnection();
  void showAddressProblem(const QString& typed);
  void drawVoiceProvider();
  void readAbout();

  Post post_;
  std::optional<HostViewState> state_;
  bool updating_ = false;
  // General
  QCheckBox* remoteAccess_ = nullptr;
  QLabel* remoteAccessFooter_ = nullptr;
  QCheckBox* openAtLogin_ = nullptr;
  // Connection
  QLineEdit* address_ = nullptr;
  QLabel* addressHint_ = nullptr;
  QLabel* relayState_ = nullptr;
  QLabel* relayError_ = nullptr;
  QLabel* relayErrorLabel_ = nullptr;
  QPushButton* saveAndConnect_ = nullptr;
  QPushButton* reset_ = nullptr;
  QLabel* deviceID_ = nullptr;
  // Voice: the speech service; its key is typed in and never shown again.
  QLineEdit* voiceEndpoint_ = nullptr;
  QLineEdit* voiceModel_ = nullptr;
  QLineEdit* voiceName_ = nullptr;
  QLabel* voiceRefusal_ = nullptr;
  QWidget* keyEntry_ = nullptr;
  QLineEdit* voiceKey_ = nullptr;
  QWidget* keyKept_ = nullptr;
  // Remote unlock
  RemoteUnlockSectionWidget* remoteUnlock_ = nullptr;
  QWidget* remoteUnlockPage_ = nullptr;
  // Permissions
  PermissionSectionWidget* permissions_ = nullptr;
  // About
  QLabel* version_ = nullptr;
  QPlainTextEdit* notices_ = nullptr;
  QPlainTextEdit* license_ = nullptr;
};

}  // namespace hx
