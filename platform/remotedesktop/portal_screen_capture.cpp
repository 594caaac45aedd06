#include "platform/remotedesktop/portal_screen_capture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/remotedesktop/bus_thread.h"
#include "platform/remotedesktop/mutter_calls.h"
#include "platform/remotedesktop/pipewire_screen_stream.h"
#include "platform/runtime/folders.h"
#include "platform/runtime/log.h"

namespace hx::capture {
namespace {

using namespace remotedesktop_detail;

const Logger portalLog("capture");

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kScreenCastPortal = "org.freedesktop.portal.ScreenCast";
// The person may take a while to answer the desktop's question.
constexpr std::chrono::seconds kApprovalLimit{120};
// Until a share tells the chosen screen's size.
constexpr std::pair<int, int> kUnknownSize{1920, 1080};
// A restore token is a short printable name; anything else in the file is damage.
constexpr std::size_t kTokenLimit = 512;

// The portal's SelectSources values.
constexpr std::uint32_t kMonitorSource = 1;
constexpr std::uint32_t kCursorHidden = 1;
constexpr std::uint32_t kCursorEmbedded = 2;
constexpr std::uint32_t kPersistUntilRevoked = 2;

struct PortalReply {
  sd_bus_message* m = nullptr;
  ~PortalReply() { sd_bus_message_unref(m); }
};
struct PortalBusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~PortalBusError() { sd_bus_error_free(&e); }
};

bool tokenLooksRight(const std::string& token) {
  return !token.empty() && token.size() <= kTokenLimit && std::all_of(token.begin(), token.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

std::string fileNamePart(const std::string& name) {
  std::string out;
  for (char c : name.substr(0, 64)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(plain ? c : '_');
  }
  return out.empty() ? "none" : out;
}

void appendEntry(sd_bus_message* m, const char* key, const char* type, const void* value) {
  check(sd_bus_message_open_container(m, 'e', "sv"), nullptr, "Asking the desktop portal");
  check(sd_bus_message_append_basic(m, 's', key), nullptr, "Asking the desktop portal");
  check(sd_bus_message_open_container(m, 'v', type), nullptr, "Asking the desktop portal");
  check(sd_bus_message_append_basic(m, type[0], value), nullptr, "Asking the desktop portal");
  check(sd_bus_message_close_container(m), nullptr, "Asking the desktop portal");
  check(sd_bus_message_close_container(m), nullptr, "Asking the desktop portal");
}

// One option of a request's a{sv}.
struct Option {
  std::string key;
  char type;  // 's', 'u' or 'b'
  std::string text;
  std::uint32_t number = 0;
};

// What a Response carries that a share needs.
struct Results {
  std::string sessionHandle;
  std::string restoreToken;
  std::optional<std::uint32_t> node;
  std::optional<std::pair<int, int>> size;
};

void readStreams(sd_bus_message* m, Results& results) {
  if (sd_bus_message_enter_container(m, 'a', "(ua{sv})") <= 0) return;
  while (sd_bus_message_enter_container(m, 'r', "ua{sv}") > 0) {
    std::uint32_t node = 0;
    sd_bus_message_read(m, "u", &node);
    if (!results.node) results.node = node;
    sd_bus_message_enter_container(m, 'a', "{sv}");
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(m, "s", &key);
      int width = 0;
      int height = 0;
      if (key != nullptr && std::strcmp(key, "size") == 0 && sd_bus_message_read(m, "v", "(ii)", &width, &height) >= 0) {
        if (width > 0 && height > 0 && !results.size) results.size = std::pair{width, height};
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
}

Results readResults(sd_bus_message* m) {
  Results results;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return results;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    const std::string name = key != nullptr ? key : "";
    const char* text = nullptr;
    if ((name == "session_handle" || name == "restore_token") && sd_bus_message_read(m, "v", "s", &text) >= 0) {
      (name == "session_handle" ? results.sessionHandle : results.restoreToken) = text != nullptr ? text : "";
    } else if (name == "streams" && sd_bus_message_enter_container(m, 'v', "a(ua{sv})") > 0) {
      readStreams(m, results);
      sd_bus_message_exit_container(m);
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  return results;
}

// One screen share through the portal, on the bus thread: CreateSession,
// SelectSources (with the kept token), Start (where the desktop may ask the
// person), then OpenPipeWireRemote. Each request answers with a Response
// signal on a request object whose path follows from this connection's name
// and the request's token, watched before the request goes.
class PortalCast {
 public:
  PortalCast(sd_bus* bus, StreamOpening opening, PortalScreenGrant grant, bool showsCursor)
      : bus_(bus), opening_(std::move(opening)), grant_(std::move(grant)), showsCursor_(showsCursor) {}

  void begin() {
    const char* unique = nullptr;
    check(sd_bus_get_unique_name(bus_, &unique), nullptr, "Reaching the desktop portal");
    sender_ = unique + 1;
    std::replace(sender_.begin(), sender_.end(), '.', '_');
    request("CreateSession", {{"session_handle_token", 's', "halvix_share"}},
            [this](const Results& results) { selectSources(results.sessionHandle); });
  }

 private:
  void selectSources(const std::string& session) {
    if (session.empty()) return fail("The desktop portal did not start a screen-sharing session.");
    session_ = session;
    check(sd_bus_match_signal(bus_, nullptr, nullptr, session_.c_str(), "org.freedesktop.portal.Session", "Closed",
                              &PortalCast::onClosed, this),
          nullptr, "Watching the screen-sharing session");
    std::vector<Option> options = {{"types", 'u', "", kMonitorSource},
                                   {"multiple", 'b', "", 0},
                                   {"cursor_mode", 'u', "", cursorMode()},
                                   {"persist_mode", 'u', "", kPersistUntilRevoked}};
    if (const auto saved = grant_.load()) options.push_back({"restore_token", 's', saved->restoreToken});
    request("SelectSources", options, [this](const Results&) { start(); });
  }

  void start() {
    request("Start", {}, [this](const Results& results) {
      if (!results.node) return fail("The desktop portal shared no screen.");
      if (!results.restoreToken.empty()) {
        try {
          grant_.save({results.restoreToken, results.size});
        } catch (const std::exception& e) {
          portalLog.warning(std::string("the screen-sharing approval is not kept: ") + e.what());
        }
      }
      openRemote(*results.node);
    });
  }

  void openRemote(std::uint32_t node) {
    const std::string what = "Opening the shared screen's PipeWire connection";
    PortalBusError error;
    PortalReply reply;
    check(sd_bus_call_method(bus_, kPortalName, kPortalPath, kScreenCastPortal, "OpenPipeWireRemote", &error.e,
                             &reply.m, "oa{sv}", session_.c_str(), 0),
          &error.e.message, what);
    int fd = -1;
    check(sd_bus_message_read(reply.m, "h", &fd), nullptr, what);
    const int owned = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    check(owned < 0 ? -errno : 0, nullptr, what);
    ready_ = true;
    opening_.ready(node, owned, std::nullopt);
  }

  std::uint32_t cursorMode() const {
    if (!showsCursor_) return kCursorHidden;
    std::uint32_t available = 0;
    PortalBusError error;
    if (sd_bus_get_property_trivial(bus_, kPortalName, kPortalPath, kScreenCastPortal, "AvailableCursorModes",
                                    &error.e, 'u', &available) < 0) {
      return kCursorHidden;
    }
    return (available & kCursorEmbedded) != 0 ? kCursorEmbedded : kCursorHidden;
  }

  using Answer = std::function<void(const Results&)>;

  void request(const char* method, const std::vector<Option>& options, Answer answer) {
    const std::string what = std::string("Asking the desktop portal (") + method + ")";
    const std::string token = "halvix" + std::to_string(++requests_);
    const std::string path = "/org/freedesktop/portal/desktop/request/" + sender_ + "/" + token;
    answer_ = std::move(answer);
    check(sd_bus_match_signal(bus_, nullptr, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                              &PortalCast::onResponse, this),
          nullptr, what);
    PortalReply call;
    check(sd_bus_message_new_method_call(bus_, &call.m, kPortalName, kPortalPath, kScreenCastPortal, method),
          nullptr, what);
    if (std::strcmp(method, "CreateSession") != 0) {
      check(sd_bus_message_append(call.m, "o", session_.c_str()), nullptr, what);
    }
    if (std::strcmp(method, "Start") == 0) check(sd_bus_message_append(call.m, "s", ""), nullptr, what);
    check(sd_bus_message_open_container(call.m, 'a', "{sv}"), nullptr, what);
    appendEntry(call.m, "handle_token", "s", token.c_str());
    for (const auto& option : options) {
      if (option.type == 's') {
        appendEntry(call.m, option.key.c_str(), "s", option.text.c_str());
      } else {
        const int flag = option.number != 0;
        appendEntry(call.m, option.key.c_str(), option.type == 'b' ? "b" : "u",
                    option.type == 'b' ? static_cast<const void*>(&flag) : &option.number);
      }
    }
    check(sd_bus_message_close_container(call.m), nullptr, what);
    PortalBusError error;
    PortalReply reply;
    check(sd_bus_call(bus_, call.m, 0, &error.e, &reply.m), &error.e.message, what);
  }

  static int onResponse(sd_bus_message* m, void* data, sd_bus_error*) {
    auto* self = static_cast<PortalCast*>(data);
    std::uint32_t code = 2;
    if (sd_bus_message_read(m, "u", &code) < 0) code = 2;
    Answer answer = std::move(self->answer_);
    self->answer_ = nullptr;
    if (!answer) return 0;
    if (code == 1) {
      self->fail("Sharing the screen was not allowed at the computer. Approve it there when the desktop asks.");
      return 0;
    }
    if (code != 0) {
      self->fail("The desktop portal refused to share the screen.");
      return 0;
    }
    try {
      answer(readResults(m));
    } catch (...) {
      self->failWith(std::current_exception());
    }
    return 0;
  }

  static int onClosed(sd_bus_message*, void* data, sd_bus_error*) {
    auto* self = static_cast<PortalCast*>(data);
    if (self->ready_) {
      self->opening_.ended("The desktop stopped sharing its screen.");
    } else {
      self->fail("The desktop portal closed the screen-sharing session.");
    }
    return 0;
  }

  void fail(const std::string& reason) { failWith(std::make_exception_ptr(CaptureError(reason))); }

 public:
  void failWith(std::exception_ptr error) { opening_.failed(error); }

 private:

  sd_bus* const bus_;
  const StreamOpening opening_;
  const PortalScreenGrant grant_;
  const bool showsCursor_;
  std::string sender_;
  std::string session_;
  int requests_ = 0;
  Answer answer_;
  bool ready_ = false;
};

PixelRect monitorFrame(const display::DisplayRect& r) {
  return {double(r.x), double(r.y), double(r.width), double(r.height)};
}

// The display that stands for the screen the person picks, where the
// compositor lists none.
constexpr std::uint32_t kChosenScreenID = 1;

class PortalScreenCaptureSource final : public ScreenCaptureSource {
 public:
  explicit PortalScreenCaptureSource(std::filesystem::path grantFile)
      : grant_(std::move(grantFile)), bus_(std::make_unique<BusThread>("display list")) {}

  std::vector<Display> displays() override {
    std::vector<Display> out;
    for (const auto& monitor : monitors()) {
      out.push_back({displayIDOf(monitor.connector), monitorFrame(monitor.bounds), monitor.primary});
    }
    if (out.empty()) {
      const auto saved = grant_.load();
      const auto [width, height] = saved && saved->size ? *saved->size : kUnknownSize;
      out.push_back({kChosenScreenID, {0, 0, double(width), double(height)}, true});
    }
    if (std::none_of(out.begin(), out.end(), [](const Display& d) { return d.main; })) out.front().main = true;
    return out;
  }

  std::optional<Window> window(std::uint32_t) override { return std::nullopt; }

  std::optional<PixelRect> displayBounds(std::uint32_t displayID) override {
    for (const auto& display : displays()) {
      if (display.displayID == displayID) return display.frame;
    }
    return std::nullopt;
  }

  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamOutput> output, EventLoop& queue) override {
    if (filter.window) throw CaptureError("Sharing one window is not offered on a Wayland desktop.");
    if (!filter.display) throw CaptureError("No display to share was given.");
    const bool cursor = configuration.showsCursor;
    StreamOpener opener = [grant = grant_, cursor](sd_bus* bus, StreamOpening opening) -> std::shared_ptr<void> {
      auto cast = std::make_shared<PortalCast>(bus, std::move(opening), grant, cursor);
      // Kept even when a request fails: the watches it made point at it.
      try {
        cast->begin();
      } catch (...) {
        cast->failWith(std::current_exception());
      }
      return cast;
    };
    return makePipeWireScreenStream({"screen shared through the desktop portal", std::move(opener), kApprovalLimit},
                                    configuration, std::move(output), queue);
  }

 private:
  // The compositor's monitors, where it lists them.
  std::vector<Monitor> monitors() {
    try {
      return bus_->run([](sd_bus* bus) { return currentMonitors(bus); });
    } catch (const std::exception&) {
      return {};
    }
  }

  const PortalScreenGrant grant_;
  std::unique_ptr<BusThread> bus_;
};

}  // namespace

std::filesystem::path PortalScreenGrant::fileFor(const std::filesystem::path& stateFolder, const std::string& desktop,
                                                 const std::string& waylandDisplay) {
  return stateFolder / "screen-sharing" / (fileNamePart(desktop) + "-" + fileNamePart(waylandDisplay) + ".grant");
}

std::optional<PortalScreenGrant::Saved> PortalScreenGrant::load() const {
  std::ifstream in(file_);
  if (!in) return std::nullopt;
  Saved saved;
  std::string sizeLine;
  if (!std::getline(in, saved.restoreToken) || !tokenLooksRight(saved.restoreToken)) return std::nullopt;
  if (std::getline(in, sizeLine)) {
    int width = 0;
    int height = 0;
    char by = 0;
    std::istringstream size(sizeLine);
    if (size >> width >> by >> height && by == 'x' && width > 0 && height > 0 && width <= 32768 && height <= 32768) {
      saved.size = std::pair{width, height};
    }
  }
  return saved;
}

void PortalScreenGrant::save(const Saved& saved) const {
  if (!tokenLooksRight(saved.restoreToken)) throw CaptureError("The desktop portal gave an unusable restore token.");
  try {
    ensurePrivateFolder(file_.parent_path());
  } catch (const std::exception& e) {
    throw CaptureError(e.what());
  }
  std::string text = saved.restoreToken + "\n";
  if (saved.size) text += std::to_string(saved.size->first) + "x" + std::to_string(saved.size->second) + "\n";
  const std::filesystem::path temporary = file_.string() + ".new";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw CaptureError("Couldn't write " + temporary.string() + ": " + std::strerror(errno));
  const bool written = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw CaptureError("Couldn't write " + file_.string() + ".");
  }
}

void PortalScreenGrant::forget() const {
  std::error_code ignored;
  std::filesystem::remove(file_, ignored);
}

std::unique_ptr<ScreenCaptureSource> makePortalScreenCaptureSource(std::filesystem::path grantFile) {
  return std::make_unique<PortalScreenCaptureSource>(std::move(grantFile));
}

bool desktopPortalAvailable() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  PortalReply reply;
  bool found = false;
  for (const char* method : {"ListNames", "ListActivatableNames"}) {
    sd_bus_message_unref(reply.m);
    reply.m = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
                           nullptr, &reply.m, "") < 0) {
      continue;
    }
    char** names = nullptr;
    if (sd_bus_message_read_strv(reply.m, &names) < 0) continue;
    for (char** name = names; name != nullptr && *name != nullptr; ++name) {
      found = found || std::strcmp(*name, kPortalName) == 0;
      std::free(*name);
    }
    std::free(names);
    if (found) break;
  }
  sd_bus_flush_close_unref(bus);
  return found;
}

}  // namespace hx::capture
