#pragma once

#include <QObject>
#include <map>
#include <string>
#include <vector>

#include "core/codec/uuid.h"
#include "remote/app/remote_snapshot.h"

namespace hx {

class ChatWindow;
class RemoteBridge;
class ShellWindow;

// The chat's shell windows: one ShellWindow per terminal window the chat
// lists, opened, redrawn and closed with the snapshot, each person's action
// posted to the chat on its loop. The chat window's "Terminal" opens one on
// the chosen computer.
class ShellWindows : public QObject {
 public:
  // Lives as long as `chat`, whose child it is and whose windows it owns.
  ShellWindows(RemoteBridge& bridge, ChatWindow& chat);

  void open();
  // The open windows, the front-most last.
  std::vector<ShellWindow*> windows() const;

 private:
  void present(const RemoteSnapshot& snapshot);
  ShellWindow* make(const Uuid& id);

  RemoteBridge& bridge_;
  ChatWindow& chat_;
  std::map<Uuid, ShellWindow*> windows_;
  std::vector<Uuid> order_;
};

}  // namespace hx
