#pragma once

// For platform/net's server files and their tests only: the server side of a
// TLS connection straight on its TCP socket. OpenSSL reads and writes the
// non-blocking socket itself and the socket's readiness (async_wait) says
// when to try again: there is no pair of memory BIOs and no copy buffers in
// between, and with SSL_MODE_RELEASE_BUFFERS an idle connection holds no
// record buffer at all. A relay holds thousands of idle connections: this
// stream adds next to nothing to OpenSSL's own session state (some 18 KiB
// after a TLS 1.3 handshake, 13 KiB after TLS 1.2), where Asio's
// ssl::stream keeps four 17 KiB buffers besides.
//
// It is an AsyncReadStream and AsyncWriteStream as Beast's HTTP and
// WebSocket layers take them, with the WebSocket teardown below. One read
// and one write may be in flight at a time, as with any Asio stream, and
// everything runs on the socket's executor.

#include <utility>  // before Asio: Boost 1.74's awaitable.hpp needs std::exchange

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/beast/core/role.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

typedef struct ssl_st SSL;

namespace hx::net::detail {

class TlsServerStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // The connection takes `context`'s certificate and settings now; a later
  // change of the server's context leaves it as it is.
  TlsServerStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& context);
  TlsServerStream(TlsServerStream&& other) noexcept;
  TlsServerStream& operator=(TlsServerStream&&) = delete;
  ~TlsServerStream();

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  SSL* native_handle() { return ssl_; }

  // The server's handshake; the type is there for the signature Asio's own
  // stream has and is always `server`.
  template <class Handler>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type, Handler&& handler) {
    return run<void(boost::system::error_code)>(Handshake{}, std::forward<Handler>(handler));
  }

  // Completes with what the first non-empty buffer took: at most one
  // record's worth. A close_notify from the peer reads as eof, a connection
  // cut without one as ssl::error::stream_truncated.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return run<void(boost::system::error_code, std::size_t)>(Read{firstOf(buffers)},
                                                             std::forward<Handler>(handler));
  }

  // Small writes are joined: their bytes wait in an outbox (at most
  // kOutboxBytes) and the write completes at once; the outbox goes out once
  // the loop has run what it already had queued and no write came meanwhile,
  // in as few records and system calls as it takes. A burst of messages for
  // one connection so costs one write() instead of one each. A write that
  // finds the outbox full waits until the socket took enough of it; one of a
  // record or more goes straight out after the outbox. The outbox exists only
  // while bytes wait: an idle connection keeps nothing.
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    Write write;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    std::size_t total = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != end && total < kRecordBytes && write.count < write.pieces.size(); ++it) {
      boost::asio::const_buffer piece(*it);
      if (piece.size() == 0) continue;
      if (write.count == 0 && piece.size() >= kRecordBytes) {
        write.large = true;
        write.pieces[write.count++] = piece;
        break;
      }
      if (total + piece.size() > kRecordBytes) piece = boost::asio::buffer(piece, kRecordBytes - total);
      write.pieces[write.count++] = piece;
      total += piece.size();
    }
    return run<void(boost::system::error_code, std::size_t)>(std::move(write),
                                                             std::forward<Handler>(handler));
  }

  // Completes once the outbox is out (or at once when there is none): for a
  // caller that ends the connection below TLS after its last write.
  template <class Handler>
  auto async_flush(Handler&& handler) {
    return run<void(boost::system::error_code)>(Flush{}, std::forward<Handler>(handler));
  }

  // What waits in the outbox; its buffer is gone when nothing does.
  std::size_t waitingBytes() const { return outbox_ ? outbox_->bytes.size() - outbox_->sent : 0; }
  bool holdsOutbox() const { return outbox_ != nullptr; }

  // Sends close_notify without waiting for the peer's.
  template <class Handler>
  auto async_shutdown(Handler&& handler) {
    return run<void(boost::system::error_code)>(Shutdown{}, std::forward<Handler>(handler));
  }

  // What one attempt on the SSL object came to.
  struct Step {
    enum class Want { nothing, read, write };
    Want want = Want::nothing;
    boost::system::error_code error;
    std::size_t bytes = 0;
  };

  // The attempts themselves (tls_server_stream.cpp).
  Step handshakeStep();
  Step readStep(boost::asio::mutable_buffer buffer);
  Step writeStep(boost::asio::const_buffer buffer);
  Step shutdownStep();
  // Joins `pieces` to the outbox, or writes a large one straight after it.
  Step queueStep(const boost::asio::const_buffer* pieces, std::size_t count, bool large);
  // Writes the outbox until it is empty or the socket is full.
  Step flushStep();

  static constexpr std::size_t kRecordBytes = 16384;
  static constexpr std::size_t kOutboxBytes = 4 * kRecordBytes;

 private:
  struct Handshake {
    Step operator()(TlsServerStream& stream) const { return stream.handshakeStep(); }
  };
  struct Read {
    boost::asio::mutable_buffer data;
    Step operator()(TlsServerStream& stream) const { return stream.readStep(data); }
  };
  struct Write {
    std::array<boost::asio::const_buffer, 4> pieces{};
    std::size_t count = 0;
    bool large = false;
    Step operator()(TlsServerStream& stream) const {
      return stream.queueStep(pieces.data(), count, large);
    }
  };
  struct Flush {
    Step operator()(TlsServerStream& stream) const { return stream.flushStep(); }
  };
  struct Shutdown {
    Step operator()(TlsServerStream& stream) const { return stream.shutdownStep(); }
  };

  template <class Buffers>
  static boost::asio::mutable_buffer firstOf(const Buffers& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      const boost::asio::mutable_buffer piece(*it);
      if (piece.size() > 0) return piece;
    }
    return {};
  }

  // Tries the attempt, waits for the socket's readiness it asks for, and
  // tries again, until it is done or fails. A result at the first try is
  // posted, never handed over from inside the initiating call.
  template <class Attempt, bool kSized>
  struct Op {
    TlsServerStream& stream;
    Attempt attempt;
    enum class State { starting, waiting, finishing } state = State::starting;
    Step result{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code waited = {}) {
      if (state == State::finishing) return finish(self);
      if (state == State::waiting && waited) {
        result = {Step::Want::nothing, waited, 0};
        return finish(self);
      }
      const bool first = state == State::starting;
      result = attempt(stream);
      if (result.want != Step::Want::nothing) {
        state = State::waiting;
        stream.socket_.async_wait(result.want == Step::Want::read
                                      ? boost::asio::ip::tcp::socket::wait_read
                                      : boost::asio::ip::tcp::socket::wait_write,
                                  std::move(self));
        return;
      }
      if (first) {
        state = State::finishing;
        boost::asio::post(stream.socket_.get_executor(), std::move(self));
        return;
      }
      finish(self);
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (kSized) {
        self.complete(result.error, result.bytes);
      } else {
        self.complete(result.error);
      }
    }
  };

  template <class Signature, class Attempt, class Handler>
  auto run(Attempt attempt, Handler&& handler) {
    constexpr bool kSized =
        !std::is_same_v<Signature, void(boost::system::error_code)>;
    return boost::asio::async_compose<Handler, Signature>(
        Op<Attempt, kSized>{*this, std::move(attempt)}, handler, socket_);
  }

  // The bytes written but not yet out. The flush posted for them finds the
  // stream through `owner`, which a move updates and the destructor clears.
  struct Outbox {
    TlsServerStream* owner = nullptr;
    std::vector<unsigned char> bytes;
    std::size_t sent = 0;
    // Writes joined so far, and as many as the posted flush has seen: it
    // waits another turn while they differ.
    std::uint64_t joined = 0;
    std::uint64_t seen = 0;
    bool scheduled = false;
  };
  void scheduleFlush();
  static void flushLater(const std::weak_ptr<Outbox>& weak);
  void releaseOutbox();

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  std::shared_ptr<Outbox> outbox_;
  // A fatal error or the handshake never done: no close_notify may follow.
  bool broken_ = false;
};

