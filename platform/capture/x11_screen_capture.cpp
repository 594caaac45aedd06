#include "platform/capture/x11_screen_capture.h"

#include <sys/mman.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/capture/frame_credit.h"
#include "platform/capture/nv12_conversion.h"
#include "platform/capture/queued_capture_stream.h"
#include "platform/display/randr_display_server.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/log.h"
#include "platform/windowlist/x11_window_list.h"

namespace hx::capture {
namespace {

const Logger kCaptureLog("capture");

// A picture at full size is grabbed in bands of about this many bytes, all
// asked for at once, so the server copies the next band while the last one
// is converted.
constexpr std::size_t kBandBytes = 1 << 20;
// Damage in more pieces than this is grabbed as its bounding rectangle.
constexpr std::size_t kMostDamageRects = 32;
// Damage over this share of the picture is grabbed whole: copying the rest
// from the last picture would save less than it costs.
constexpr double kMostDamagedShare = 0.85;

// A still screen's idle samples come this often rather than at the frame
// rate: their owner passes on one every half second at most, and a change
// is grabbed when its damage event comes, not at the next tick.
constexpr Seconds kIdleSampleSpacing{0.1};

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <class R>
using Reply = std::unique_ptr<R, FreeReply>;

template <class R>
Reply<R> take(R* reply, xcb_generic_error_t* error) {
  std::free(error);
  return Reply<R>(reply);
}

struct XConnection {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;

  XConnection() = default;
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  ~XConnection() {
    if (c) xcb_disconnect(c);
  }

  void open(const std::string& name) {
    int screenNumber = 0;
    c = xcb_connect(name.c_str(), &screenNumber);
    if (xcb_connection_has_error(c)) {
      throw CaptureError("Can't connect to the X display " + name + ".");
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screenNumber && roots.rem; ++i) xcb_screen_next(&roots);
    screen = roots.data;
  }

  xcb_window_t root() const { return screen->root; }

  bool hasExtension(xcb_extension_t& extension) const {
    const auto* data = xcb_get_extension_data(c, &extension);
    return data && data->present;
  }
  std::uint8_t firstEvent(xcb_extension_t& extension) const {
    return xcb_get_extension_data(c, &extension)->first_event;
  }

  xcb_atom_t atom(const char* name) const {
    auto reply = take(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, std::strlen(name), name), nullptr), nullptr);
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
};

PixelRect frameOf(const display::DisplayRect& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width),
          static_cast<double>(r.height)};
}

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  const double left = std::max(a.x, b.x);
  const double top = std::max(a.y, b.y);
  const double right = std::min(a.x + a.width, b.x + b.width);
  const double bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return {left, top, 0, 0};
  return {left, top, right - left, bottom - top};
}

// The rectangle widened to whole chroma samples (even edges), within a
// picture of `width` x `height` (both even).
Placement evenCover(const PixelRect& r, int width, int height) {
  const int x0 = std::clamp(static_cast<int>(std::floor(r.x)) & ~1, 0, width);
  const int y0 = std::clamp(static_cast<int>(std::floor(r.y)) & ~1, 0, height);
  const int x1 = std::clamp((static_cast<int>(std::ceil(r.x + r.width)) + 1) & ~1, 0, width);
  const int y1 = std::clamp((static_cast<int>(std::ceil(r.y + r.height)) + 1) & ~1, 0, height);
  return {x0, y0, x1 - x0, y1 - y0};
}

