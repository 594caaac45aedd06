#include "host/codex/cli/studio_cli.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/base/platform_file_error.h"
#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "host/codex/rpc/codex_rpc_message.h"
#include "host/codex/rpc/pipe_line_reader.h"
#include "host/codex/rpc/serial_writer.h"
#include "host/codex/rpc/studio_errors.h"
#include "host/codex/server/codex_app_server_process.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

namespace {

using FileCode = PlatformFileError::Code;

constexpr std::int64_t kUnsupportedRequest = -32601;
constexpr const char* kUnsupportedRequestText = "Request unavailable in this client";

// What one output line means to the call waiting for response `id`.
struct CallLine {
  enum class Kind { skip, response, serverRequest };
  Kind kind = Kind::skip;
  Json message;
};

// An integer id, or a number with an integral value (2.0), which is the same
// id once parsed.
std::optional<std::int64_t> integralID(const Json& value) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number || number < -9223372036854775808.0 ||
        number >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(number);
  }
  return std::nullopt;
}

CallLine readCallLine(const std::string& line, std::int64_t id) {
  Json message = parseJson(line);
  if (!message.is_object()) {
    throw PlatformFileError(FileCode::fileReadCorruptFile, "a Codex app-server line is not a JSON object");
  }
  const bool hasMethod = message.contains("method");
  const auto idIt = message.find("id");
  if (hasMethod && idIt != message.end()) return {CallLine::Kind::serverRequest, std::move(message)};
  if (hasMethod || idIt == message.end() || integralID(*idIt) != id) return {};
  return {CallLine::Kind::response, std::move(message)};
}

// The result of the response to a call, or its error thrown.
RPCObject responseResult(const Json& response) {
  if (const auto result = response.find("result"); result != response.end() && result->is_object()) {
    return RPCObject(*result);
  }
  const auto error = response.find("error");
  if (error == response.end() || !error->is_object()) {
    throw PlatformFileError(FileCode::featureUnsupported, "a Codex response has neither a result nor an error");
  }
  std::int64_t code = -1;
  if (const auto c = error->find("code"); c != error->end()) code = integralID(*c).value_or(-1);
  std::string text = "RPC error";
  if (const auto m = error->find("message"); m != error->end() && m->is_string()) text = m->get<std::string>();
  throw StudioCLIError(code, std::move(text));
}

// The wire name "tessary_im" is how the app-server and its logs know this
// client; it stays as it is.
RPCObject initializeParams() {
  Json clientInfo = Json::object();
  clientInfo["name"] = "tessary_im";
  clientInfo["version"] = "1";
  Json capabilities = Json::object();
  capabilities["experimentalApi"] = true;
  Json params = Json::object();
  params["clientInfo"] = std::move(clientInfo);
  params["capabilities"] = std::move(capabilities);
  return RPCObject(std::move(params));
}