// Beast's timeouts close the lowest layer, which this stream is.
void beast_close_socket(TlsServerStream& stream);

// The end of a WebSocket on this stream: close_notify, the TCP stream shut
// for sending, what the peer still sends read and dropped until it closes
// (the WebSocket's close time-out bounds the wait), and the socket closed.
void teardown(boost::beast::role_type role, TlsServerStream& stream,
              boost::system::error_code& ec);

// The steps of async_teardown below.
struct TlsTeardownOp {
  // What the peer may still send after the end before it is cut.
  static constexpr std::size_t kDrainBytes = 1 << 20;

  TlsServerStream& stream;
  enum class State { notify, draining } state = State::notify;
  std::size_t drained = 0;

  template <class Self>
  void operator()(Self& self, boost::system::error_code ec = {}) {
    auto& socket = stream.socket();
    if (state == State::notify) {
      state = State::draining;
      // The first step waits on the close_notify's own op, so the handler
      // never runs inside async_teardown.
      return stream.async_shutdown(std::move(self));
    }
    boost::system::error_code ignored;
    // A failed close_notify changes nothing: the TCP connection ends either way.
    if (!ec) {
      if (drained == 0) socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      std::array<unsigned char, 4096> drop;
      while (drained <= kDrainBytes) {
        boost::system::error_code read;
        drained += socket.read_some(boost::asio::buffer(drop), read) + 1;
        if (read == boost::asio::error::would_block) {
          return socket.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
        }
        if (read) break;
      }
    }
    socket.close(ignored);
    self.complete(ec == boost::asio::error::eof ? boost::system::error_code() : ec);
  }
};

template <class Handler>
void async_teardown(boost::beast::role_type, TlsServerStream& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(TlsTeardownOp{stream}, handler,
                                                                       stream.socket());
}

}  // namespace hx::net::detail
