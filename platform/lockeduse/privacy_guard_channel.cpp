#include "platform/lockeduse/privacy_guard_channel.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/codec/json_codec.h"
#include "platform/runtime/log.h"

namespace hx::lockeduse {
namespace {
const Logger channelLog("lockeduse.guard-channel");
}

GuardLineReader::GuardLineReader(EventLoop& loop, UniqueFd pipe, PrivacyGuardLineBuffer::Limits limits,
                                 std::function<void(std::string)> onLine, std::function<void(End)> onEnd)
    : pipe_(std::move(pipe)), buffer_(limits), onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {
  watch_ = loop.watch(pipe_.get(), FdEvents::readable, [this](FdEvents) { readable(); });
}

GuardLineReader::~GuardLineReader() {
  *alive_ = false;
  stop();
}

void GuardLineReader::stop() {
  watch_.cancel();
  pipe_.reset();
}

void GuardLineReader::readAvailable() {
  const std::weak_ptr<bool> alive = alive_;
  pollfd ready{pipe_.get(), POLLIN, 0};
  while (pipe_ && poll(&ready, 1, 0) > 0) {
    readable();
    if (alive.expired() || !*alive_) return;
    ready.fd = pipe_.get();
  }
}

void GuardLineReader::readable() {
  char chunk[PrivacyGuardLineBuffer::readSize];
  const ssize_t n = read(pipe_.get(), chunk, sizeof chunk);
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    finish(End::readError);
    return;
  }
  if (n == 0) {
    finish(End::endOfFile);
    return;
  }
  auto taken = buffer_.append(std::string_view(chunk, static_cast<std::size_t>(n)));
  const std::weak_ptr<bool> alive = alive_;
  for (auto& line : taken.lines) {
    onLine_(std::move(line));
    if (alive.expired() || !*alive_ || !pipe_) return;
  }
  if (taken.overLimit) finish(End::overLimit);
}

void GuardLineReader::finish(End end) {
  stop();
  if (auto done = std::move(onEnd_)) done(end);
}

PrivacyGuardReportReader::PrivacyGuardReportReader(EventLoop& loop, UniqueFd guardOutput,
                                                   std::function<void(PrivacyGuardReport)> onReport,
                                                   std::function<void(GuardLineReader::End)> onEnd)
    : reader_(
          loop, std::move(guardOutput), PrivacyGuardLineBuffer::reportLimits(),
          [onReport = std::move(onReport)](const std::string& line) {
            try {
              onReport(decodeJson<PrivacyGuardReport>(line));
            } catch (const DecodeError& e) {
              channelLog.warning(std::string("dropping a privacy guard line that is no report: ") + e.what());
            }
          },
          std::move(onEnd)) {}

PrivacyGuardInputReader::PrivacyGuardInputReader(EventLoop& loop, UniqueFd input,
                                                 std::function<void(PrivacyGuardConfiguration)> onConfiguration,
                                                 std::function<void(PrivacyGuardCommand)> onCommand,
                                                 std::function<void(End)> onEnd)
    : onConfiguration_(std::move(onConfiguration)),
      onCommand_(std::move(onCommand)),
      onEnd_(std::move(onEnd)),
      reader_(
          loop, std::move(input), PrivacyGuardLineBuffer::commandLimits(),
          [this](const std::string& text) { line(text); }, [this](GuardLineReader::End) { ended(); }) {}

void PrivacyGuardInputReader::line(const std::string& text) {
  try {
    if (!configured_) {
      auto configuration = decodeJson<PrivacyGuardConfiguration>(text);
      configured_ = true;
      onConfiguration_(std::move(configuration));
    } else {
      onCommand_(decodeJson<PrivacyGuardCommand>(text));
    }
  } catch (const DecodeError& e) {
    channelLog.warning(std::string("the host sent a line the guard cannot read: ") + e.what());
    ended();
  }
}

void PrivacyGuardInputReader::ended() {
  reader_.stop();
  if (auto done = std::move(onEnd_)) done(configured_ ? End::hostGone : End::noConfiguration);
}

}  // namespace hx::lockeduse
