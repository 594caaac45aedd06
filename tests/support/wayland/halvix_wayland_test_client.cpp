// A Wayland client for the tests of the Wayland desktop backend. It shows one
// full-screen window of four coloured quarters (see wayland_test_client.h for
// the colours), and writes one line on standard output for each thing the
// compositor tells it:
//   shown W H            the first picture is on screen, W x H pixels
//   pointer-enter X Y    motion X Y    button CODE STATE    axis AXIS VALUE
//   keyboard-enter       key CODE STATE   (evdev codes, STATE 1 pressed)
//   selection TEXT       the clipboard's text, newlines as \n
//   copied               after a "copy TEXT" command on standard input
// A "paint BG X Y W H RGB ..." command (colours in hex) replaces the picture
// with BG and the given fills over it, in order, as one new frame.
// It ends when standard input closes or the compositor goes.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "xdg-shell-client-protocol.h"

namespace {

constexpr const char* kTextType = "text/plain;charset=utf-8";

struct Client {
  wl_display* display = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wmBase = nullptr;
  wl_seat* seat = nullptr;
  wl_data_device_manager* dataManager = nullptr;
  wl_data_device* dataDevice = nullptr;
  wl_pointer* pointer = nullptr;
  wl_keyboard* keyboard = nullptr;
  wl_surface* surface = nullptr;
  xdg_surface* xdgSurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wl_buffer* buffer = nullptr;
  int width = 0;
  int height = 0;
  bool shown = false;
  bool running = true;
  std::uint32_t inputSerial = 0;
  std::string copied;
  // The clipboard is this client's own while its source lives.
  wl_data_source* source = nullptr;
  std::vector<std::string> offerTypes;
  // The painted frames' buffers, taken in turn: the compositor may still
  // read the last ones while the next is drawn.
  struct Frame {
    wl_buffer* buffer = nullptr;
    std::uint32_t* pixels = nullptr;
  };
  std::vector<Frame> frames;
  std::size_t nextFrame = 0;
};

Client client;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += c;
    }
  }
  return out;
}

std::uint32_t colourAt(int x, int y, int width, int height) {
  const bool right = x >= width / 2;
  const bool bottom = y >= height / 2;
  if (!bottom) return right ? 0x00ff00u : 0xff0000u;
  return right ? 0xffffffu : 0x0000ffu;
}

void frameDone(void*, wl_callback* callback, std::uint32_t) {
  wl_callback_destroy(callback);
  if (client.shown) return;
  client.shown = true;
  say("shown " + std::to_string(client.width) + " " + std::to_string(client.height));
}
const wl_callback_listener frameListener = {frameDone};

void draw() {
  const int stride = client.width * 4;
  const int size = stride * client.height;
  const int fd = memfd_create("halvix-test-picture", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, size) != 0) {
    say("error no shared memory");
    client.running = false;
    return;
  }
  auto* pixels = static_cast<std::uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  for (int y = 0; y < client.height; ++y) {
    for (int x = 0; x < client.width; ++x) pixels[y * client.width + x] = colourAt(x, y, client.width, client.height);
  }
  munmap(pixels, size);
  wl_shm_pool* pool = wl_shm_create_pool(client.shm, fd, size);
  if (client.buffer) wl_buffer_destroy(client.buffer);
  client.buffer = wl_shm_pool_create_buffer(pool, 0, client.width, client.height, stride, WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  close(fd);
  wl_surface_attach(client.surface, client.buffer, 0, 0);
  wl_surface_damage_buffer(client.surface, 0, 0, client.width, client.height);
  wl_callback_add_listener(wl_surface_frame(client.surface), &frameListener, nullptr);
  wl_surface_commit(client.surface);
}

constexpr std::size_t kPaintedFrames = 4;

