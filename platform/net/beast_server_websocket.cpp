// The server's WebSocket connections over Boost.Beast, on the loop's own
// io_context: everything here runs on the loop's thread.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <list>
#include <optional>
#include <string>

#include "platform/net/server_detail.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/log.h"

namespace hx::net::server_detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// How long a closing handshake, and the queue written before it, may take;
// after that the TCP connection is simply cut.
constexpr std::chrono::seconds kCloseGrace{2};
// Bytes taken from the socket per read while a message comes in.
constexpr std::size_t kReadPiece = 65536;

constexpr std::uint16_t kGoingAway = 1001;
constexpr std::uint16_t kPolicy = 1008;
constexpr std::uint16_t kTooBig = 1009;
constexpr std::uint16_t kNoStatus = 1005;
constexpr std::uint16_t kCut = 1006;
constexpr std::uint16_t kInternalError = 1011;

const Logger logger("net.server");

template <class Stream>
class WebSocketSession final : public ServerWebSocket,
                               public ServerConnection,
                               public std::enable_shared_from_this<WebSocketSession<Stream>> {
 public:
  WebSocketSession(EventLoop& loop, const HttpServerOptions& options, Upgrade<Stream>&& upgrade)
      : loop_(loop),
        maxMessageBytes_(options.maxMessageBytes),
        maxQueuedBytes_(options.maxQueuedBytes),
        idleTimeout_(options.idleTimeout),
        ws_(std::move(upgrade.stream)),
        request_(std::move(upgrade.request)),
        view_(std::move(upgrade.view)),
        ticket_(std::move(upgrade.ticket)),
        route_(std::move(upgrade.route)),
        closeTimer_(ws_.get_executor()) {}

  void start(MonotonicTime deadline) {
    ticket_->attach(this->weak_from_this());
    handshakeTimer_ = loop_.runAt(deadline, guard(this->weak_from_this(), [this] {
                                    if (phase_ == Phase::opening) end(kCut, "handshake timed out");
                                  }));
    // Limits are counted in read() below, as the client does: Beast's own
    // refusal of a long message ends in a TLS shutdown that waits on the
    // peer for good.
    ws_.read_message_max(0);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    // Beast would name itself and its version where none is given: a hint
    // for whoever looks for servers with a known flaw.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "Halvix"); }));
    auto self = this->shared_from_this();
    ws_.async_accept(request_, [self](error_code ec) {
      if (ec) return self->end(kCut, "WebSocket upgrade: " + ec.message());
      self->opened();
    });
  }

  bool send(std::string message) override {
    loop_.checkCurrent();
    if (phase_ != Phase::open || closing_) return false;
    if (message.size() > maxQueuedBytes_ - std::min(queuedBytes_, maxQueuedBytes_)) {
      // Its peer stopped reading: nothing written after this would reach it.
      end(kPolicy, "the outgoing queue passed " + std::to_string(maxQueuedBytes_) + " bytes");
      return false;
    }
    queuedBytes_ += message.size();
    queue_.push_back(std::move(message));
    if (!writing_) writeNext();
    return true;
  }

  std::size_t queuedBytes() const override { return queuedBytes_; }

  void pauseReading() override { paused_ = true; }

  void resumeReading() override {
    if (!paused_) return;
    paused_ = false;
    if (phase_ != Phase::open || closing_) return;
    if (held_) {
      // Delivered from the loop, not from inside the caller's own call.
      auto self = this->shared_from_this();
      asio::post(ws_.get_executor(), [self] {
        if (self->phase_ != Phase::open || self->paused_ || !self->held_) return;
        auto held = std::exchange(self->held_, std::nullopt);
        self->deliver(std::move(held->message), held->text);
        self->readOn();
      });
      return;
    }
    readOn();
  }

  void close(std::uint16_t code, std::string reason) override {
    loop_.checkCurrent();
    closeAfterQueue(code, std::move(reason), /*dropQueue=*/false);
  }

  const PeerAddress& peer() const override { return view_.peer; }
  const std::string& client() const override { return view_.client; }

  void stop() override {
    if (phase_ == Phase::opening) return end(kGoingAway, "the server stopped");
    closeAfterQueue(kGoingAway, {}, /*dropQueue=*/true);
  }

  void abandon() override {
    abandoned_ = true;
    onMessage = nullptr;
    onClose = nullptr;
    onDrained = nullptr;
    phase_ = Phase::ended;
    cut();
  }

 private:
  enum class Phase { opening, open, ended };

  struct Message {
    std::string message;
    bool text = false;
  };

  void opened() {
    if (phase_ != Phase::opening) return;
    phase_ = Phase::open;
    handshakeTimer_.cancel();
    // From here on Beast times the closing handshake; an idle peer is this
    // session's own check below. Beast's would set its timer again for every
    // read: a cancel, an aborted wait run and a new one per message.
    ws_.set_option(websocket::stream_base::timeout{kCloseGrace, websocket::stream_base::none(), false});
    if (idleTimeout_ > Seconds::zero()) {
      // Pongs, pings and a close from the peer count as word from it. The
      // stream belongs to this session: `this` outlives it.
      ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard_ = true; });
      checkIdleLater();
    }
    ws_.text(true);
    auto shared = ticket_->shared().lock();
    if (!shared || !shared->server || !route_.opened) return end(kGoingAway, "the server stopped");
    const auto opened = route_.opened;
    try {
      opened(this->shared_from_this(), view_);
    } catch (const std::exception& e) {
      logger.error("a WebSocket's opening handler failed: " + std::string(e.what()));
      return closeAfterQueue(kInternalError, {}, /*dropQueue=*/true, "the handler failed");
    }
    // An idle connection keeps only what it needs from here on: a relay holds
    // thousands of them.
    request_ = {};
    view_.headers = {};
    view_.body = {};
    view_.method = {};
    view_.target = {};
    view_.path = {};
    view_.query = {};
    route_ = {};
    readOn();
  }

  // A peer silent for the idle time gets a ping, and one silent for twice
  // that is cut. Checked every half idle time from a flag each read sets,
  // so a message costs no timer; a connection whose reading is paused has
  // not gone silent, it is not listened to.
  void checkIdleLater() {
    idleTimer_ = loop_.runAfter(idleTimeout_ / 2, guard(this->weak_from_this(), [this] { checkIdle(); }));
  }

  void checkIdle() {
    if (phase_ != Phase::open || closing_) return;
    if (heard_ || paused_) {
      heard_ = false;
      silentChecks_ = 0;
      return checkIdleLater();
    }
    ++silentChecks_;
    if (silentChecks_ >= 4) {
      end(kCut, "the peer went silent");
      return cut();
    }
    if (silentChecks_ == 2 && !pinging_) {
      pinging_ = true;
      auto self = this->shared_from_this();
      // Beast sends it between whole frames of a write in flight.
      ws_.async_ping({}, [self](error_code) { self->pinging_ = false; });
    }
    checkIdleLater();
  }

  void readOn() {
    if (phase_ != Phase::open || closing_ || paused_ || reading_) return;
    reading_ = true;
    auto self = this->shared_from_this();
    // A buffer over the message's own string, anew for each read as Beast
    // keeps a reference to it; the string grows as the frames come.
    incomingBuffer_.emplace(incoming_);
    ws_.async_read_some(*incomingBuffer_, kReadPiece, [self](error_code ec, std::size_t) {
      self->reading_ = false;
      if (ec) return self->readFailed(ec);
      self->heard_ = true;
      if (self->phase_ != Phase::open) return;
      if (self->incoming_.size() > self->maxMessageBytes_) {
        self->incoming_ = {};
        return self->closeAfterQueue(
            kTooBig, "message too big", /*dropQueue=*/true,
            "a message over " + std::to_string(self->maxMessageBytes_) + " bytes");
      }
      if (!self->ws_.is_message_done()) return self->readOn();
      // The message leaves with the string it was read into, without a copy,
      // and the connection keeps no read buffer at all: the next message
      // allocates its own, and thousands of idle connections hold nothing.
      Message message{std::exchange(self->incoming_, {}), self->ws_.got_text()};
      if (self->paused_) {
        self->held_ = std::move(message);
        return;
      }
      self->deliver(std::move(message.message), message.text);
      self->readOn();
    });
  }

  void deliver(std::string message, bool text) {
    if (!onMessage) return;
    const auto handler = onMessage;
    try {
      handler(std::move(message), text);
    } catch (const std::exception& e) {
      // A handler's fault costs its own connection, not the loop every other
      // connection runs on.
      logger.error("a WebSocket message's handler failed: " + std::string(e.what()));
      closeAfterQueue(kInternalError, {}, /*dropQueue=*/true, "the handler failed");
    }
  }

  void readFailed(const error_code& ec) {
    if (ec == websocket::error::closed) {
      const auto code = static_cast<std::uint16_t>(ws_.reason().code);
      end(closing_ ? closeCode_ : (code == 0 ? kNoStatus : code),
          closing_ ? closeWhy_ : "closed by the peer");
    } else if (phase_ != Phase::ended) {
      end(kCut, "receive: " + ec.message());
    }
    cut();
  }

  // The message in flight stays apart from the queue, so that its bytes
  // outlive an abandoned connection until Beast is done with them.
  void writeNext() {
    writing_ = true;
    inFlight_ = std::move(queue_.front());
    queue_.pop_front();
    auto self = this->shared_from_this();
    ws_.async_write(asio::buffer(inFlight_), [self](error_code ec, std::size_t) {
      self->writing_ = false;
      self->queuedBytes_ -= self->inFlight_.size();
      self->inFlight_.clear();
      if (ec) {
        if (self->phase_ != Phase::ended) self->end(kCut, "send: " + ec.message());
        return self->cut();
      }
      if (self->phase_ != Phase::open) return;
      if (!self->queue_.empty()) return self->writeNext();
      if (self->closing_) return self->sendClose();
      if (self->onDrained) {
        const auto drained = self->onDrained;
        drained();
      }
    });
  }

  // The close frame goes out once the write in flight (and, unless dropped,
  // the queue) is done; a peer that takes none of it is cut after the grace.
  void closeAfterQueue(std::uint16_t code, std::string reason, bool dropQueue,
                       std::string why = {}) {
    if (phase_ != Phase::open || closing_) return;
    closing_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    closeWhy_ = why.empty() ? "closed with code " + std::to_string(code) : std::move(why);
    if (dropQueue) {
      for (const auto& message : queue_) queuedBytes_ -= message.size();
      queue_.clear();
    }
    auto self = this->shared_from_this();
    closeTimer_.expires_after(kCloseGrace);
    closeTimer_.async_wait([self](error_code ec) {
      if (ec) return;
      self->end(self->closeCode_, self->closeWhy_);
      self->cut();
    });
    if (!writing_) sendClose();
  }

  void sendClose() {
    auto self = this->shared_from_this();
    websocket::close_reason reason(closeCode_);
    // A close frame has room for 123 bytes of reason.
    const std::string_view text = std::string_view(closeReason_).substr(0, reason.reason.max_size());
    reason.reason.assign(text.data(), text.size());
    ws_.async_close(reason, [self](error_code) {
      self->end(self->closeCode_, self->closeWhy_);
      self->cut();
    });
  }

  // The owner hears once, from the loop, and its callbacks are let go so that
  // closures holding this connection do not keep it.
  void end(std::uint16_t code, std::string why) {
    if (phase_ == Phase::ended) return;
    const bool wasOpen = phase_ == Phase::open;
    phase_ = Phase::ended;
    handshakeTimer_.cancel();
    idleTimer_.cancel();
    queue_.clear();
    queuedBytes_ = inFlight_.size();
    held_.reset();
    if (!wasOpen) return cut();
    // A peer that does not read takes no close frame either, and what the
    // kernel still holds for it is dropped with a reset instead of waiting.
    if (code == kPolicy) cut(/*reset=*/true);
    auto self = this->shared_from_this();
    asio::post(ws_.get_executor(), [self, code, why = std::move(why)] {
      auto report = std::exchange(self->onClose, nullptr);
      self->onMessage = nullptr;
      self->onDrained = nullptr;
      if (report && !self->abandoned_) report(code, why);
    });
    if (!closing_) cut();
  }

  void cut(bool reset = false) {
    closeTimer_.cancel();
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (socket.is_open()) {
      if (reset) {
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
      } else {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
      }
      socket.close(ignored);
    }
    // The TCP connection is over, whoever still holds this object.
    ticket_.reset();
  }

  EventLoop& loop_;
  std::size_t maxMessageBytes_;
  std::size_t maxQueuedBytes_;
  Seconds idleTimeout_;
  websocket::stream<Stream> ws_;
  Request request_;
  HttpServerRequest view_;
  std::shared_ptr<ConnectionTicket> ticket_;
  WebSocketRoute route_;
  asio::steady_timer closeTimer_;
  Timer handshakeTimer_;
  Timer idleTimer_;
  bool heard_ = false;
  int silentChecks_ = 0;
  bool pinging_ = false;
  std::string incoming_;
  std::optional<asio::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> incomingBuffer_;
  Phase phase_ = Phase::opening;
  // A list holds nothing while empty, as nearly every idle connection's is.
  std::list<std::string> queue_;
  std::string inFlight_;
  std::size_t queuedBytes_ = 0;
  bool writing_ = false;
  bool reading_ = false;
  bool paused_ = false;
  std::optional<Message> held_;
  bool closing_ = false;
  std::uint16_t closeCode_ = 0;
  std::string closeReason_;
  std::string closeWhy_;
  bool abandoned_ = false;
};

}  // namespace

template <class Stream>
void acceptWebSocket(Upgrade<Stream> upgrade) {
  auto shared = upgrade.ticket->shared().lock();
  if (!shared) return;
  const MonotonicTime deadline = upgrade.deadline;
  auto session =
      std::make_shared<WebSocketSession<Stream>>(shared->loop, shared->options, std::move(upgrade));
  session->start(deadline);
}

template void acceptWebSocket<TlsStream>(Upgrade<TlsStream>);
template void acceptWebSocket<PlainStream>(Upgrade<PlainStream>);

}  // namespace hx::net::server_detail
