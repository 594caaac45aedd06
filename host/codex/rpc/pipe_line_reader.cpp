#include "host/codex/rpc/pipe_line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

namespace hx {

bool PipeLineReader::Cutter::feed(std::string_view bytes, const LineHandler& onLine) {
  // Only the new bytes can hold the next line feed.
  std::size_t scan = buffer_.size();
  buffer_.append(bytes);
  std::size_t start = 0;
  for (std::size_t end = buffer_.find('\n', scan); end != std::string::npos; end = buffer_.find('\n', start)) {
    // A long line fails whether or not its line feed came in the same read,
    // so the outcome never depends on how the stream was chunked.
    if (maxLineBytes_ && end - start > *maxLineBytes_) return false;
    onLine(buffer_.substr(start, end - start));
    start = end + 1;
  }
  buffer_.erase(0, start);
  return !(maxLineBytes_ && buffer_.size() > *maxLineBytes_);
}

void PipeLineReader::start(UniqueFd input, UniqueFd stop, Options options, LineHandler onLine, EndHandler onEnd) {
  std::thread([input = std::move(input), stop = std::move(stop), options, onLine = std::move(onLine),
               onEnd = std::move(onEnd)]() mutable {
    Cutter cutter(options.maxLineBytes);
    std::vector<char> chunk(65536);
    End end = End::endOfStream;
    for (;;) {
      pollfd fds[2] = {{input.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      const nfds_t count = stop ? 2 : 1;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        end = End::readFailed;
        break;
      }
      if (count == 2 && fds[1].revents != 0) {
        end = End::stopped;
        break;
      }
      const ssize_t n = ::read(input.get(), chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) {
        end = End::readFailed;
        break;
      }
      if (n == 0) {
        std::string rest = cutter.takeRest();
        if (options.passLastPartialLine && !rest.empty()) onLine(std::move(rest));
        break;
      }
      if (!cutter.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)), onLine)) {
        end = End::lineTooLong;
        break;
      }
    }
    input.reset();
    stop.reset();
    onEnd(end);
  }).detach();
}

}  // namespace hx