// One new frame of `background` with `fills` over it.
void paint(std::uint32_t background, const std::vector<std::array<long, 5>>& fills) {
  if (client.width <= 0 || client.height <= 0) return;
  const int stride = client.width * 4;
  const std::size_t size = std::size_t(stride) * std::size_t(client.height);
  if (client.frames.empty()) {
    const int fd = memfd_create("halvix-test-frames", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, off_t(size * kPaintedFrames)) != 0) {
      say("error no shared memory");
      client.running = false;
      return;
    }
    auto* all = static_cast<std::uint8_t*>(
        mmap(nullptr, size * kPaintedFrames, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    wl_shm_pool* pool = wl_shm_create_pool(client.shm, fd, int(size * kPaintedFrames));
    for (std::size_t i = 0; i < kPaintedFrames; ++i) {
      client.frames.push_back({wl_shm_pool_create_buffer(pool, int(size * i), client.width, client.height, stride,
                                                         WL_SHM_FORMAT_XRGB8888),
                               reinterpret_cast<std::uint32_t*>(all + size * i)});
    }
    wl_shm_pool_destroy(pool);
    close(fd);
  }
  const auto& frame = client.frames[client.nextFrame++ % client.frames.size()];
  std::uint32_t* pixels = frame.pixels;
  std::fill(pixels, pixels + std::size_t(client.width) * std::size_t(client.height), background);
  for (const auto& [x, y, w, h, colour] : fills) {
    const long x0 = std::max(0L, x);
    const long y0 = std::max(0L, y);
    const long x1 = std::min(long(client.width), x + w);
    const long y1 = std::min(long(client.height), y + h);
    for (long row = y0; row < y1; ++row) {
      std::fill(pixels + row * client.width + x0, pixels + row * client.width + std::max(x0, x1),
                std::uint32_t(colour));
    }
  }
  wl_surface_attach(client.surface, frame.buffer, 0, 0);
  wl_surface_damage_buffer(client.surface, 0, 0, client.width, client.height);
  wl_surface_commit(client.surface);
  wl_display_flush(client.display);
}

void paintCommand(const std::string& arguments) {
  std::istringstream in(arguments);
  std::string background;
  if (!(in >> background)) return;
  std::vector<std::array<long, 5>> fills;
  long x = 0;
  long y = 0;
  long w = 0;
  long h = 0;
  std::string colour;
  while (in >> x >> y >> w >> h >> colour) fills.push_back({x, y, w, h, std::stol(colour, nullptr, 16)});
  paint(std::uint32_t(std::stoul(background, nullptr, 16)), fills);
}

void wmPing(void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener wmListener = {wmPing};

void surfaceConfigure(void*, xdg_surface* surface, std::uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  if (client.width == 0 || client.height == 0) {
    client.width = 640;
    client.height = 480;
  }
  draw();
}
const xdg_surface_listener surfaceListener = {surfaceConfigure};

void toplevelConfigure(void*, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
  if (width > 0 && height > 0) {
    client.width = width;
    client.height = height;
  }
}
void toplevelClose(void*, xdg_toplevel*) { client.running = false; }
const xdg_toplevel_listener toplevelListener = {toplevelConfigure, toplevelClose};

// Rounded: the compositor keeps the fractions a remote pointer is given.
int coordinate(wl_fixed_t value) { return int(std::lround(wl_fixed_to_double(value))); }

void pointerEnter(void*, wl_pointer*, std::uint32_t serial, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
  client.inputSerial = serial;
  say("pointer-enter " + std::to_string(coordinate(x)) + " " + std::to_string(coordinate(y)));
}
void pointerLeave(void*, wl_pointer*, std::uint32_t, wl_surface*) {}
void pointerMotion(void*, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
  say("motion " + std::to_string(coordinate(x)) + " " + std::to_string(coordinate(y)));
}
void pointerButton(void*, wl_pointer*, std::uint32_t serial, std::uint32_t, std::uint32_t button, std::uint32_t state) {
  client.inputSerial = serial;
  say("button " + std::to_string(button) + " " + std::to_string(state));
}
void pointerAxis(void*, wl_pointer*, std::uint32_t, std::uint32_t axis, wl_fixed_t value) {
  say("axis " + std::to_string(axis) + " " + std::to_string(wl_fixed_to_double(value)));
}
void pointerFrame(void*, wl_pointer*) {}
void pointerAxisSource(void*, wl_pointer*, std::uint32_t) {}
void pointerAxisStop(void*, wl_pointer*, std::uint32_t, std::uint32_t) {}
void pointerAxisDiscrete(void*, wl_pointer*, std::uint32_t, std::int32_t) {}
const wl_pointer_listener pointerListener = {pointerEnter,      pointerLeave,    pointerMotion,      pointerButton,
                                             pointerAxis,       pointerFrame,    pointerAxisSource, pointerAxisStop,
                                             pointerAxisDiscrete};

void keyboardKeymap(void*, wl_keyboard*, std::uint32_t, int fd, std::uint32_t) { close(fd); }
void keyboardEnter(void*, wl_keyboard*, std::uint32_t serial, wl_surface*, wl_array*) {
  client.inputSerial = serial;
  say("keyboard-enter");
}
void keyboardLeave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
void keyboardKey(void*, wl_keyboard*, std::uint32_t serial, std::uint32_t, std::uint32_t key, std::uint32_t state) {
  client.inputSerial = serial;
  say("key " + std::to_string(key) + " " + std::to_string(state));
}
void keyboardModifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
void keyboardRepeat(void*, wl_keyboard*, std::int32_t, std::int32_t) {}
const wl_keyboard_listener keyboardListener = {keyboardKeymap, keyboardEnter,     keyboardLeave,
                                               keyboardKey,    keyboardModifiers, keyboardRepeat};

// A remote-desktop session's devices come and go with the session, and the
// seat's capabilities with them.
void seatCapabilities(void*, wl_seat* seat, std::uint32_t capabilities) {
  if (!(capabilities & WL_SEAT_CAPABILITY_POINTER) && client.pointer) {
    wl_pointer_release(client.pointer);
    client.pointer = nullptr;
  }
  if (!(capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && client.keyboard) {
    wl_keyboard_release(client.keyboard);
    client.keyboard = nullptr;
  }
  if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !client.pointer) {
    client.pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(client.pointer, &pointerListener, nullptr);
  }
  if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !client.keyboard) {
    client.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(client.keyboard, &keyboardListener, nullptr);
  }
}
void seatName(void*, wl_seat*, const char*) {}
const wl_seat_listener seatListener = {seatCapabilities, seatName};

void offerType(void*, wl_data_offer*, const char* type) { client.offerTypes.emplace_back(type); }
void offerSourceActions(void*, wl_data_offer*, std::uint32_t) {}
void offerAction(void*, wl_data_offer*, std::uint32_t) {}
const wl_data_offer_listener offerListener = {offerType, offerSourceActions, offerAction};

void deviceDataOffer(void*, wl_data_device*, wl_data_offer* offer) {
  client.offerTypes.clear();
  wl_data_offer_add_listener(offer, &offerListener, nullptr);
}
void deviceEnter(void*, wl_data_device*, std::uint32_t, wl_surface*, wl_fixed_t, wl_fixed_t, wl_data_offer*) {}
void deviceLeave(void*, wl_data_device*) {}
void deviceMotion(void*, wl_data_device*, std::uint32_t, wl_fixed_t, wl_fixed_t) {}
void deviceDrop(void*, wl_data_device*) {}

// Reads the offered text; the compositor hands it over from its owner, which
// is another process, so a blocking read cannot wait on this client.
void deviceSelection(void*, wl_data_device*, wl_data_offer* offer) {
  if (offer == nullptr) return;
  if (client.source != nullptr) {
    // Its own copy: reading it here would wait on this very thread.
    wl_data_offer_destroy(offer);
    return;
  }
  bool hasText = false;
  for (const auto& type : client.offerTypes) hasText = hasText || type == kTextType;
  if (!hasText) {
    wl_data_offer_destroy(offer);
    return;
  }
  int pipe[2];
  if (pipe2(pipe, O_CLOEXEC) != 0) return;
  wl_data_offer_receive(offer, kTextType, pipe[1]);
  close(pipe[1]);
  wl_display_flush(client.display);
  std::string text;
  char chunk[4096];
  for (;;) {
    pollfd p{pipe[0], POLLIN, 0};
    if (poll(&p, 1, 10'000) <= 0) break;
    const ssize_t got = read(pipe[0], chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, std::size_t(got));
  }
  close(pipe[0]);
  wl_data_offer_destroy(offer);
  say("selection " + escaped(text));
}
const wl_data_device_listener deviceListener = {deviceDataOffer, deviceEnter, deviceLeave,
                                                deviceMotion,    deviceDrop,  deviceSelection};

void sourceTarget(void*, wl_data_source*, const char*) {}
void sourceSend(void*, wl_data_source*, const char*, int fd) {
  std::size_t done = 0;
  while (done < client.copied.size()) {
    const ssize_t wrote = write(fd, client.copied.data() + done, client.copied.size() - done);
    if (wrote <= 0) break;
    done += std::size_t(wrote);
  }
  close(fd);
}
void sourceCancelled(void*, wl_data_source* source) {
  if (client.source == source) client.source = nullptr;
  wl_data_source_destroy(source);
}
const wl_data_source_listener sourceListener = {sourceTarget, sourceSend, sourceCancelled};

void copy(const std::string& text) {
  client.copied = text;
  wl_data_source* source = wl_data_device_manager_create_data_source(client.dataManager);
  wl_data_source_add_listener(source, &sourceListener, nullptr);
  client.source = source;
  wl_data_source_offer(source, kTextType);
  wl_data_device_set_selection(client.dataDevice, source, client.inputSerial);
  wl_display_roundtrip(client.display);
  say("copied");
}

void global(void*, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
  const std::string which = interface;
  if (which == wl_compositor_interface.name) {
    client.compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
  } else if (which == wl_shm_interface.name) {
    client.shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  } else if (which == xdg_wm_base_interface.name) {
    client.wmBase = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    xdg_wm_base_add_listener(client.wmBase, &wmListener, nullptr);
  } else if (which == wl_seat_interface.name) {
    client.seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, version < 5 ? version : 5));
    wl_seat_add_listener(client.seat, &seatListener, nullptr);
  } else if (which == wl_data_device_manager_interface.name) {
    client.dataManager = static_cast<wl_data_device_manager*>(
        wl_registry_bind(registry, name, &wl_data_device_manager_interface, 3));
  }
}
void globalRemove(void*, wl_registry*, std::uint32_t) {}
const wl_registry_listener registryListener = {global, globalRemove};

// Handles one line of standard input; false once it closed.
bool readCommand(std::string& pending) {
  char chunk[1024];
  const ssize_t got = read(STDIN_FILENO, chunk, sizeof chunk);
  if (got <= 0) return false;
  pending.append(chunk, std::size_t(got));
  for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
    const std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    if (line.rfind("copy ", 0) == 0) copy(line.substr(5));
    if (line.rfind("paint ", 0) == 0) paintCommand(line.substr(6));
  }
  return true;
}

}  // namespace

