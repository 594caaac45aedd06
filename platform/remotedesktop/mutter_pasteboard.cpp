#include "platform/remotedesktop/mutter_pasteboard.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/codec/unicode_text.h"
#include "platform/pasteboard/file_uri_list.h"
#include "platform/pasteboard/x11_pasteboard.h"
#include "platform/remotedesktop/bus_thread.h"
#include "platform/remotedesktop/mutter_calls.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

using namespace remotedesktop_detail;

const Logger clipboardLog("clipboard");

constexpr const char* kTextPlain = "text/plain;charset=utf-8";
constexpr const char* kUtf8String = "UTF8_STRING";
constexpr const char* kUriList = "text/uri-list";
constexpr const char* kCopiedFiles = "x-special/gnome-copied-files";
// How long another application may take to hand its contents over.
constexpr int kReadLimitMs = 5'000;
// What a read takes at most: far more than any text the host passes on.
constexpr std::size_t kReadCeiling = 64u << 20;

std::optional<std::string> readAll(int fd) {
  std::string data;
  char chunk[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadLimitMs) <= 0) return std::nullopt;
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) return data;
    data.append(chunk, std::size_t(got));
    if (data.size() > kReadCeiling) return std::nullopt;
  }
}

bool writeAllTo(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t wrote = ::write(fd, data.data() + done, data.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += std::size_t(wrote);
  }
  return true;
}

}  // namespace

struct MutterPasteboard::State {
  std::unique_ptr<BusThread> bus;
  std::string session;
  std::atomic<std::int64_t> changes = 0;
  std::mutex mutex;
  // What the host offers while it owns the clipboard, by type.
  std::map<std::string, std::string> owned;
  bool ownsSelection = false;
  // The types another application offers.
  std::vector<std::string> offered;
  // The host's writes whose owner-change notice has not come yet.
  int pendingNotices = 0;

  static int onOwnerChanged(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<State*>(data);
    std::vector<std::string> types;
    bool ours = false;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      const std::string name = key != nullptr ? key : "";
      if (name == "mime-types") {
        // A one-member structure holding the list.
        char** list = nullptr;
        if (sd_bus_message_enter_container(m, 'v', "(as)") > 0) {
          if (sd_bus_message_enter_container(m, 'r', "as") > 0) {
            if (sd_bus_message_read_strv(m, &list) >= 0 && list != nullptr) {
              for (char** t = list; *t != nullptr; ++t) {
                types.emplace_back(*t);
                free(*t);
              }
              free(list);
            }
            sd_bus_message_exit_container(m);
          }
          sd_bus_message_exit_container(m);
        }
      } else if (name == "session-is-owner") {
        int value = 0;
        sd_bus_message_read(m, "v", "b", &value);
        ours = value != 0;
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    std::lock_guard lock(self->mutex);
    // The host's own writes counted when they were made. The compositor
    // tells of them like any other owner's (without "session-is-owner" on
    // some versions): a change offering exactly the types of a write still
    // waiting for its notice is that write's.
    if (!ours && self->pendingNotices > 0) {
      std::vector<std::string> ownTypes;
      for (const auto& [type, _] : self->owned) ownTypes.push_back(type);
      std::sort(types.begin(), types.end());
      ours = types == ownTypes;
    }
    if (ours) {
      if (self->pendingNotices > 0) self->pendingNotices -= 1;
      return 0;
    }
    self->ownsSelection = false;
    self->owned.clear();
    self->offered = std::move(types);
    self->changes += 1;
    return 0;
  }

  static int onTransfer(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<State*>(data);
    const char* type = nullptr;
    std::uint32_t serial = 0;
    if (sd_bus_message_read(m, "su", &type, &serial) < 0) return 0;
    std::optional<std::string> content;
    {
      std::lock_guard lock(self->mutex);
      const auto found = self->owned.find(type);
      if (found != self->owned.end()) content = found->second;
    }
    sd_bus* bus = sd_bus_message_get_bus(m);
    bool written = false;
    if (content) {
      sd_bus_message* reply = nullptr;
      if (sd_bus_call_method(bus, kRemoteDesktopName, self->session.c_str(), kRemoteDesktopSession, "SelectionWrite",
                             nullptr, &reply, "u", serial) >= 0) {
        int fd = -1;
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) {
          const int flags = ::fcntl(fd, F_GETFL);
          if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
          written = writeAllTo(fd, *content);
        }
        sd_bus_message_unref(reply);
      }
    }
    sd_bus_call_method_async(bus, nullptr, kRemoteDesktopName, self->session.c_str(), kRemoteDesktopSession,
                             "SelectionWriteDone", nullptr, nullptr, "ub", serial, int(written));
    return 0;
  }

  // The contents another application offers as the first of `types` it has,
  // read on a thread of its own; nothing when it offers none or fails.
  void read(std::vector<std::string> types, std::function<void(std::optional<std::string>)> done) {
    std::string pick;
    {
      std::lock_guard lock(mutex);
      if (ownsSelection) {
        for (const auto& type : types) {
          const auto found = owned.find(type);
          if (found != owned.end()) {
            done(found->second);
            return;
          }
        }
        done(std::nullopt);
        return;
      }
      for (const auto& type : types) {
        if (std::find(offered.begin(), offered.end(), type) != offered.end()) {
          pick = type;
          break;
        }
      }
    }
    if (pick.empty()) {
      done(std::nullopt);
      return;
    }
    bus->post([this, pick, done = std::move(done)](sd_bus* b) mutable {
      sd_bus_message* reply = nullptr;
      sd_bus_error error = SD_BUS_ERROR_NULL;
      int fd = -1;
      if (sd_bus_call_method(b, kRemoteDesktopName, session.c_str(), kRemoteDesktopSession, "SelectionRead", &error,
                             &reply, "s", pick.c_str()) >= 0) {
        int borrowed = -1;
        if (sd_bus_message_read(reply, "h", &borrowed) >= 0) fd = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
      } else {
        clipboardLog.warning("couldn't read the clipboard as " + pick + ": " +
                             (error.message != nullptr ? error.message : "no reason given"));
      }
      sd_bus_message_unref(reply);
      sd_bus_error_free(&error);
      if (fd < 0) {
        done(std::nullopt);
        return;
      }
      std::thread([fd, done = std::move(done)] {
        std::optional<std::string> data = readAll(fd);
        ::close(fd);
        done(std::move(data));
      }).detach();
    });
  }

