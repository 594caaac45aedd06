#include "remote/viewer/desktop_link.h"

#include "common/desktop/rtc_session.h"
#include "common/relay/desktop_signal.h"
#include "common/relay/relay_session.h"
#include "core/media/connection_attempt_timing.h"
#include "core/protocol/connection_fault.h"
#include "core/protocol/session_message.h"
#include "core/protocol/video_quality.h"
#include "platform/runtime/log.h"
#include "platform/terminalwindow/terminal_window.h"
#include "remote/viewer/desktop_input_sender.h"

namespace hx {
namespace {

const Logger linkLog("viewer");

using Phase = DesktopConnectionState::Phase;

}  // namespace

DesktopLink::DesktopLink(EventLoop& loop, Parts parts) : loop_(loop), parts_(std::move(parts)) {
  if (parts_.terminal.launcher != nullptr) terminal_ = std::make_unique<RemoteTerminal>(loop_, parts_.terminal);
  if (parts_.unlock) access_ = std::make_unique<DesktopAccessClient>(loop_, *parts_.unlock);
}

DesktopLink::~DesktopLink() { teardown(); }

void DesktopLink::start() {
  if (running_) return;
  running_ = true;
  state_.begin(loop_.now());
  connect();
}

void DesktopLink::stop() {
  running_ = false;
  losing_ = false;
  lifetime_.revoke();
  reconnect_.cancel();
  if (signal_ && session_) signal_->send(SignalMessage::End{});
  teardown();
  state_.stop();
  status_ = {state_.phase(), ""};
  if (onStatus) onStatus(status_);
}

void DesktopLink::connect() {
  const std::string hostID = parts_.credentials.device.hostID;
  if (!parts_.credentials.hostPublicKey) {
    lose(ConnectionFault::untrustedDevice().what(), false);
    return;
  }
  attemptStarted_ = loop_.now();
  // From here the computer is to be heard: an attempt whose greeting it
  // never answers (it was away from the relay) fails like a silent session.
  lastHeard_ = loop_.now();
  keepAlive_ = loop_.runAfter(kKeepAliveInterval, lifetime_.guard([this] { keepAlive(); }));
  setStatus(kConnecting);
  const Bytes hostKey = *parts_.credentials.hostPublicKey;
  transport_ = std::make_shared<RelayTransport>(loop_, parts_.credentials, "desktop", parts_.environment);
  relaySession_ = std::make_shared<RelaySession>(transport_, hostID, "desktop", hostKey, std::nullopt);
  // The computer answers only greetings that reach it while it is connected:
  // every new connection greets at once.
  transport_->onReady = lifetime_.guard([this] { relaySession_->begin(true); });
  transport_->onMessage = lifetime_.guard([this](const RelayMessage& message) { relaySession_->receive(message); });
  transport_->onPermanentError = lifetime_.guard([this](const std::string& text) { lose(text, false); });
  transport_->onICE = lifetime_.guard([this](const std::vector<RelayICE>& ice) {
    ice_ = ice;
    if (session_) session_->applyICEServers(ice_);
  });
  relaySession_->onError = lifetime_.guard([this](const std::string& text) { lose(text, true); });
  relaySession_->onReady = lifetime_.guard([this, hostID] {
    if (signal_) return;
    signal_ = DesktopSignal::make(relaySession_, DeviceIdentity{.id = hostID, .name = "", .hardwareModel = {}, .publicKey = {}});
    signal_->onMessage = lifetime_.guard([this](const SignalMessage& message) { receive(message); });
    signal_->onClose = lifetime_.guard([this](const std::optional<std::string>& reason) {
      signal_.reset();
      lose(reason.value_or(kLost), true);
    });
  });
  linkLog.info("connecting to the desktop of " + hostID);
  transport_->start();
}

void DesktopLink::receive(const SignalMessage& message) {
  lastHeard_ = loop_.now();
  if (const auto* greeting = message.get<SignalMessage::Authenticated>()) {
    greeted(greeting->capabilities);
  } else if (const auto* lockedUse = message.get<SignalMessage::LockedUse>()) {
    if (access_) access_->handle(lockedUse->message);
  } else if (const auto* started = message.get<SignalMessage::Started>()) {
    startSession(started->sessionID);
  } else if (const auto* sdp = message.get<SignalMessage::Sdp>()) {
    if (session_ && sdp->type == "offer") session_->setRemoteDescription(sdp->type, sdp->value);
  } else if (const auto* ice = message.get<SignalMessage::Ice>()) {
    if (session_) session_->addRemoteCandidate(ice->sdp, ice->mid, ice->index);
  } else if (message.get<SignalMessage::Ping>() != nullptr) {
    signal_->send(SignalMessage::Pong{});
  } else if (const auto* busy = message.get<SignalMessage::Busy>()) {
    lose(busy->holder, true);
  } else if (const auto* error = message.get<SignalMessage::Error>()) {
    lose(error->message, true);
  } else if (const auto* status = message.get<SignalMessage::Status>()) {
    setStatus(status->message);
  } else if (message.get<SignalMessage::End>() != nullptr) {
    lose(kEnded, false);
  }
}

void DesktopLink::greeted(const HostCapabilities& capabilities) {
  hostOffersTerminal_ = capabilities.remoteTerminalV1.value_or(false);
  if (onGreeted) onGreeted(capabilities.hostName);
  if (session_) return;
  SessionRequest request = parts_.request;
  request.connectionBudgetMS = ConnectionAttemptTiming::remaining(attemptStarted_, loop_.now(), false);
  if (codecFailures_ > 0 && request.compression) {
    request.compression = fallback(*request.compression, codecFailures_);
  }
  const RelayDevice& device = parts_.credentials.device;
  if (access_) {
    access_->onFlags = lifetime_.guard([this] {
      if (onAccess) onAccess();
    });
  }
  if (access_ &&
      access_->start(capabilities, signal_, device.hostID, device.id, request,
                     {.onStatus = lifetime_.guard([this](const std::string& text) { setStatus(text); }),
                      .onStart = lifetime_.guard([this] { setStatus(kStarting); }),
                      .onFailure = lifetime_.guard([this](const std::string& text) { setStatus(text); }),
                      .onDisconnect = lifetime_.guard([this] { lose(kLocked, false); })})) {
    return;
  }
  setStatus(kStarting);
  signal_->send(SignalMessage::Start{request});
}

DesktopLink::AccessFlags DesktopLink::accessFlags() const {
  if (!access_) return {};
  return {.showUnlockPrompt = access_->showUnlockPrompt(), .supportsLock = access_->supportsLock()};
}

void DesktopLink::answerUnlockPrompt(bool unlock) {
  if (!access_) return;
  if (unlock) {
    access_->unlock();
  } else {
    access_->disconnect();
  }
  access_->dismissUnlockPrompt();
}

void DesktopLink::lock() {
  if (access_) access_->lock();
}

void DesktopLink::startSession(const Uuid& sessionID) {
  if (session_) return;
  linkLog.info("session " + sessionID.toString() + " started");
  RTCSession::Options options;
  options.isHost = false;
  options.iceServers = ice_;
  options.interactiveV2 = parts_.request.interactiveChannelsV2.value_or(false);
  RTCSession::Dependencies dependencies;
  dependencies.factory = parts_.factory;
  session_ = RTCSession::create(loop_, options, std::move(dependencies));
  const std::weak_ptr<RTCSession> weakSession = session_;
  state_.replaceMedia();
  // The receiver's hooks run on the decoding thread: they reach this link
  // only through closures guarded on the loop.
  const auto refresh = lifetime_.guard([weakSession] {
    if (const auto session = weakSession.lock()) session->requestVideoRefresh();
  });
  const auto pictured = lifetime_.guard([this] { firstPicture(); });
  receiver_ = DesktopVideoReceiver::create({
      .decoding = parts_.decoding,
      .codecControl = session_->codecControl(),
      .noteFrame =
          [weakSession](std::uint32_t rtp) {
            if (const auto session = weakSession.lock()) session->deliveryMeter().renderFrame(rtp);
          },
      .requestKeyFrame = [&loop = loop_, refresh] { loop.post(refresh); },
      .present =
          [&loop = loop_, pictured, present = parts_.present,
           shown = std::make_shared<std::atomic<bool>>(false)](DesktopFrame frame) {
            if (!shown->exchange(true)) loop.post(pictured);
            if (present) present(std::move(frame));
          },
  });
  session_->onSignal = lifetime_.guard([this](const SignalMessage& message) {
    if (signal_) signal_->send(message);
  });
  session_->onMessage = lifetime_.guard([this](const SessionMessage& message) { receive(message); });
  inputSender_ = std::make_unique<DesktopInputSender>(
      loop_, sessionID,
      DesktopInputSender::Channels{
          .send = [weakSession](const SessionMessage& m, bool pointer) {
            if (const auto session = weakSession.lock()) session->send(m, pointer);
          },
          .pointerBusy = [weakSession] {
            const auto session = weakSession.lock();
            return !session || session->pointerBusy();
          },
          .reset = [weakSession](const InputPacket& packet) {
            if (const auto session = weakSession.lock()) session->resetInput(packet);
          }});
  session_->onVideo = lifetime_.guard([this](std::shared_ptr<webrtc::RemoteVideoTrack> track) {
    linkLog.info("receiving " + track->codecName() + " video");
    videoCodec_ = track->codecName();
    receiver_->attach(*track);
  });
  session_->onState = lifetime_.guard([this](webrtc::PeerConnectionState state) {
    if (state == webrtc::PeerConnectionState::failed) lose(kLost, true);
  });
  session_->onControlClosed = lifetime_.guard([this] { lose(kLost, true); });
  session_->onError = lifetime_.guard([this](const std::string& text) { lose(text, true); });
  session_->onCodecFailure = lifetime_.guard([this] {
    ++codecFailures_;
    lose("Media error.", true);
  });
}

void DesktopLink::receive(const SessionMessage& message) {
  // The session's own channel counts as hearing the computer: its media and
  // heartbeats go on directly while the relay the signal takes is away.
  lastHeard_ = loop_.now();
  if (const auto* surface = message.get<SessionMessage::CaptureSurface>()) {
    if (inputSender_) inputSender_->setSurface(surface->surface.id);
  } else if (const auto* terminal = message.get<SessionMessage::Terminal>()) {
    if (terminal_) terminal_->deliver(terminal->terminal, terminal->bytes);
  }
}

void DesktopLink::sendInput(const InputEvent& event) {
  if (!inputSender_) return;
  if (event.is<InputEvent::ReleaseAll>()) {
    inputSender_->releaseAll();
    return;
  }
  if (const auto* move = event.get<InputEvent::Move>()) pointer_ = move->point;
  if (const auto* button = event.get<InputEvent::Button>()) pointer_ = button->point;
  if (const auto* scroll = event.get<InputEvent::Scroll>(); scroll != nullptr && scroll->point) pointer_ = *scroll->point;
  inputSender_->send(event);
}

bool DesktopLink::offersTerminal() const { return hostOffersTerminal_ && terminal_ && terminal_->isAvailable(); }

void DesktopLink::openTerminal() {
  if (!hostOffersTerminal_) return setStatus(kNoHostTerminal);
  if (!terminal_ || !parts_.terminal.launcher->available()) return setStatus(kNoLocalTerminal);
  if (!terminal_->isAvailable()) return setStatus(kNoTerminalHelper);
  if (!session_) return setStatus(kTerminalNeedsSession);
  const std::weak_ptr<RTCSession> weakSession = session_;
  try {
    terminal_->openInTerminal(
        [weakSession](const Uuid& id, const Bytes& frame) {
          if (const auto session = weakSession.lock())
            session->send(SessionMessage::Terminal{id, frame});
        },
        lifetime_.guard(
            [this](const std::string& reason) { setStatus(kTerminalFailed + reason); }));
  } catch (const std::exception& e) {
    linkLog.warning(std::string("cannot open the remote terminal: ") + e.what());
    setStatus(e.what());
  }
}

void DesktopLink::keepAlive() {
  // The computer answers every ping: one that stays silent no longer holds
  // this session, whatever the video's connection still shows.
  if (loop_.now() - lastHeard_ > kSilenceLimit) {
    linkLog.info("the computer stopped answering");
    lose(kLost, true);
    return;
  }
  if (signal_) signal_->send(SignalMessage::Ping{});
  if (session_) session_->send(SessionMessage::Heartbeat{});
  keepAlive_ = loop_.runAfter(kKeepAliveInterval, lifetime_.guard([this] { keepAlive(); }));
}

void DesktopLink::firstPicture() {
  if (!session_) return;
  const MonotonicTime now = loop_.now();
  state_.receivedFrame(now);
  plan_.healthy(now, DesktopTransportMode::direct);
  setStatus(kConnected);
}

void DesktopLink::lose(const std::string& reason, bool retry) {
  // Called from the callbacks of what goes: torn down once they returned.
  if (losing_) return;
  losing_ = true;
  loop_.post(lifetime_.guard([this, reason, retry] {
    losing_ = false;
    close(reason, retry);
  }));
}

void DesktopLink::close(const std::string& reason, bool retry) {
  linkLog.info("desktop link closed: " + reason);
  teardown();
  if (!running_) return;
  if (!retry) {
    running_ = false;
    state_.stop();
    status_ = {Phase::needsAttention, reason};
    if (onStatus) onStatus(status_);
    return;
  }
  state_.recover(DesktopFailureReason::network, loop_.now());
  const auto next = plan_.failed(DesktopTransportMode::direct, {}, std::nullopt);
  status_ = {state_.phase(), reason};
  if (onStatus) onStatus(status_);
  reconnect_ = loop_.runAfter(next.delay, lifetime_.guard([this] {
    if (running_ && !transport_) connect();
  }));
}

void DesktopLink::teardown() {
  keepAlive_.cancel();
  // An unlock under way is cancelled while the signal still carries it.
  if (access_) access_->stop();
  inputSender_.reset();
  if (terminal_) terminal_->close();
  videoCodec_.clear();
  if (receiver_) receiver_->close();
  receiver_.reset();
  if (session_) {
    session_->close();
    session_.reset();
  }
  if (signal_) {
    auto signal = std::move(signal_);
    signal->onClose = nullptr;
    signal->close();
  }
  if (transport_) transport_->stop();
  // A stopped transport may still have its worker's resumption queued on the
  // loop: both go after it.
  if (transport_ || relaySession_) {
    loop_.post([transport = std::move(transport_), session = std::move(relaySession_)] {});
  }
}

void DesktopLink::setStatus(std::string text) {
  status_ = {state_.phase(), std::move(text)};
  if (onStatus) onStatus(status_);
}

DesktopVideoReceiver::Counters DesktopLink::videoCounters() const {
  return receiver_ ? receiver_->counters() : DesktopVideoReceiver::Counters{};
}

}  // namespace hx
