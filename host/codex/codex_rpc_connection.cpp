#include "host/codex/codex_rpc_connection.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "host/codex/codex_app_server_process.h"
#include "platform/runtime/fd_io.h"
#include "platform/runtime/unique_fd.h"

namespace hx {

// Reads the child's output on its own thread until end of file or until the
// connection stops it, cutting lines and parsing each off the loop.
struct CodexRPCConnection::Reader {
  UniqueFd stopWrite;

  static void run(UniqueFd output, UniqueFd stopRead, EventLoop* loop, std::weak_ptr<CodexRPCConnection> owner) {
    std::string buffer;
    const auto deliver = [&](std::string_view line) {
      Json message = Json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (message.is_discarded()) return;
      loop->post([owner, message = std::move(message)]() mutable {
        if (auto self = owner.lock()) self->session_.handle(std::move(message));
      });
    };
    std::vector<char> chunk(65536);
    for (;;) {
      pollfd fds[2] = {{output.get(), POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) return;  // the connection closed: nothing more is wanted
      const ssize_t n = ::read(output.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Only the new bytes can hold the next line feed.
      std::size_t scan = buffer.size();
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t end = buffer.find('\n', scan); end != std::string::npos; end = buffer.find('\n', start)) {
        if (end > start) deliver(std::string_view(buffer).substr(start, end - start));
        start = end + 1;
      }
      buffer.erase(0, start);
    }
    if (!buffer.empty()) deliver(buffer);
    loop->post([owner] {
      if (auto self = owner.lock()) self->handleEnd();
    });
  }
};

CodexRPCConnection::CodexRPCConnection(EventLoop& loop) : loop_(loop), session_(loop, RPCFraming::stdio, *this) {}

CodexRPCConnection::~CodexRPCConnection() { close(); }

Task<std::shared_ptr<CodexRPCConnection>> CodexRPCConnection::launch(EventLoop& loop, std::string cliPath,
                                                                     std::string helperPath,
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
        if (const auto error = writeAll(input->get(), ByteView(reinterpret_cast<const std::uint8_t*>(framed.data()),
                                                                framed.size()))) {
          throw std::system_error(error, "writing to the Codex app-server");
        }
      },
      [input] { input->reset(); }));

  Pipe stop = makePipe();
  reader_ = std::make_shared<Reader>();
  reader_->stopWrite = std::move(stop.write);
  std::thread(Reader::run, child_.takeOutput(), std::move(stop.read), &loop_, weak_from_this()).detach();
}

void CodexRPCConnection::handleEnd() {
  if (session_.finish("Codex disconnected") && onClose) onClose();
}

bool CodexRPCConnection::isAlive() const { return !session_.closed() && child_.running(); }

Task<RPCObject> CodexRPCConnection::call(std::string method, RPCObject params) {
  return session_.call(std::move(method), std::move(params));
}

void CodexRPCConnection::respond(const RPCValue& id, const RPCObject& result) { session_.respond(id, result); }

void CodexRPCConnection::respondError(const RPCValue& id, std::int64_t code, const std::string& message) {
  session_.respondError(id, code, message);
}

void CodexRPCConnection::close() {
  session_.finish("Codex disconnected");
  session_.stopWriting();
  if (reader_ && reader_->stopWrite) {
    const char byte = 0;
    (void)!::write(reader_->stopWrite.get(), &byte, 1);
    reader_->stopWrite.reset();
  }
  if (child_.running()) child_.stop(kStopGrace);
}

}  // namespace hx
