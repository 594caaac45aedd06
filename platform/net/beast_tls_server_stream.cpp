// The TLS server stream's attempts on its SSL object (tls_server_stream.h):
// each calls OpenSSL once on the non-blocking socket and says whether it is
// done, failed, or waits for the socket to become readable or writable.

#include "platform/net/tls_server_stream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace hx::net::detail {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Want = TlsServerStream::Step::Want;

}  // namespace

TlsServerStream::TlsServerStream(asio::ip::tcp::socket socket, asio::ssl::context& context)
    : socket_(std::move(socket)), ssl_(SSL_new(context.native_handle())) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
  if (!ssl_ || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
    // Out of memory: the handshake fails at once and the connection ends.
    ERR_clear_error();
    broken_ = true;
    return;
  }
  SSL_set_accept_state(ssl_);
  // A write completes with what one record took, as write_some should, and
  // may be retried from the op that moved since.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Records are read as many at a time as have come, one system call for
  // them all instead of two for each (its header, then its body). The
  // buffer still goes back once it is empty.
  SSL_set_read_ahead(ssl_, 1);
}

TlsServerStream::TlsServerStream(TlsServerStream&& other) noexcept
    : socket_(std::move(other.socket_)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      outbox_(std::move(other.outbox_)),
      broken_(other.broken_) {
  if (outbox_) outbox_->owner = this;
}

TlsServerStream::~TlsServerStream() {
  // A flush still posted finds no stream and does nothing.
  if (outbox_) outbox_->owner = nullptr;
  // The socket closes after: SSL_free leaves the descriptor alone.
  if (ssl_) SSL_free(ssl_);
}

namespace {

// What a failed call came to. OpenSSL's error queue belongs to the thread:
// it is emptied here so that the next call's reading is its own.
TlsServerStream::Step failureOf(SSL* ssl, int result, bool& broken) {
  const int savedErrno = errno;
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return {Want::read, {}, 0};
    case SSL_ERROR_WANT_WRITE:
      return {Want::write, {}, 0};
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify: a clean end.
      return {Want::nothing, asio::error::eof, 0};
    case SSL_ERROR_SYSCALL:
      broken = true;
      ERR_clear_error();
      if (savedErrno == 0) return {Want::nothing, asio::ssl::error::stream_truncated, 0};
      return {Want::nothing, error_code(savedErrno, boost::system::system_category()), 0};
    default: {
      broken = true;
      const unsigned long code = ERR_peek_error();
      ERR_clear_error();
      if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        return {Want::nothing, asio::ssl::error::stream_truncated, 0};
      }
      if (code == 0) return {Want::nothing, asio::error::connection_aborted, 0};
      return {Want::nothing, error_code(static_cast<int>(code), asio::error::get_ssl_category()), 0};
    }
  }
}

TlsServerStream::Step brokenStep() { return {Want::nothing, asio::error::connection_aborted, 0}; }

// Before each call: whatever an earlier call on this thread left in the
// error queue would read as this call's failure. Emptying the queue walks
// all of its slots, looking at it does not: the queue is nearly always
// empty already (every failure above empties it), and this runs several
// times per message.
void dropStaleErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

}  // namespace

TlsServerStream::Step TlsServerStream::handshakeStep() {
  if (!ssl_ || broken_) return brokenStep();
  dropStaleErrors();
  errno = 0;
  const int result = SSL_do_handshake(ssl_);
  if (result != 1) return failureOf(ssl_, result, broken_);
  // What the handshake read or wrote is no use any more; a record already
  // begun stays (the call then keeps the buffer).
  SSL_free_buffers(ssl_);
  return {};
}

TlsServerStream::Step TlsServerStream::readStep(asio::mutable_buffer buffer) {
  if (buffer.size() == 0) return {};
  if (!ssl_ || broken_) return brokenStep();
  dropStaleErrors();
  errno = 0;
  std::size_t got = 0;
  const int result = SSL_read_ex(ssl_, buffer.data(), buffer.size(), &got);
  if (result != 1) return failureOf(ssl_, result, broken_);
  return {Want::nothing, {}, got};
}

TlsServerStream::Step TlsServerStream::writeStep(asio::const_buffer buffer) {
  if (buffer.size() == 0) return {};
  if (!ssl_ || broken_) return brokenStep();
  dropStaleErrors();
  errno = 0;
  std::size_t put = 0;
  const int result = SSL_write_ex(ssl_, buffer.data(), buffer.size(), &put);
  if (result != 1) return failureOf(ssl_, result, broken_);
  return {Want::nothing, {}, put};
}