  bool claim(std::map<std::string, std::string> contents) {
    std::vector<std::string> types;
    for (const auto& [type, _] : contents) types.push_back(type);
    try {
      bus->run([&](sd_bus* b) {
        sd_bus_message* call = nullptr;
        check(sd_bus_message_new_method_call(b, &call, kRemoteDesktopName, session.c_str(), kRemoteDesktopSession,
                                             "SetSelection"),
              nullptr, "Offering the clipboard");
        sd_bus_message_open_container(call, 'a', "{sv}");
        sd_bus_message_open_container(call, 'e', "sv");
        sd_bus_message_append(call, "s", "mime-types");
        sd_bus_message_open_container(call, 'v', "as");
        sd_bus_message_open_container(call, 'a', "s");
        for (const auto& type : types) sd_bus_message_append(call, "s", type.c_str());
        sd_bus_message_close_container(call);
        sd_bus_message_close_container(call);
        sd_bus_message_close_container(call);
        sd_bus_message_close_container(call);
        sd_bus_error error = SD_BUS_ERROR_NULL;
        {
          // Set before the call: the compositor may ask for the contents at once.
          std::lock_guard lock(mutex);
          owned = contents;
          ownsSelection = true;
          pendingNotices += 1;
        }
        const int r = sd_bus_call(b, call, 0, &error, nullptr);
        sd_bus_message_unref(call);
        const std::string reason = error.message != nullptr ? error.message : "";
        sd_bus_error_free(&error);
        if (r < 0) throw remotedesktop::RemoteDesktopError("Offering the clipboard failed: " + reason);
      });
    } catch (const std::exception& e) {
      clipboardLog.warning(e.what());
      std::lock_guard lock(mutex);
      ownsSelection = false;
      owned.clear();
      pendingNotices = 0;
      return false;
    }
    changes += 1;
    return true;
  }
};

MutterPasteboard::MutterPasteboard() : state_(std::make_shared<State>()) {
  try {
    state_->bus = std::make_unique<BusThread>("clipboard");
    State* s = state_.get();
    s->bus->run([s](sd_bus* bus) {
      s->session = createRemoteDesktopSession(bus);
      check(sd_bus_match_signal(bus, nullptr, kRemoteDesktopName, s->session.c_str(), kRemoteDesktopSession,
                                "SelectionOwnerChanged", &State::onOwnerChanged, s),
            nullptr, "Watching the clipboard");
      check(sd_bus_match_signal(bus, nullptr, kRemoteDesktopName, s->session.c_str(), kRemoteDesktopSession,
                                "SelectionTransfer", &State::onTransfer, s),
            nullptr, "Watching the clipboard");
      callSession(bus, kRemoteDesktopName, s->session, kRemoteDesktopSession, "Start");
      sd_bus_error error = SD_BUS_ERROR_NULL;
      const int r = sd_bus_call_method(bus, kRemoteDesktopName, s->session.c_str(), kRemoteDesktopSession,
                                       "EnableClipboard", &error, nullptr, "a{sv}", 0);
      const std::string reason = error.message != nullptr ? error.message : "";
      sd_bus_error_free(&error);
      if (r < 0) throw remotedesktop::RemoteDesktopError("Enabling the clipboard failed: " + reason);
    });
  } catch (const std::exception& e) {
    throw PasteboardError(std::string("Couldn't reach the Wayland desktop's clipboard: ") + e.what());
  }
}

// The bus thread goes first: no signal handler runs after it.
MutterPasteboard::~MutterPasteboard() { state_->bus.reset(); }

std::int64_t MutterPasteboard::changeCount() const { return state_->changes; }

Task<std::optional<std::string>> MutterPasteboard::readText() {
  Completion<std::optional<std::string>> done;
  state_->read({kTextPlain, kUtf8String, "text/plain", "STRING"}, [done](std::optional<std::string> text) mutable {
    if (text) text = Unicode::replacingInvalidUtf8(*text);
    done.resolve(std::move(text));
  });
  co_return co_await done;
}

Task<std::vector<std::filesystem::path>> MutterPasteboard::readFileURLs() {
  Completion<std::vector<std::filesystem::path>> done;
  state_->read({kCopiedFiles}, [state = state_, done](std::optional<std::string> copied) mutable {
    if (copied) {
      done.resolve(FileUriList::fromCopiedFiles(*copied));
      return;
    }
    state->read({kUriList}, [done](std::optional<std::string> list) mutable {
      done.resolve(list ? FileUriList::fromUriList(*list) : std::vector<std::filesystem::path>{});
    });
  });
  co_return co_await done;
}

bool MutterPasteboard::writeText(const std::string& text) {
  return state_->claim({{kTextPlain, text}, {kUtf8String, text}});
}

bool MutterPasteboard::writeFileURLs(const std::vector<std::filesystem::path>& files) {
  return state_->claim({{kUriList, FileUriList::uriList(files)}, {kCopiedFiles, FileUriList::copiedFiles(files)}});
}

}  // namespace hx