// What of a full-size picture of `width` x `height` must be grabbed again
// after `changes` (content units from the content's origin): the changed
// rectangles on even edges, their bounding rectangle when there are many,
// or the whole picture when most of it changed.
std::vector<Placement> regrabAreas(const std::vector<PixelRect>& changes, int width, int height) {
  const std::vector<Placement> whole{{0, 0, width, height}};
  std::vector<Placement> areas;
  for (const auto& change : changes) {
    const Placement area = evenCover(change, width, height);
    if (area.width > 0 && area.height > 0) areas.push_back(area);
  }
  if (areas.size() > kMostDamageRects) {
    int x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (const auto& a : areas) {
      x0 = std::min(x0, a.x);
      y0 = std::min(y0, a.y);
      x1 = std::max(x1, a.x + a.width);
      y1 = std::max(y1, a.y + a.height);
    }
    areas = {{x0, y0, x1 - x0, y1 - y0}};
  }
  double covered = 0;
  for (const auto& a : areas) covered += static_cast<double>(a.width) * a.height;
  if (covered > kMostDamagedShare * width * height) return whole;
  return areas;
}

struct WindowQuery {
  xcb_get_geometry_cookie_t geometry;
  xcb_translate_coordinates_cookie_t origin;
};

WindowQuery askFrame(const XConnection& x, xcb_window_t window) {
  return {xcb_get_geometry(x.c, window), xcb_translate_coordinates(x.c, window, x.root(), 0, 0)};
}

// Where the window lies on the screen; absent when it no longer exists.
std::optional<PixelRect> frameOf(const XConnection& x, const WindowQuery& query) {
  auto geometry = take(xcb_get_geometry_reply(x.c, query.geometry, nullptr), nullptr);
  auto origin = take(xcb_translate_coordinates_reply(x.c, query.origin, nullptr), nullptr);
  if (!geometry || !origin) return std::nullopt;
  return PixelRect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                   static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
}

// Grabs reach the shared memory as 32-bit little-endian BGRX; any other
// layout of the root window is refused up front.
void requireBgrx(const XConnection& x) {
  const auto* setup = xcb_get_setup(x.c);
  bool thirtyTwoBits = false;
  for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
       xcb_format_next(&formats)) {
    if (formats.data->depth == x.screen->root_depth)
      thirtyTwoBits = formats.data->bits_per_pixel == 32;
  }
  if (!thirtyTwoBits || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
      (x.screen->root_depth != 24 && x.screen->root_depth != 32)) {
    throw CaptureError("Screen capture needs a 24-bit colour X display.");
  }
}

void requireExtensions(const XConnection& x) {
  if (!x.hasExtension(xcb_shm_id))
    throw CaptureError("Screen capture needs the X server's MIT-SHM extension.");
  auto shm = take(xcb_shm_query_version_reply(x.c, xcb_shm_query_version(x.c), nullptr), nullptr);
  if (!shm || (shm->major_version == 1 && shm->minor_version < 2)) {
    throw CaptureError("Screen capture needs MIT-SHM 1.2 or later.");
  }
  if (!x.hasExtension(xcb_damage_id) || !x.hasExtension(xcb_xfixes_id)) {
    throw CaptureError("Screen capture needs the X server's DAMAGE and XFIXES extensions.");
  }
  // Both must be announced before their requests may be used.
  take(xcb_xfixes_query_version_reply(x.c, xcb_xfixes_query_version(x.c, 5, 0), nullptr), nullptr);
  take(xcb_damage_query_version_reply(x.c, xcb_damage_query_version(x.c, 1, 1), nullptr), nullptr);
}

// One shared memory segment the server writes grabs into.
class SharedSegment {
 public:
  ~SharedSegment() { release(); }