TlsServerStream::Step TlsServerStream::queueStep(const asio::const_buffer* pieces, std::size_t count,
                                                 bool large) {
  if (count == 0) return {};
  if (!ssl_ || broken_) return brokenStep();
  // Bytes go out in the order written: a large write follows the outbox.
  if (large) {
    if (waitingBytes() > 0) {
      const Step flushed = flushStep();
      if (flushed.want != Want::nothing || flushed.error) return flushed;
    }
    return writeStep(pieces[0]);
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += pieces[i].size();
  // Bounded: one flush attempt either makes room, waits, or fails.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (waitingBytes() + total <= kOutboxBytes) {
      if (!outbox_) {
        outbox_ = std::make_shared<Outbox>();
        outbox_->owner = this;
      }
      auto& bytes = outbox_->bytes;
      if (bytes.capacity() == 0) bytes.reserve(kRecordBytes);
      for (std::size_t i = 0; i < count; ++i) {
        const auto* data = static_cast<const unsigned char*>(pieces[i].data());
        bytes.insert(bytes.end(), data, data + pieces[i].size());
      }
      ++outbox_->joined;
      scheduleFlush();
      return {Want::nothing, {}, total};
    }
    const Step flushed = flushStep();
    if (flushed.want != Want::nothing || flushed.error) return flushed;
  }
  return brokenStep();  // not reached: an empty outbox takes any small write
}

TlsServerStream::Step TlsServerStream::flushStep() {
  if (!outbox_) return {};
  // Once its owner closed the socket the descriptor may be another
  // connection's already: nothing more is written to it.
  if (!ssl_ || broken_ || !socket_.is_open()) return brokenStep();
  Outbox& box = *outbox_;
  // Each call sends one record at most; the outbox holds a few.
  for (int records = 0; box.sent < box.bytes.size() && records < 64; ++records) {
    const Step step = writeStep(asio::const_buffer(box.bytes.data() + box.sent, box.bytes.size() - box.sent));
    if (step.want != Want::nothing || step.error) return step;
    box.sent += step.bytes;
  }
  if (box.sent < box.bytes.size()) return {Want::write, {}, 0};
  box.bytes.clear();
  box.sent = 0;
  if (!box.scheduled) releaseOutbox();
  return {};
}

void TlsServerStream::releaseOutbox() {
  outbox_->owner = nullptr;
  outbox_.reset();
}

void TlsServerStream::scheduleFlush() {
  if (outbox_->scheduled) return;
  outbox_->scheduled = true;
  // The first turn always passes: what is already queued on the loop (the
  // rest of a burst just read) runs before the flush.
  outbox_->seen = outbox_->joined - 1;
  asio::post(socket_.get_executor(), [weak = std::weak_ptr<Outbox>(outbox_)] { flushLater(weak); });
}

void TlsServerStream::flushLater(const std::weak_ptr<Outbox>& weak) {
  const auto box = weak.lock();
  if (!box || !box->owner) return;
  TlsServerStream& stream = *box->owner;
  if (!stream.socket_.is_open()) {
    box->scheduled = false;
    return;
  }
  // Another turn while writes keep coming, until a record's worth waits.
  if (box->seen != box->joined && stream.waitingBytes() < kRecordBytes) {
    box->seen = box->joined;
    asio::post(stream.socket_.get_executor(), [weak] { flushLater(weak); });
    return;
  }
  const Step step = stream.flushStep();
  if (step.want != Want::nothing && !step.error) {
    stream.socket_.async_wait(step.want == Want::read ? asio::ip::tcp::socket::wait_read
                                                      : asio::ip::tcp::socket::wait_write,
                              [weak](error_code ec) {
                                const auto waited = weak.lock();
                                if (!waited || !waited->owner) return;
                                if (ec) {
                                  // The socket closed: nothing more goes out.
                                  waited->scheduled = false;
                                  return;
                                }
                                waited->seen = waited->joined;
                                flushLater(weak);
                              });
    return;
  }
  // Done, or failed: a failure marks the stream broken and the next read or
  // write reports it.
  box->scheduled = false;
  if (stream.outbox_ == box && stream.waitingBytes() == 0) stream.releaseOutbox();
}

TlsServerStream::Step TlsServerStream::shutdownStep() {
  // After a fatal error OpenSSL sends nothing more, and before the end of
  // the handshake there is no session to close.
  if (!ssl_ || broken_ || !SSL_is_init_finished(ssl_)) return {};
  // What was written goes before the close_notify.
  if (waitingBytes() > 0) {
    const Step flushed = flushStep();
    if (flushed.want != Want::nothing || flushed.error) return flushed;
  }
  dropStaleErrors();
  errno = 0;
  const int result = SSL_shutdown(ssl_);
  if (result >= 0) return {};  // 0: ours is out; the peer's is not waited for
  Step step = failureOf(ssl_, result, broken_);
  if (step.want == Want::read) return {};
  return step;
}

void beast_close_socket(TlsServerStream& stream) {
  error_code ignored;
  stream.socket().close(ignored);
}

void teardown(boost::beast::role_type, TlsServerStream& stream, error_code& ec) {
  // One try at close_notify: a blocking wait has no place on the loop.
  stream.shutdownStep();
  error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.socket().close(ec);
}

}  // namespace hx::net::detail
