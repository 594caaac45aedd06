#include "common/terminal/remote_terminal.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/terminal/terminal_frame_link.h"
#include "core/base/posix_file.h"
#include "core/codec/shell_quote.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/terminal_frame.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"
#include "platform/terminalwindow/terminal_window.h"

namespace hx {

namespace fs = std::filesystem;
using terminal::FrameType;

namespace {

const Logger terminalLog("terminal");

Bytes emptyFrame(FrameType type) { return terminal::makeFrame(type); }

}  // namespace

fs::path RemoteTerminal::helperURL() { return installedProgramPath("HalvixTerminal"); }

RemoteTerminal::RemoteTerminal(EventLoop& loop, Options options)
    : loop_(loop),
      helper_(options.helper.empty() ? helperURL() : std::move(options.helper)),
      temporaryFolder_(options.temporaryFolder.empty() ? Folders::forCurrentUser().runtime
                                                       : std::move(options.temporaryFolder)),
      launcher_(options.launcher) {}

RemoteTerminal::~RemoteTerminal() {
  // The owner is going: no one is left to tell.
  send_ = nullptr;
  close();
}

bool RemoteTerminal::isAvailable(const std::filesystem::path& helper) {
  std::error_code ec;
  return !helper.empty() && fs::is_regular_file(helper, ec) && ::access(helper.c_str(), X_OK) == 0;
}

void RemoteTerminal::handle(const Uuid& id, ByteView frame, bool allowed, Send send) {
  if (!terminal::isValidFrame(frame, terminal::viewerFrameTypes)) return;
  const auto type = static_cast<FrameType>(frame[0]);
  if (type == FrameType::open) {
    // A refusal changes nothing, not even an open terminal of the same id.
    if (id_ || !allowed || !isAvailable() || frame.size() != terminal::frameHeaderSize) {
      if (send) send(id, terminal::makeFrame(FrameType::exit, kRefusal));
      return;
    }
    startShellHost(id, std::move(send));
    return;
  }
  if (id_ != id) return;
  if (!allowed || type == FrameType::close) {
    close();
    return;
  }
  write(frame);
}

void RemoteTerminal::startShellHost(const Uuid& id, Send send) {
  role_ = Role::shellHost;
  id_ = id;
  send_ = std::move(send);

  ChildProcessOptions options;
  options.program = helper_.string();
  options.arguments = {"--host"};
  options.environment = {{"PATH", kHelperPath}, {"LANG", kHelperLanguage}};
  options.input = ChildProcessOptions::Stream::pipe;
  options.output = ChildProcessOptions::Stream::pipe;
  options.error = ChildProcessOptions::Stream::null;
  try {
    process_ = ChildProcess::start(loop_, std::move(options));
  } catch (const ChildProcessError& error) {
    // The device learns of it from the X frame close() sends.
    terminalLog.warning(std::string("terminal helper did not start: ") + error.what());
    close();
    return;
  }
  // The child's ends of the pipes are closed by the child-process layer.
  UniqueFd toHelper = process_.takeInput();
  UniqueFd fromHelper = process_.takeOutput();
  link_ = std::make_unique<TerminalFrameLink>(loop_, std::move(fromHelper), std::move(toHelper),
                                              linkCallbacks(id));
}

TerminalFrameLink::Callbacks RemoteTerminal::linkCallbacks(const Uuid& id) {
  return {
      .onFrame =
          [this, id](Bytes frame) {
            // The frame's type is not looked at: the peer judges it.
            if (id_ == id && send_) send_(id, frame);
          },
      .onEnd = [this, id] { closeIfCurrent(id); },
      .onWriteFailed = [this, id] { closeIfCurrent(id); },
  };
}

void RemoteTerminal::write(ByteView frame) {
  if (link_) link_->write(Bytes(frame.begin(), frame.end()));
}

void RemoteTerminal::closeIfCurrent(const Uuid& id) {
  if (id_ == id) close();
}

void RemoteTerminal::openInTerminal(Send send, std::function<void(const std::string&)> failed) {
  if (id_) throw ConnectionFault::unavailable("Close the terminal first.");
  if (!isAvailable() || launcher_ == nullptr || !launcher_->available())
    throw ConnectionFault::unavailable("Terminal unavailable.");
  role_ = Role::viewer;
  id_ = Uuid::random();
  send_ = std::move(send);
  try {
    prepareViewer(std::move(failed));
  } catch (...) {
    close();
    throw;
  }
}

void RemoteTerminal::prepareViewer(std::function<void(const std::string&)> failed) {
  const Uuid id = *id_;
  const std::string name = kFolderPrefix + Uuid::random().toString();
  const Folder parent = Folder::open(temporaryFolder_);
  parent.makeFolder(name, 0700);
  directory_ = temporaryFolder_ / name;
  const Folder folder = parent.openFolder(name);
  // Exactly 0700, whatever the umask took away.
  if (::fchmod(folder.fd(), 0700) != 0)
    throw FileError("cannot set the mode of", *directory_, errno);

  listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener_) throw ConnectionFault::unavailable("Couldn't open terminal.");
  const std::string socketPath = (*directory_ / kSocketName).string();
  if (socketPath.size() > kMaxSocketPath) throw ConnectionFault::invalidMessage();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_.get(), 1) != 0) {
    throw ConnectionFault::unavailable("Couldn't start terminal.");
  }

  const std::string command = "#!/bin/sh\nexec " + shellQuoted(helper_.string()) + " --connect " +
                              shellQuoted(socketPath) + "\n";
  {
    const UniqueFd file = folder.createFile(kCommandFileName, 0700);
    if (const std::error_code ec = writeAll(file.get(), bytesOf(command)))
      throw FileError("cannot write", *directory_ / kCommandFileName, ec.value());
    if (::fchmod(file.get(), 0700) != 0)
      throw FileError("cannot set the mode of", *directory_ / kCommandFileName, errno);
  }

  listenerWatch_ = loop_.watch(listener_.get(), FdEvents::readable,
                               [this, id](FdEvents) { acceptConnection(id); });
  launcher_->open(
      *directory_ / kCommandFileName,
      lifetime_.guard([this, id, failed = std::move(failed)](const std::string& reason) {
        terminalLog.warning("terminal window did not open: " + reason);
        if (id_ != id) return;
        close();
        if (failed) failed(reason);
      }));
}