bool containsAnyOf(const std::string& text, std::initializer_list<std::string_view> phrases) {
  for (const auto phrase : phrases) {
    if (text.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::exception_ptr readFailure(std::string detail) {
  return std::make_exception_ptr(PlatformFileError(FileCode::fileReadUnknown, std::move(detail)));
}

}  // namespace

// What the reader and writer threads share with the client: they hand their
// work to the loop only while the client lives, so nothing reaches a client
// (or a loop) that is gone.
struct StudioCLI::Channel {
  std::mutex mutex;
  EventLoop* loop = nullptr;
  std::weak_ptr<StudioCLI> client;
  bool open = true;

  void post(std::function<void(StudioCLI&)> fn) {
    std::lock_guard lock(mutex);
    if (!open) return;
    loop->post([client = client, fn = std::move(fn)] {
      if (auto alive = client.lock()) fn(*alive);
    });
  }
  void shut() {
    std::lock_guard lock(mutex);
    open = false;
  }
};

Task<std::shared_ptr<StudioCLI>> StudioCLI::launch(EventLoop& loop, Options options) {
  CodexAppServerProcess::Options process;
  process.cliPath = options.cliPath;
  process.helperPath = std::move(options.helperPath);
  process.directory = std::move(options.directory);
  process.openAIProvider = options.openAIProvider;
  process.sideband = options.monitorSideband;
  ChildProcess child = co_await CodexAppServerProcess::start(loop, std::move(process));
  std::shared_ptr<StudioCLI> client(new StudioCLI(loop, std::move(child)));
  client->historySources_ = std::move(options.historySources);
  client->cliPath_ = std::move(options.cliPath);
  client->monitorSideband_ = options.monitorSideband;
  client->startStreams(options.monitorSideband);
  co_return client;
}

StudioCLI::StudioCLI(EventLoop& loop, ChildProcess child)
    : loop_(loop), child_(std::move(child)), channel_(std::make_shared<Channel>()) {
  channel_->loop = &loop_;
}

StudioCLI::~StudioCLI() {
  channel_->shut();
  close();
}

void StudioCLI::startStreams(bool monitorSideband) {
  channel_->client = weak_from_this();

  auto input = std::make_shared<UniqueFd>(child_.takeInput());
  writer_ = std::make_unique<SerialWriter>(
      [input](const std::string& line) {
        if (const auto error = writeAll(input->get(), ByteView(reinterpret_cast<const std::uint8_t*>(line.data()),
                                                                line.size()))) {
          throw PlatformFileError(FileCode::fileWriteUnknown,
                                  "writing to the Codex app-server: " + error.message());
        }
      },
      [input] { input->reset(); });

  Pipe stop = makePipe();
  stopReader_ = std::move(stop.write);
  PipeLineReader::Options output;
  output.maxLineBytes = kMaxLineBytes;
  const auto channel = channel_;
  PipeLineReader::start(
      child_.takeOutput(), std::move(stop.read), output,
      [channel](std::string line) {
        channel->post([line = std::move(line)](StudioCLI& client) mutable { client.lineArrived(std::move(line)); });
      },
      [channel](PipeLineReader::End end) {
        std::exception_ptr failure;
        switch (end) {
          case PipeLineReader::End::endOfStream:
            failure = readFailure("the Codex app-server's output ended");
            break;
          case PipeLineReader::End::lineTooLong:
            failure = readFailure("a line of the Codex app-server's output is longer than 15999999 bytes");
            break;
          case PipeLineReader::End::readFailed:
            failure = readFailure("reading the Codex app-server's output failed");
            break;
          case PipeLineReader::End::stopped:
            return;  // closed: the client failed its reads itself
        }
        channel->post([failure](StudioCLI& client) { client.streamFailed(failure); });
      });

  if (monitorSideband) {
    // Read to the end even once the client is gone, so the server never
    // blocks on a full pipe; lines for a client that is gone are dropped.
    PipeLineReader::Options error;
    error.passLastPartialLine = true;
    PipeLineReader::start(
        child_.takeError(), UniqueFd(), error,
        [channel](std::string line) {
          channel->post([line = Unicode::replacingInvalidUtf8(line)](StudioCLI& client) {
            client.observeSidebandLine(line);
          });
        },
        [](PipeLineReader::End) {});
  }
}

void StudioCLI::writeLine(std::string line) {
  if (closed_ || !writer_) {
    throw PlatformFileError(FileCode::fileWriteUnknown, "the Codex app-server's input is closed");
  }
  line.push_back('\n');
  const auto channel = channel_;
  writer_->send(std::move(line), [channel](std::exception_ptr error) {
    channel->post([error](StudioCLI& client) { client.streamFailed(error); });
  });
}

void StudioCLI::lineArrived(std::string line) {
  if (voiceStream_) {
    voiceStream_->push(VoiceStreamItem{VoiceStreamItem::Kind::rawLine, std::move(line)});
    return;
  }
  lines_.push(std::move(line));
}

void StudioCLI::streamFailed(std::exception_ptr error) {
  if (lines_.failure()) return;
  lines_.fail(error);
  if (voiceStream_) voiceStream_->fail(std::move(error));
}

Task<std::string> StudioCLI::nextLine() { return lines_.next(); }

std::shared_ptr<StudioCLI::VoiceStream> StudioCLI::openVoiceStream() {
  auto stream = std::make_shared<VoiceStream>();
  if (sidebandConnectedObserved_) stream->push(VoiceStreamItem{VoiceStreamItem::Kind::sidebandConnected, {}});
  if (sidebandFailureObserved_) stream->push(VoiceStreamItem{VoiceStreamItem::Kind::sidebandFailed, {}});
  for (std::string& line : lines_.takeItems()) {
    stream->push(VoiceStreamItem{VoiceStreamItem::Kind::rawLine, std::move(line)});
  }
  if (lines_.failure()) stream->fail(lines_.failure());
  voiceStream_ = stream;
  return stream;
}

void StudioCLI::endVoiceStream() {
  voiceStream_.reset();
  voice_.readyForText = false;
  voiceStopWatchdog_.cancel();
}

Task<RPCObject> StudioCLI::call(std::string method, RPCObject params, ServerRequestHandler onServerRequest) {
  const std::int64_t id = ++sequence_;
  writeLine(encodeRPCRequest(RPCFraming::stdio, id, method, params));
  for (;;) {
    const std::string line = co_await nextLine();
    CallLine read = readCallLine(line, id);
    if (read.kind == CallLine::Kind::response) co_return responseResult(read.message);
    if (read.kind != CallLine::Kind::serverRequest) continue;
    RPCValue requestID{read.message["id"]};
    if (onServerRequest) {
      onServerRequest(RPCObject(std::move(read.message)), requestID);
    } else {
      rejectServerRequest(requestID);
    }
  }
}

Task<RPCObject> StudioCLI::initialize() {
  RPCObject params = initializeParams();
  RPCObject result = co_await call("initialize", std::move(params));
  writeLine(encodeRPCNotification(RPCFraming::stdio, "initialized"));
  co_return result;
}

void StudioCLI::respond(const RPCValue& id, const RPCObject& result) {
  writeLine(encodeRPCResult(RPCFraming::stdio, id, result));
}

void StudioCLI::rejectServerRequest(const RPCValue& id) {
  writeLine(encodeRPCError(RPCFraming::stdio, id, kUnsupportedRequest, kUnsupportedRequestText));
}

void StudioCLI::writeMessage(const RPCObject& message) { writeLine(dumpJson(message.value)); }

Timer StudioCLI::closeAfter(Seconds limit) {
  return loop_.runAfter(limit, guard(weak_from_this(), [this] { close(); }));
}

void StudioCLI::close() {
  if (closed_) return;
  closed_ = true;
  voiceStopWatchdog_.cancel();
  resetBackendState();

  // The writer closes the input once it ends (after a write in progress,
  // which the stop below unblocks).
  if (writer_) writer_->stop();
  if (stopReader_) {
    const char byte = 0;
    (void)!::write(stopReader_.get(), &byte, 1);
    stopReader_.reset();
  }
  if (child_.running()) child_.stop(kStopGrace);
  streamFailed(readFailure("the Codex app-server was closed"));
  voiceStream_.reset();
}

void StudioCLI::armVoiceStopWatchdog() {
  if (closed_) return;
  voiceStopWatchdog_ = loop_.runAfter(kVoiceStopGrace, guard(weak_from_this(), [this] { close(); }));
}

std::optional<StudioCLI::VoiceStreamItem::Kind> StudioCLI::sidebandEvent(std::string_view line) {
  const std::string lower = Unicode::lowercased(line);
  if (lower.find("retrying") != std::string::npos && lower.find("retry loop exhausted") == std::string::npos) {
    return std::nullopt;
  }
  if (containsAnyOf(lower, {"realtime websocket connected", "realtime session updated"})) {
    return VoiceStreamItem::Kind::sidebandConnected;
  }
  if (containsAnyOf(lower, {"failed to connect realtime sideband", "failed to connect realtime websocket",
                            "realtime sideband websocket retry loop exhausted", "realtime websocket handshake failed",
                            "realtime sideband session ended while reconnecting",
                            "realtime websocket closed unexpectedly",
                            "realtime websocket event stream ended unexpectedly"})) {
    return VoiceStreamItem::Kind::sidebandFailed;
  }
  return std::nullopt;
}

void StudioCLI::observeSidebandLine(std::string_view line) {
  const auto event = sidebandEvent(line);
  if (!event) return;
  if (*event == VoiceStreamItem::Kind::sidebandConnected) {
    sidebandConnectedObserved_ = true;
  } else {
    sidebandFailureObserved_ = true;
  }
  if (voiceStream_) voiceStream_->push(VoiceStreamItem{*event, {}});
}

StudioCLI::ServerRequestHandler StudioCLI::collectServerRequest(std::shared_ptr<std::vector<RPCObject>> pending) {
  return [pending = std::move(pending)](const RPCObject& request, const RPCValue&) { pending->push_back(request); };
}

}  // namespace hx
