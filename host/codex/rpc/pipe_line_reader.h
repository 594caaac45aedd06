#pragma once

// Reads a child's output stream on a thread of its own and cuts it into
// lines at each line feed (a carriage return before it stays part of the
// line), so the reading never waits on the model loop and a child never
// blocks on a full pipe while the loop is busy.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/unique_fd.h"

namespace hx {

class PipeLineReader {
 public:
  enum class End {
    endOfStream,  // the stream ended (a last unfinished line was passed on)
    lineTooLong,  // a line grew past the limit; nothing after it is read
    stopped,      // the stop descriptor became readable
    readFailed,   // the read itself failed
  };

  struct Options {
    // A line longer than this many bytes (without its line feed) ends the
    // reading; no limit when absent.
    std::optional<std::size_t> maxLineBytes;
    // At the end of the stream, bytes after the last line feed are passed
    // on as a last line; otherwise they are dropped.
    bool passLastPartialLine = false;
  };

  // Both run on the reader's thread, `onLine` once per line in order, then
  // `onEnd` once.
  using LineHandler = std::function<void(std::string line)>;
  using EndHandler = std::function<void(End end)>;

  // Starts the thread, which owns `input` (and `stop`, when valid) and
  // closes them when it ends.
  static void start(UniqueFd input, UniqueFd stop, Options options, LineHandler onLine, EndHandler onEnd);

  // The cutting itself, for one stream: bytes in, whole lines out.
  class Cutter {
   public:
    explicit Cutter(std::optional<std::size_t> maxLineBytes) : maxLineBytes_(maxLineBytes) {}
    // Passes every line the bytes complete; false once a line is too long
    // (the lines before it were passed).
    bool feed(std::string_view bytes, const LineHandler& onLine);
    // What is left after the last line feed.
    std::string takeRest() { return std::move(buffer_); }

   private:
    std::optional<std::size_t> maxLineBytes_;
    std::string buffer_;
  };
};

}  // namespace hx