int main() {
  client.display = wl_display_connect(nullptr);
  if (client.display == nullptr) {
    say("error no Wayland display");
    return 1;
  }
  wl_registry* registry = wl_display_get_registry(client.display);
  wl_registry_add_listener(registry, &registryListener, nullptr);
  wl_display_roundtrip(client.display);
  if (!client.compositor || !client.shm || !client.wmBase || !client.seat || !client.dataManager) {
    say("error the compositor lacks a global this client needs");
    return 1;
  }
  client.dataDevice = wl_data_device_manager_get_data_device(client.dataManager, client.seat);
  wl_data_device_add_listener(client.dataDevice, &deviceListener, nullptr);
  client.surface = wl_compositor_create_surface(client.compositor);
  client.xdgSurface = xdg_wm_base_get_xdg_surface(client.wmBase, client.surface);
  xdg_surface_add_listener(client.xdgSurface, &surfaceListener, nullptr);
  client.toplevel = xdg_surface_get_toplevel(client.xdgSurface);
  xdg_toplevel_add_listener(client.toplevel, &toplevelListener, nullptr);
  xdg_toplevel_set_title(client.toplevel, "Halvix test pattern");
  xdg_toplevel_set_fullscreen(client.toplevel, nullptr);
  wl_surface_commit(client.surface);

  std::string pending;
  bool inputOpen = true;
  while (client.running) {
    while (wl_display_prepare_read(client.display) != 0) wl_display_dispatch_pending(client.display);
    wl_display_flush(client.display);
    pollfd fds[2] = {{wl_display_get_fd(client.display), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int n = poll(fds, inputOpen ? 2 : 1, -1);
    if (n < 0) {
      wl_display_cancel_read(client.display);
      continue;
    }
    if (fds[0].revents & POLLIN) {
      if (wl_display_read_events(client.display) != 0) break;
    } else {
      wl_display_cancel_read(client.display);
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) break;
    if (wl_display_dispatch_pending(client.display) < 0) break;
    if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      inputOpen = readCommand(pending);
      if (!inputOpen) break;
    }
  }
  wl_display_disconnect(client.display);
  return 0;
}
