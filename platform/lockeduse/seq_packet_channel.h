#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/base/bytes.h"
#include "platform/lockeduse/peer_requirement.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/unique_fd.h"

namespace hx::lockeduse {

// One connection on a SOCK_SEQPACKET Unix socket, on the loop: each send is
// one record and each record arrives whole. Lives and dies on the loop's
// thread.
class SeqPacketChannel {
 public:
  // Connects to the socket at `path`; throws std::system_error.
  static std::unique_ptr<SeqPacketChannel> connect(EventLoop& loop, const std::filesystem::path& path);
  // Takes a connected socket (from a listener), made at `connectedAt`.
  SeqPacketChannel(EventLoop& loop, UniqueFd socket, std::chrono::nanoseconds connectedAt);
  ~SeqPacketChannel();
  SeqPacketChannel(const SeqPacketChannel&) = delete;
  SeqPacketChannel& operator=(const SeqPacketChannel&) = delete;

  // Checks the process at the other end; throws PeerRefused.
  PeerCredentials checkPeer(const PeerRequirement& requirement) const;

  // Starts delivering records to `onRecord`, and the end of the connection
  // (the peer closed it, or it broke) once to `onHangUp`. Records larger
  // than `maxRecord` end the connection.
  void start(std::function<void(ByteView)> onRecord, std::function<void()> onHangUp, std::size_t maxRecord);
  // Sends one record; false when the connection is gone or the record could
  // not go out whole at once (the connection is then ended, and onHangUp
  // follows from the loop).
  bool send(ByteView record);
  // Ends the connection without calling onHangUp.
  void close();
  bool open() const { return static_cast<bool>(socket_); }

 private:
  void readable();
  void hangUp();

  EventLoop& loop_;
  UniqueFd socket_;
  std::chrono::nanoseconds connectedAt_;
  std::function<void(ByteView)> onRecord_;
  std::function<void()> onHangUp_;
  std::size_t maxRecord_ = 0;
  Bytes buffer_;
  FdWatch watch_;
  Lifetime lifetime_;
};

// A listening SOCK_SEQPACKET socket at a path, on the loop. Every connection
// is checked against the requirement first; a refused peer is logged and
// closed before it is heard.
class SeqPacketListener {
 public:
  using OnConnection = std::function<void(std::unique_ptr<SeqPacketChannel>, PeerCredentials)>;
  // Checks a new connection's peer; throws PeerRefused.
  using Check = std::function<PeerCredentials(SeqPacketChannel&)>;

  // Binds `path` (replacing a socket left there), opens it to every local
  // user (mode 0666: each peer is checked instead) and listens. Throws
  // std::system_error.
  SeqPacketListener(EventLoop& loop, std::filesystem::path path, PeerRequirement requirement,
                    OnConnection onConnection);
  // The same with a check of its own, for peers that one requirement does
  // not describe, or whose requirement is built anew for each.
  SeqPacketListener(EventLoop& loop, std::filesystem::path path, Check check, OnConnection onConnection);
  ~SeqPacketListener();
  SeqPacketListener(const SeqPacketListener&) = delete;
  SeqPacketListener& operator=(const SeqPacketListener&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  void accept();

  EventLoop& loop_;
  std::filesystem::path path_;
  Check check_;
  OnConnection onConnection_;
  UniqueFd socket_;
  FdWatch watch_;
};

}  // namespace hx::lockeduse
