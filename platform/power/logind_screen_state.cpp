#include "platform/power/logind_screen_state.h"

#include <stdlib.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <functional>

#include "platform/power/bus_connection.h"
#include "platform/runtime/log.h"

namespace hx {

namespace {

const Logger sessionLog("power");

constexpr const char* kSessionLogind = "org.freedesktop.login1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

using SessionHandler = std::function<void(sd_bus_message*)>;

int callSessionHandler(sd_bus_message* message, void* userdata, sd_bus_error*) {
  (*static_cast<SessionHandler*>(userdata))(message);
  return 0;
}

void destroySessionHandler(void* userdata) { delete static_cast<SessionHandler*>(userdata); }

// The slot owns the handler; dropping the slot cancels the call or match.
struct SessionSlot {
  sd_bus_slot* slot = nullptr;
  SessionSlot() = default;
  SessionSlot(const SessionSlot&) = delete;
  SessionSlot& operator=(const SessionSlot&) = delete;
  ~SessionSlot() { sd_bus_slot_unref(slot); }
  void reset(sd_bus_slot* next = nullptr) {
    sd_bus_slot_unref(slot);
    slot = next;
  }
};

bool adoptSlot(SessionSlot& into, int r, sd_bus_slot* slot, SessionHandler* handler, const char* what) {
  if (r < 0) {
    delete handler;
    sessionLog.warning(std::string("couldn't ask logind for ") + what + ": " + std::strerror(-r));
    return false;
  }
  sd_bus_slot_set_destroy_callback(slot, destroySessionHandler);
  into.reset(slot);
  return true;
}

std::string busErrorText(const sd_bus_error* error) {
  return error->message ? error->message : (error->name ? error->name : "unknown error");
}

}  // namespace

struct LogindScreenState::Bus {
  std::string path;
  SessionSlot lookup;
  SessionSlot changes;
  SessionSlot read;
};

LogindScreenState::LogindScreenState(EventLoop& loop, std::optional<std::string> sessionID,
                                     const std::string& busAddress)
    : loop_(loop), bus_(std::make_unique<Bus>()) {
  if (!sessionID || sessionID->empty()) return;
  connection_ = power_detail::BusConnection::open(loop, busAddress);
  if (!connection_) return;
  // The object path encodes the identifier; logind's own answer avoids
  // guessing at the encoding.
  auto* handler = new SessionHandler(lifetime_.guard([this, id = *sessionID](sd_bus_message* reply) {
    const char* path = nullptr;
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
      sessionLog.warning("logind doesn't know session " + id + ": " + busErrorText(error));
    } else if (sd_bus_message_read(reply, "o", &path) >= 0 && path) {
      found(path);
    }
  }));
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_call_method_async(connection_->bus(), &slot, kSessionLogind, "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "GetSession", callSessionHandler, handler,
                                         "s", sessionID->c_str());
  if (adoptSlot(bus_->lookup, r, slot, handler, "the login session")) connection_->kick();
}

LogindScreenState::~LogindScreenState() {
  // Slots before the connection: their handlers must never run again.
  bus_.reset();
  connection_.reset();
}

std::optional<std::string> LogindScreenState::currentSessionID() {
  const char* id = ::getenv("XDG_SESSION_ID");
  if (id == nullptr || *id == '\0') return std::nullopt;
  return std::string(id);
}

void LogindScreenState::found(const std::string& path) {
  bus_->path = path;
  auto* handler = new SessionHandler(lifetime_.guard([this](sd_bus_message* message) {
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) >= 0 && interface && std::strcmp(interface, kSessionInterface) == 0) {
      refresh();
    }
  }));
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_match_signal_async(connection_->bus(), &slot, kSessionLogind, path.c_str(),
                                          kPropertiesInterface, "PropertiesChanged", callSessionHandler, nullptr,
                                          handler);
  adoptSlot(bus_->changes, r, slot, handler, "session changes");
  refresh();
}

void LogindScreenState::refresh() {
  auto* handler = new SessionHandler(lifetime_.guard([this](sd_bus_message* reply) {
    if (const sd_bus_error* error = sd_bus_message_get_error(reply)) {
      sessionLog.warning("couldn't read the login session's state: " + busErrorText(error));
      return;
    }
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) return;
    while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(reply, "s", &name) < 0) return;
      const bool wanted = std::strcmp(name, "LockedHint") == 0 || std::strcmp(name, "Active") == 0;
      int value = 0;
      if (wanted && sd_bus_message_read(reply, "v", "b", &value) >= 0) {
        (std::strcmp(name, "LockedHint") == 0 ? locked_ : active_) = value != 0;
      } else if (sd_bus_message_skip(reply, "v") < 0) {
        return;
      }
      sd_bus_message_exit_container(reply);
    }
  }));
  sd_bus_slot* slot = nullptr;
  const int r = sd_bus_call_method_async(connection_->bus(), &slot, kSessionLogind, bus_->path.c_str(), kPropertiesInterface,
                                         "GetAll", callSessionHandler, handler, "s", kSessionInterface);
  if (adoptSlot(bus_->read, r, slot, handler, "the login session's state")) connection_->kick();
}

DesktopLockState LogindScreenState::screenState() const {
  loop_.checkCurrent();
  if (locked_.value_or(false)) return DesktopLockState::locked;
  if (active_.value_or(false)) return DesktopLockState::unlocked;
  return DesktopLockState::unknown;
}

}  // namespace hx