  void attach(xcb_connection_t* c, std::size_t size) {
    release();
    const int fd = memfd_create("hx-screen-capture", MFD_CLOEXEC);
    if (fd < 0) throw CaptureError("Can't make shared memory for screen capture.");
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
      close(fd);
      throw CaptureError("Can't make shared memory for screen capture.");
    }
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
      close(fd);
      throw CaptureError("Can't make shared memory for screen capture.");
    }
    c_ = c;
    data_ = static_cast<std::uint8_t*>(data);
    size_ = size;
    seg_ = xcb_generate_id(c);
    // xcb sends the descriptor and closes it; the mapping keeps the memory.
    if (auto* error = xcb_request_check(c, xcb_shm_attach_fd_checked(c, seg_, fd, 0))) {
      std::free(error);
      seg_ = 0;
      release();
      throw CaptureError("The X server refused the shared memory for screen capture.");
    }
  }

  void release() {
    if (seg_ && c_ && !xcb_connection_has_error(c_)) xcb_shm_detach(c_, seg_);
    seg_ = 0;
    if (data_) munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  xcb_shm_seg_t seg() const { return seg_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A stream's working state. It lives on the stream's loop and is touched
// only there.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(EventLoop& queue, std::string displayName,
             std::shared_ptr<display::DisplayGeometry> displays, ContentFilter filter,
             StreamConfiguration configuration, std::weak_ptr<StreamOutput> output)
      : queue_(queue),
        displayName_(std::move(displayName)),
        displays_(std::move(displays)),
        filter_(std::move(filter)),
        configuration_(configuration),
        output_(std::move(output)),
        interval_(1.0 / std::max(configuration.fps, 1)),
        // One picture more than the depth: the stream keeps the last one
        // for idle samples.
        pool_(configuration.queueDepth + 1),
        credit_(configuration.fps, queue.now()) {}

  void start() {
    if (running_ || ended_) return;
    x_.open(displayName_);
    requireExtensions(x_);
    requireBgrx(x_);
    rootWidth_ = x_.screen->width_in_pixels;
    rootHeight_ = x_.screen->height_in_pixels;
    damageEvent_ = x_.firstEvent(xcb_damage_id) + XCB_DAMAGE_NOTIFY;
    damage_ = xcb_generate_id(x_.c);
    xcb_damage_create(x_.c, damage_, x_.root(), XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    region_ = xcb_generate_id(x_.c);
    xcb_xfixes_create_region(x_.c, region_, 0, nullptr);
    if (x_.hasExtension(xcb_randr_id)) {
      randrEvent_ = x_.firstEvent(xcb_randr_id);
      xcb_randr_select_input(
          x_.c, x_.root(),
          XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
              XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE | XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
    }
    if (filter_.window) {
      const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      if (auto* error = xcb_request_check(
              x_.c, xcb_change_window_attributes_checked(x_.c, filter_.window->windowID,
                                                         XCB_CW_EVENT_MASK, &mask))) {
        std::free(error);
        throw CaptureError("The window to capture no longer exists.");
      }
    } else {
      readDisplayFrame();
    }
    segment_.attach(x_.c, static_cast<std::size_t>(rootWidth_) * rootHeight_ * 4);
    watch_ = queue_.watch(xcb_get_file_descriptor(x_.c), FdEvents::readable,
                          [weak = weak_from_this()](FdEvents) {
                            if (auto self = weak.lock()) self->drainEvents();
                          });
    running_ = true;
    scheduleTick(queue_.now());
  }

  void stop() {
    ended_ = true;
    running_ = false;
    watch_.cancel();
    tick_.cancel();
    segment_.release();
    if (x_.c && !xcb_connection_has_error(x_.c)) {
      xcb_damage_destroy(x_.c, damage_);
      xcb_xfixes_destroy_region(x_.c, region_);
      xcb_flush(x_.c);
    }
    lastImage_.reset();
  }

  std::optional<ScreenSample> screenshot() {
    if (!running_) return std::nullopt;
    auto sample = grab(/*consumeDamage=*/false);
    drainEvents();
    return sample;
  }

 private:
  void fail(const std::string& reason) {
    if (!running_) return;
    kCaptureLog.warning("screen capture stream on " + displayName_ + " stopped: " + reason);
    stop();
    if (auto output = output_.lock()) output->onStreamStopped(reason);
  }

  void drainEvents() {
    if (!running_) return;
    while (auto* event = xcb_poll_for_event(x_.c)) {
      handle(event);
      std::free(event);
      if (!running_) return;
    }
    if (xcb_connection_has_error(x_.c)) fail("Lost the connection to the X server.");
  }

  void handle(const xcb_generic_event_t* event) {
    const std::uint8_t type = event->response_type & 0x7f;
    if (type == damageEvent_) {
      damagePending_ = true;
      // Grabbed as soon as the frame rate allows, which for content that
      // changes at that rate is at once.
      const MonotonicTime now = queue_.now();
      const MonotonicTime grabAt = credit_.availableAt(now);
      if (grabAt < nextTickAt_) scheduleTick(grabAt);
    } else if (randrEvent_ && (type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                               type == randrEvent_ + XCB_RANDR_NOTIFY)) {
      screenChanged_ = true;
      damagePending_ = true;
    } else if (type == XCB_DESTROY_NOTIFY && filter_.window &&
               reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window ==
                   filter_.window->windowID) {
      fail("The captured window was closed.");
    }
  }

  void scheduleTick(MonotonicTime at) {
    nextTickAt_ = at;
    tick_ = queue_.runAt(at, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->onTick();
    });
  }

  void onTick() {
    if (!running_) return;
    const MonotonicTime now = queue_.now();
    if (screenChanged_) {
      screenChanged_ = false;
      refreshScreen();
      if (!running_) return;
    }
    std::optional<ScreenSample> sample;
    if (damagePending_) {
      const MonotonicTime grabAt = credit_.availableAt(now);
      if (grabAt > now) return scheduleTick(grabAt);
      sample = grab(/*consumeDamage=*/true);
      if (sample) credit_.take(now);
    } else {
      sample = ScreenSample{static_cast<int>(FrameStatus::idle), lastImage_, uptimeSeconds(now),
                            PixelRect{0, 0, lastContent_.width, lastContent_.height},
                            std::vector<PixelRect>{}};
    }
    if (!running_) return;
    const Seconds spacing =
        damagePending_ || (sample && sample->status != static_cast<int>(FrameStatus::idle))
            ? interval_
            : std::max(interval_, kIdleSampleSpacing);
    scheduleTick(now + std::chrono::duration_cast<nanoseconds>(spacing));
    if (sample) {
      if (auto output = output_.lock()) output->onScreenSample(*sample);
    }
    drainEvents();
  }

  void refreshScreen() {
    auto geometry =
        take(xcb_get_geometry_reply(x_.c, xcb_get_geometry(x_.c, x_.root()), nullptr), nullptr);
    if (!geometry) return fail("Lost the connection to the X server.");
    if (geometry->width != rootWidth_ || geometry->height != rootHeight_) {
      rootWidth_ = geometry->width;
      rootHeight_ = geometry->height;
      try {
        segment_.attach(x_.c, static_cast<std::size_t>(rootWidth_) * rootHeight_ * 4);
      } catch (const CaptureError& error) {
        return fail(error.what());
      }
    }
    if (!filter_.window) readDisplayFrame();
  }

  void readDisplayFrame() {
    std::optional<display::DisplayInfo> found;
    try {
      found = displays_->display(filter_.display->displayID);
    } catch (const Error& error) {
      if (running_) return fail(error.what());
      throw CaptureError(error.what());
    }
    if (!found) {
      if (running_) return fail("The captured display was disconnected.");
      throw CaptureError("The display to capture is not connected.");
    }
    displayFrame_ = frameOf(found->bounds);
  }

  // One picture of the content as it is now, or nothing when every picture
  // is still held downstream (the change stays pending) or the content has
  // gone (the stream then ends).
  std::optional<ScreenSample> grab(bool consumeDamage) {
    auto image = pool_.acquire(configuration_.width, configuration_.height);
    if (!image) return std::nullopt;

    std::optional<WindowQuery> target;
    if (filter_.window) target = askFrame(x_, filter_.window->windowID);
    std::vector<WindowQuery> excluded;
    for (const auto& window : filter_.excludedWindows)
      excluded.push_back(askFrame(x_, window.windowID));
    std::optional<xcb_xfixes_fetch_region_cookie_t> damaged;
    if (consumeDamage) {
      // Taken before the grab, so a change after it raises a new event and
      // is never lost.
      xcb_damage_subtract(x_.c, damage_, XCB_NONE, region_);
      damaged = xcb_xfixes_fetch_region(x_.c, region_);
      damagePending_ = false;
    }

    PixelRect content = displayFrame_;
    if (target) {
      auto frame = frameOf(x_, *target);
      if (!frame) {
        fail("The captured window was closed.");
        return std::nullopt;
      }
      content = *frame;
    }
    std::vector<PixelRect> hidden;
    for (const auto& query : excluded) {
      if (auto frame = frameOf(x_, query)) hidden.push_back(*frame);
    }
    std::vector<PixelRect> changes;
    if (damaged) {
      auto region = take(xcb_xfixes_fetch_region_reply(x_.c, *damaged, nullptr), nullptr);
      if (region) {
        const auto* rects = xcb_xfixes_fetch_region_rectangles(region.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(region.get());
        for (int i = 0; i < count; ++i) {
          const PixelRect changed =
              intersect({static_cast<double>(rects[i].x), static_cast<double>(rects[i].y),
                         static_cast<double>(rects[i].width), static_cast<double>(rects[i].height)},
                        content);
          if (changed.width > 0)
            changes.push_back(
                {changed.x - content.x, changed.y - content.y, changed.width, changed.height});
        }
      }
    }

    const PixelRect bounds{0, 0, content.width, content.height};
    // A first picture, or content that moved or changed size, changed whole.
    const bool sinceLast = consumeDamage && lastContentValid_ && content == lastContent_;
    if (!sinceLast) changes = {bounds};
    // Only what changed is grabbed again when the rest is the last
    // picture's, unscaled and with nothing blacked out in either.
    const bool onlyChanges = sinceLast && lastImage_ && hidden.empty() && !lastHadHidden_;
    if (!render(content, hidden, onlyChanges ? &changes : nullptr, *image)) return std::nullopt;

    if (consumeDamage) {
      lastContent_ = content;
      lastContentValid_ = true;
      lastImage_ = image;
      lastHadHidden_ = !hidden.empty();
    }
    ScreenSample sample{static_cast<int>(FrameStatus::complete), std::move(image),
                        uptimeSeconds(queue_.now()), bounds, std::nullopt};
    if (consumeDamage) sample.dirtyRects = std::move(changes);
    return sample;
  }

  // Grabs `content` from the screen into `image`, scaled to fit, with the
  // hidden windows blacked out. With `changes`, what lies outside them may
  // be taken from the last picture instead. False when the stream had to
  // end.
  bool render(const PixelRect& content, const std::vector<PixelRect>& hidden,
              const std::vector<PixelRect>* changes, CapturedImage& image) {
    const int contentWidth = static_cast<int>(content.width);
    const int contentHeight = static_cast<int>(content.height);
    const Placement area = fitInto(contentWidth, contentHeight, image.width(), image.height(),
                                   configuration_.preserveAspectRatio);
    const PixelRect onScreen = intersect(
        content, {0, 0, static_cast<double>(rootWidth_), static_cast<double>(rootHeight_)});
    if (onScreen.width <= 0 || contentWidth <= 0 || contentHeight <= 0) {
      image.fillBlack(0, 0, image.width(), image.height());
      return true;
    }
    const bool fullSize = area == Placement{0, 0, image.width(), image.height()} &&
                          contentWidth == area.width && contentHeight == area.height;
    if (fullSize && onScreen.width == content.width && onScreen.height == content.height) {
      const std::vector<Placement> areas =
          changes ? regrabAreas(*changes, contentWidth, contentHeight) : std::vector{area};
      // The copy runs while the server copies the first bands.
      if (!grabBands(content, areas, image, [&] {
            if (changes) keepUnchanged(areas, image);
          })) {
        return false;
      }
      blackOut(content, area, hidden, image);
      return true;
    }
    auto reply = take(xcb_shm_get_image_reply(
                          x_.c,
                          xcb_shm_get_image(x_.c, x_.root(), static_cast<std::int16_t>(onScreen.x),
                                            static_cast<std::int16_t>(onScreen.y),
                                            static_cast<std::uint16_t>(onScreen.width),
                                            static_cast<std::uint16_t>(onScreen.height), ~0u,
                                            XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.seg(), 0),
                          nullptr),
                      nullptr);
    if (!reply) {
      if (xcb_connection_has_error(x_.c)) fail("Lost the connection to the X server.");
      return false;
    }
    const int grabbedWidth = static_cast<int>(onScreen.width);
    const int grabbedHeight = static_cast<int>(onScreen.height);
    if (grabbedWidth == contentWidth && grabbedHeight == contentHeight) {
      convertToNv12(segment_.data(), grabbedWidth * 4, contentWidth, contentHeight, image, area,
                    scratch_);
    } else {
      // Content partly off the screen: what lies outside is black.
      staging_.assign(static_cast<std::size_t>(contentWidth) * contentHeight * 4, 0);
      const int left = static_cast<int>(onScreen.x - content.x);
      const int top = static_cast<int>(onScreen.y - content.y);
      for (int row = 0; row < grabbedHeight; ++row) {
        std::memcpy(
            staging_.data() + (static_cast<std::size_t>(top + row) * contentWidth + left) * 4,
            segment_.data() + static_cast<std::size_t>(row) * grabbedWidth * 4,
            static_cast<std::size_t>(grabbedWidth) * 4);
      }
      convertToNv12(staging_.data(), contentWidth * 4, contentWidth, contentHeight, image, area,
                    scratch_);
    }
    blackOut(content, area, hidden, image);
    return true;
  }

  // Copies from the last picture every row that `areas` do not replace
  // whole, so that only they need grabbing.
  void keepUnchanged(const std::vector<Placement>& areas, CapturedImage& image) {
    const int width = image.width();
    const int pairs = image.height() / 2;
    // Row pairs, since a chroma row serves two luma rows.
    std::vector<bool> replaced(static_cast<std::size_t>(pairs), false);
    for (const auto& a : areas) {
      if (a.x != 0 || a.width != width) continue;
      for (int pair = a.y / 2; pair < (a.y + a.height) / 2; ++pair)
        replaced[static_cast<std::size_t>(pair)] = true;
    }
    const auto lumaFrom = lastImage_->plane(0);
    const auto chromaFrom = lastImage_->plane(1);
    auto luma = image.plane(0);
    auto chroma = image.plane(1);
    const auto rowBytes = static_cast<std::size_t>(width);
    for (int pair = 0; pair < pairs;) {
      if (replaced[static_cast<std::size_t>(pair)]) {
        ++pair;
        continue;
      }
      // A run of kept row pairs goes in one copy per plane.
      int end = pair;
      while (end < pairs && !replaced[static_cast<std::size_t>(end)]) ++end;
      const auto rows = static_cast<std::size_t>(end - pair);
      std::memcpy(luma.data() + 2 * pair * rowBytes, lumaFrom.data() + 2 * pair * rowBytes,
                  2 * rows * rowBytes);
      std::memcpy(chroma.data() + pair * rowBytes, chromaFrom.data() + pair * rowBytes,
                  rows * rowBytes);
      pair = end;
    }
  }

  // Grabs `areas` of `content`, which lies whole on the screen at the
  // picture's size, into the picture. Every band is asked for before the
  // first is converted, each at its own place in the shared memory (the
  // memory is reused from its start once it is full, after the bands in it
  // are done); `beforeConverting` runs once the first requests are out,
  // before anything is written to the picture. False when the stream had
  // to end.
  template <class BeforeConverting>
  bool grabBands(const PixelRect& content, const std::vector<Placement>& areas,
                 CapturedImage& image, BeforeConverting beforeConverting) {
    struct Band {
      Placement area;
      std::size_t offset = 0;
      xcb_shm_get_image_cookie_t cookie{};
    };
    std::vector<Band> bands;
    std::size_t done = 0;
    bool failed = false;
    auto luma = image.plane(0);
    auto chroma = image.plane(1);
    const int lumaStride = image.stride(0);
    const int chromaStride = image.stride(1);
    bool converting = false;
    // Converts the bands asked for so far, or after a failure drops them.
    const auto finish = [&] {
      xcb_flush(x_.c);
      if (!std::exchange(converting, true)) beforeConverting();
      for (; done < bands.size(); ++done) {
        const Band& band = bands[done];
        if (failed) {
          xcb_discard_reply(x_.c, band.cookie.sequence);
          continue;
        }
        auto reply = take(xcb_shm_get_image_reply(x_.c, band.cookie, nullptr), nullptr);
        if (!reply) {
          failed = true;
          continue;
        }
        const Placement& a = band.area;
        libyuv::ARGBToNV12(
            segment_.data() + band.offset, a.width * 4,
            luma.data() + static_cast<std::size_t>(a.y) * lumaStride + a.x, lumaStride,
            chroma.data() + static_cast<std::size_t>(a.y / 2) * chromaStride + a.x, chromaStride,
            a.width, a.height);
      }
    };
    std::size_t offset = 0;
    for (const auto& area : areas) {
      const std::size_t rowBytes = static_cast<std::size_t>(area.width) * 4;
      const int bandRows = std::max(2, static_cast<int>(kBandBytes / rowBytes) & ~1);
      for (int y = area.y; y < area.y + area.height && !failed; y += bandRows) {
        const int rows = std::min(bandRows, area.y + area.height - y);
        const std::size_t bytes = rowBytes * static_cast<std::size_t>(rows);
        if (offset + bytes > segment_.size()) {
          finish();
          offset = 0;
        }
        const auto cookie = xcb_shm_get_image(
            x_.c, x_.root(), static_cast<std::int16_t>(content.x + area.x),
            static_cast<std::int16_t>(content.y + y), static_cast<std::uint16_t>(area.width),
            static_cast<std::uint16_t>(rows), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_.seg(),
            static_cast<std::uint32_t>(offset));
        bands.push_back({{area.x, y, area.width, rows}, offset, cookie});
        offset += bytes;
      }
    }
    finish();
    if (failed && xcb_connection_has_error(x_.c)) fail("Lost the connection to the X server.");
    return !failed;
  }

  // Blacks out the hidden windows' share of `content`, drawn into `area`.
  void blackOut(const PixelRect& content, const Placement& area,
                const std::vector<PixelRect>& hidden, CapturedImage& image) {
    const int contentWidth = static_cast<int>(content.width);
    const int contentHeight = static_cast<int>(content.height);
    const double scaleX = static_cast<double>(area.width) / contentWidth;
    const double scaleY = static_cast<double>(area.height) / contentHeight;
    for (const auto& window : hidden) {
      const PixelRect covered = intersect(window, content);
      if (covered.width <= 0) continue;
      const int x0 = area.x + static_cast<int>(std::floor((covered.x - content.x) * scaleX));
      const int y0 = area.y + static_cast<int>(std::floor((covered.y - content.y) * scaleY));
      const int x1 =
          area.x + static_cast<int>(std::ceil((covered.x + covered.width - content.x) * scaleX));
      const int y1 =
          area.y + static_cast<int>(std::ceil((covered.y + covered.height - content.y) * scaleY));
      image.fillBlack(x0, y0, x1 - x0, y1 - y0);
    }
  }

  EventLoop& queue_;
  const std::string displayName_;
  const std::shared_ptr<display::DisplayGeometry> displays_;
  const ContentFilter filter_;
  const StreamConfiguration configuration_;
  const std::weak_ptr<StreamOutput> output_;
  const Seconds interval_;

  XConnection x_;
  SharedSegment segment_;
  ImagePool pool_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> staging_;
  FdWatch watch_;
  Timer tick_;
  std::uint8_t damageEvent_ = 0;
  std::uint8_t randrEvent_ = 0;
  xcb_damage_damage_t damage_ = 0;
  xcb_xfixes_region_t region_ = 0;
  int rootWidth_ = 0;
  int rootHeight_ = 0;
  PixelRect displayFrame_;
  bool running_ = false;
  bool ended_ = false;
  bool damagePending_ = true;
  bool screenChanged_ = false;
  FrameCredit credit_;
  MonotonicTime nextTickAt_{};
  PixelRect lastContent_;
  bool lastContentValid_ = false;
  bool lastHadHidden_ = false;
  std::shared_ptr<const CapturedImage> lastImage_;
};

class X11Stream final : public QueuedCaptureStream<StreamCore> {
 public:
  using QueuedCaptureStream::QueuedCaptureStream;

  void startCapture(CaptureDone done) override {
    onQueue([done = std::move(done)](StreamCore& core) {
      try {
        core.start();
      } catch (...) {
        core.stop();
        done(std::current_exception());
        return;
      }
      done(nullptr);
    });
  }
};

class X11ScreenCaptureSource final : public ScreenCaptureSource {
 public:
  explicit X11ScreenCaptureSource(std::string displayName) : displayName_(std::move(displayName)) {}

  std::vector<Display> displays() override {
    std::vector<Display> out;
    for (const auto& info : displayServer()->displays())
      out.push_back({info.id, frameOf(info.bounds), info.primary});
    // Without a primary display the first one is the main display.
    if (!out.empty() &&
        std::none_of(out.begin(), out.end(), [](const Display& d) { return d.main; })) {
      out.front().main = true;
    }
    return out;
  }

  std::optional<PixelRect> displayBounds(std::uint32_t displayID) override {
    for (const auto& display : displays()) {
      if (display.displayID == displayID)
        return PixelRect{0, 0, display.frame.width, display.frame.height};
    }
    return std::nullopt;
  }

  std::optional<Window> window(std::uint32_t windowID) override {
    std::lock_guard lock(mutex_);
    try {
      if (!windows_) windows_ = std::make_unique<X11WindowList>(displayName_);
    } catch (const WindowListError& error) {
      throw CaptureError(error.what());
    }
    const auto info = windows_->window(windowID);
    if (!info) return std::nullopt;
    Window window{info->number, std::nullopt, {}, info->onScreen};
    if (info->ownerPid != 0) window.ownerPID = info->ownerPid;
    if (info->bounds)
      window.frame = {info->bounds->x, info->bounds->y, info->bounds->width, info->bounds->height};
    return window;
  }

  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration,
                                            std::weak_ptr<StreamOutput> output,
                                            EventLoop& queue) override {
    if (configuration.width < 2 || configuration.height < 2 || configuration.width % 2 != 0 ||
        configuration.height % 2 != 0) {
      throw CaptureError("Screen capture needs an even output size of at least 2 x 2.");
    }
    if (filter.display.has_value() == filter.window.has_value()) {
      throw CaptureError("Screen capture needs either a display or a window.");
    }
    return std::make_unique<X11Stream>(
        queue, std::make_shared<StreamCore>(queue, displayName_, displayServer(), filter,
                                            configuration, std::move(output)));
  }

 private:
  std::shared_ptr<display::DisplayGeometry> displayServer() {
    std::lock_guard lock(mutex_);
    if (!displayServer_) {
      try {
        displayServer_ = display::RandrDisplayServer::open(displayName_);
      } catch (const display::DisplayServerError& error) {
        throw CaptureError(error.what());
      }
    }
    return displayServer_;
  }

  const std::string displayName_;
  std::mutex mutex_;
  // Used from the caller's thread and every stream's queue; it serialises
  // its own calls.
  std::shared_ptr<display::DisplayGeometry> displayServer_;
  std::unique_ptr<X11WindowList> windows_;
};

}  // namespace

std::unique_ptr<ScreenCaptureSource> makeX11ScreenCaptureSource(std::string displayName) {
  return std::make_unique<X11ScreenCaptureSource>(std::move(displayName));
}

}  // namespace hx::capture
