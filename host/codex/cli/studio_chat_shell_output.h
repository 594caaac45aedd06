#pragma once

// What one command of a chat shell printed, read from the shell's output in
// whatever pieces the pipe hands over: the bytes before the command's marker
// (captured up to a cap) and, once the marker and the trailer after it have
// arrived, the exit status and working folder the shell printed.
//
// The marker is 0x1E, the command's token and ":"; the trailer runs from
// there to 0x1F and holds "<status>:<folder>". The marker may be split over
// any number of reads, so up to a marker's length of bytes is held back
// until the next read shows whether it starts the marker.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hx {

class StudioChatShellOutput {
 public:
  // Bytes of output kept per command; what comes after is dropped and noted.
  static constexpr std::size_t kCapturedLimit = 32000;
  static constexpr std::string_view kTruncationNote = "\n[Output truncated at 32KB]";

  struct Trailer {
    // The status the shell printed, 0 when it does not read as a number.
    int status = 0;
    // The folder after the first ":", absent when the trailer has no ":".
    std::optional<std::string> directory;
    friend bool operator==(const Trailer&, const Trailer&) = default;
  };

  explicit StudioChatShellOutput(std::string_view token);

  // The marker that ends this command's output.
  const std::string& marker() const { return marker_; }

  // Takes one read's bytes. Gives the trailer once the marker and the 0x1F
  // after it have been read; bytes after the 0x1F are dropped (they belong
  // to no command). Call no more after that.
  std::optional<Trailer> feed(std::string_view bytes);
  // At the shell's end: everything held back counts as output.
  void flushHeldBack();

  // The captured bytes as text, invalid UTF-8 replaced by U+FFFD, with the
  // note when output was dropped.
  std::string text() const;
  bool truncated() const { return truncated_; }

  // Reads a trailer's text (without marker and 0x1F).
  static Trailer parseTrailer(std::string_view trailer);

 private:
  void capture(std::string_view bytes);

  std::string marker_;
  std::string pending_;
  std::string captured_;
  bool truncated_ = false;
};

}  // namespace hx