void RemoteTerminal::acceptConnection(const Uuid& id) {
  UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!connection && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  // One connection is taken, whatever becomes of it.
  listenerWatch_.cancel();
  if (!connection) return;

  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      peer.uid != ::getuid()) {
    terminalLog.warning("terminal window connection refused: peer uid " + std::to_string(peer.uid));
    return;
  }
  if (id_ != id) return;
  closeListener();
  link_ = std::make_unique<TerminalFrameLink>(loop_, std::move(connection), linkCallbacks(id));
  if (send_) send_(id, emptyFrame(FrameType::open));
}

void RemoteTerminal::deliver(const Uuid& id, ByteView frame) {
  if (id_ == id && terminal::isValidFrame(frame, terminal::shellFrameTypes)) write(frame);
}

void RemoteTerminal::closeListener() {
  listenerWatch_.cancel();
  if (listener_) {
    ::shutdown(listener_.get(), SHUT_RDWR);
    listener_.reset();
  }
}

void RemoteTerminal::close() {
  if (!id_) return;
  const Uuid id = *id_;
  id_.reset();
  // Cleared before the peer hears of it: a send that comes back here finds
  // the terminal closed.
  Send send = std::exchange(send_, nullptr);
  const Role role = std::exchange(role_, Role::none);
  if (send) send(id, emptyFrame(role == Role::shellHost ? FrameType::exit : FrameType::close));

  closeListener();
  link_.reset();
  // SIGTERM: the helper hangs up its shell; the loop reaps it, and kills it
  // if it does not end in time.
  process_.stop();
  process_ = ChildProcess();
  if (directory_) {
    std::error_code ignored;
    fs::remove_all(*directory_, ignored);
    directory_.reset();
  }
}

}  // namespace hx
