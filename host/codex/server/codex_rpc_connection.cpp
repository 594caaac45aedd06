#include "host/codex/server/codex_rpc_connection.h"

#include <unistd.h>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "host/codex/rpc/pipe_line_reader.h"
#include "host/codex/server/codex_app_server_process.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

namespace {

// The messages the reader's thread parsed that the loop has not taken yet.
class ReaderBatch {
 public:
  // Keeps `message`; true when it starts a new batch, which the caller
  // then hands to the loop.
  bool add(Json message) {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(message));
    return waiting_.size() == 1;
  }
  std::vector<Json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(waiting_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<Json> waiting_;
};

}  // namespace

CodexRPCConnection::CodexRPCConnection(EventLoop& loop)
    : loop_(loop),
      readerLink_(std::make_shared<ReaderLink>(loop)),
      session_(loop, RPCFraming::stdio, *this) {}

CodexRPCConnection::~CodexRPCConnection() {
  readerLink_->shut();
  close();
}

Task<std::shared_ptr<CodexRPCConnection>> CodexRPCConnection::launch(
    EventLoop& loop, std::string cliPath, std::string helperPath,
    std::optional<std::string> workingDirectory) {
  CodexAppServerProcess::Options options;
  options.cliPath = std::move(cliPath);
  options.helperPath = std::move(helperPath);
  options.directory = std::move(workingDirectory);
  ChildProcess child = co_await CodexAppServerProcess::start(loop, std::move(options));
  std::shared_ptr<CodexRPCConnection> connection(new CodexRPCConnection(loop));
  connection->start(std::move(child));
  co_return connection;
}

void CodexRPCConnection::start(ChildProcess child) {
  child_ = std::move(child);
  auto input = std::make_shared<UniqueFd>(child_.takeInput());
  session_.setWriter(std::make_unique<SerialWriter>(
      [input](const std::string& line) {
        std::string framed = line + "\n";
        if (const auto error = writeAll(
                input->get(),
                ByteView(reinterpret_cast<const std::uint8_t*>(framed.data()), framed.size()))) {
          throw std::system_error(error, "writing to the Codex app-server");
        }
      },
      [input] { input->reset(); }));

  // Lines are cut and parsed on the reader's thread; each message then goes
  // to the loop. A closed connection wants nothing more.
  Pipe stop = makePipe();
  stopReader_ = std::move(stop.write);
  PipeLineReader::Options options;
  options.passLastPartialLine = true;
  const auto link = readerLink_;
  std::weak_ptr<CodexRPCConnection> owner = weak_from_this();
  // A burst of lines crosses to the loop in one hand-off: only the first
  // message of a batch posts, and the loop takes every message that came
  // until it runs, in order.
  const auto batch = std::make_shared<ReaderBatch>();
  PipeLineReader::start(
      child_.takeOutput(), std::move(stop.read), options,
      [link, owner, batch](std::string line) {
        Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (message.is_discarded()) return;
        if (!batch->add(std::move(message))) return;
        link->post([owner, batch] {
          for (Json& next : batch->take()) {
            auto self = owner.lock();
            if (!self) return;
            self->session_.handle(std::move(next));
          }
        });
      },
      [link, owner](PipeLineReader::End end) {
        if (end == PipeLineReader::End::stopped) return;
        link->post([owner] {
          if (auto self = owner.lock()) self->handleEnd();
        });
      });
}

void CodexRPCConnection::handleEnd() {
  if (session_.finish("Codex disconnected") && onClose) onClose();
}

bool CodexRPCConnection::isAlive() const { return !session_.closed() && child_.running(); }

Task<RPCObject> CodexRPCConnection::call(std::string method, RPCObject params) {
  return session_.call(std::move(method), std::move(params));
}

void CodexRPCConnection::respond(const RPCValue& id, const RPCObject& result) {
  session_.respond(id, result);
}

void CodexRPCConnection::respondError(const RPCValue& id, std::int64_t code,
                                      const std::string& message) {
  session_.respondError(id, code, message);
}

void CodexRPCConnection::close() {
  session_.finish("Codex disconnected");
  session_.stopWriting();
  if (stopReader_) {
    const char byte = 0;
    (void)!::write(stopReader_.get(), &byte, 1);
    stopReader_.reset();
  }
  if (child_.running()) child_.stop(kStopGrace);
}

}  // namespace hx
