#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/base/posix_file.h"

// A later copy's request to the copy that holds the single-instance lease:
// bring your window forward. The holder listens on a Unix socket beside the
// lease's lock file ("<lock file>.show", in the same private folder of the
// user); a later copy connects and the holder answers with one byte, once it
// has shown its window or to say it has none. Either end talks only to a
// process of the same user.
namespace hx::InstanceShowRequest {

enum class Answer {
  shown,     // the window is in front
  noWindow,  // the running copy has no window (a console)
  none,      // nobody listens, or no answer came in time (a copy still starting)
};

// The later copy's side: asks and waits up to `limit` for the answer.
Answer ask(const std::filesystem::path& folder, const std::string& lockFileName,
           std::chrono::milliseconds limit = std::chrono::seconds(3));

// The holder's side. Make it only while holding the lease: a socket an
// earlier holder left is replaced. The socket goes when the listener does.
class Listener {
 public:
  // Throws FileError when the socket cannot be made.
  Listener(const std::filesystem::path& folder, const std::string& lockFileName);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Readable while requests wait; it does not block.
  int descriptor() const { return socket_.get(); }
  // Takes the waiting requests; when one came from this user, runs `show`
  // once (true: a window is now in front) and answers each. The number of
  // requests answered.
  int answerWaiting(const std::function<bool()>& show);

 private:
  Folder folder_;
  std::string name_;
  UniqueFd socket_;
};

}  // namespace hx::InstanceShowRequest
