#include "platform/runtime/child_output.h"

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/runtime/event_loop.h"
#include "platform/runtime/fd_io.h"

namespace hx {

namespace {

// Collects a pipe's content on the loop until its end.
struct OutputCollector {
  UniqueFd fd;
  std::string text;
  FdWatch watch;

  void drain() {
    char chunk[8192];
    for (;;) {
      const ssize_t count = ::read(fd.get(), chunk, sizeof chunk);
      if (count > 0) {
        text.append(chunk, static_cast<std::size_t>(count));
        continue;
      }
      if (count < 0 && errno == EINTR) continue;
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      watch.cancel();
      return;
    }
  }
};

}  // namespace

Task<ChildOutput> runForOutput(EventLoop& loop, ChildProcessOptions options, Seconds limit) {
  options.output = ChildProcessOptions::Stream::pipe;
  ChildProcess child = ChildProcess::start(loop, std::move(options));
  auto collector = std::make_shared<OutputCollector>();
  collector->fd = child.takeOutput();
  setNonBlocking(collector->fd.get());
  // Held weakly by its own watch: a run cancelled or dropped while it waits
  // takes the collector, its watch and its pipe along with its frame.
  collector->watch = loop.watch(collector->fd.get(), FdEvents::readable,
                                [weak = std::weak_ptr<OutputCollector>(collector)](FdEvents) {
                                  if (const auto held = weak.lock()) held->drain();
                                });
  ChildOutput result;
  const Timer stopper = loop.runAfter(limit, [&child, &result] {
    result.timedOut = true;
    child.stop();
  });
  result.status = co_await child.wait();
  // What is left in the pipe is read now; output that a descendant still
  // holds open is not waited for.
  collector->drain();
  collector->watch.cancel();
  result.output = std::move(collector->text);
  co_return result;
}

}  // namespace hx
