#pragma once

// The host's side of a remote terminal, at most one at a time, in one of two
// roles:
//  - shell host: a device in the desktop session opens a terminal; the
//    helper HalvixTerminal runs the user's login shell in host mode and its
//    frames are relayed between its pipes and the device;
//  - viewer: a terminal window on this desktop runs the helper in connect
//    mode, which reaches back over a Unix-domain socket; its frames are
//    relayed between that socket and a remote host.
// Frames pass unchanged, header included. Everything runs on the model loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/terminal/terminal_frame_link.h"
#include "core/base/bytes.h"
#include "core/codec/uuid.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

class TerminalWindowLauncher;

class RemoteTerminal {
 public:
  // Delivers one frame for the terminal `id` to the remote peer.
  using Send = std::function<void(const Uuid& id, const Bytes& frame)>;

  // The shell host's helper environment: exactly these two variables (the
  // helper adds TERM, HOME and SHELL for the shell).
  static constexpr const char* kHelperPath =
      "/usr/bin:/bin:/usr/sbin:/sbin:/opt/homebrew/bin:/usr/local/bin";
  static constexpr const char* kHelperLanguage = "en_US.UTF-8";
  // The X payload that refuses an open.
  static constexpr const char* kRefusal = "\r\nTerminal unavailable.\r\n";
  static constexpr const char* kSocketName = "channel.sock";
  static constexpr const char* kCommandFileName = "Remote Terminal.sh";
  static constexpr const char* kFolderPrefix = "hx-terminal-";
  // Longest socket path, in bytes, that the helper connects to.
  static constexpr std::size_t kMaxSocketPath = 103;

  struct Options {
    // The helper; the installed one beside the host when empty.
    std::filesystem::path helper;
    // Where the viewer role makes its private folder: the host's runtime
    // folder (already private to the user).
    std::filesystem::path temporaryFolder;
    // Opens the viewer's window; without one the viewer role is unavailable.
    TerminalWindowLauncher* launcher = nullptr;
  };

  // The helper installed with the host: <host's folder>/../libexec/halvix/HalvixTerminal.
  // Whether it exists is not checked.
  static std::filesystem::path helperURL();

  RemoteTerminal(EventLoop& loop, Options options);
  ~RemoteTerminal();
  RemoteTerminal(const RemoteTerminal&) = delete;
  RemoteTerminal& operator=(const RemoteTerminal&) = delete;

  // Whether the helper exists and is executable.
  bool isAvailable() const { return isAvailable(helper_); }
  static bool isAvailable(const std::filesystem::path& helper);
  // The terminal id while one is open.
  const std::optional<Uuid>& id() const { return id_; }

  // Shell host: one frame from a device. `allowed` says whether a desktop
  // session is current and nothing (the privacy curtain, a relock) forbids
  // the terminal.
  void handle(const Uuid& id, ByteView frame, bool allowed, Send send);

  // Viewer: opens a terminal window whose helper connects back; throws a
  // ConnectionFault (or the file system's error) when it cannot, after
  // removing whatever it had made. A window that fails to open later ends
  // the terminal and calls `failed` with the reason, on the loop.
  void openInTerminal(Send send, std::function<void(const std::string& reason)> failed = {});
  // Viewer: one frame from the remote host for the window.
  void deliver(const Uuid& id, ByteView frame);

  // Ends the open terminal, if any; the peer gets an empty X frame (shell
  // host) or C frame (viewer). Idempotent.
  void close();

  // The helper's process ID while the shell host runs it (for tests and logs).
  pid_t helperProcessId() const { return process_.pid(); }
  // The viewer's private folder while it exists.
  const std::optional<std::filesystem::path>& folder() const { return directory_; }

 private:
  enum class Role { none, shellHost, viewer };

  void startShellHost(const Uuid& id, Send send);
  void prepareViewer(std::function<void(const std::string&)> failed);
  void write(ByteView frame);
  TerminalFrameLink::Callbacks linkCallbacks(const Uuid& id);
  void acceptConnection(const Uuid& id);
  void closeListener();
  void closeIfCurrent(const Uuid& id);

  EventLoop& loop_;
  std::filesystem::path helper_;
  std::filesystem::path temporaryFolder_;
  TerminalWindowLauncher* launcher_;

  Role role_ = Role::none;
  std::optional<Uuid> id_;
  Send send_;
  ChildProcess process_;
  std::unique_ptr<TerminalFrameLink> link_;
  UniqueFd listener_;
  FdWatch listenerWatch_;
  std::optional<std::filesystem::path> directory_;
  Lifetime lifetime_;
};

}  // namespace hx
