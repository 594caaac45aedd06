#include "platform/pasteboard/x11_pasteboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/base/time.h"
#include "core/codec/unicode_text.h"
#include "platform/pasteboard/file_uri_list.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

const Logger kPasteboardLog("pasteboard");

// How long another application may take over one step of handing its
// contents over (the answer to a request, or the next increment).
constexpr std::chrono::seconds kOwnerAnswerLimit{5};
// How long an application pasting from the host may take to ask for the
// next increment before the host gives up on it.
constexpr std::chrono::seconds kRequestorIdleLimit{10};
// How long a write waits for the X server to confirm the new owner.
constexpr std::chrono::seconds kClaimLimit{5};
// Contents above this go out in increments of this size, well under any
// server's request limit and small enough not to stall other clients.
constexpr std::size_t kIncrementBytes = 256 * 1024;
// The most a read accepts from another application: far above any text or
// file list a person copies, and a bound on what a misbehaving application
// can make the host hold.
constexpr std::size_t kLargestFetch = 128 * 1024 * 1024;
constexpr const char* kTooLargeToRead = "the clipboard's contents exceed the largest read";

// One content type the host offers while it owns the clipboard.
struct OfferedTarget {
  xcb_atom_t target = XCB_NONE;
  xcb_atom_t type = XCB_NONE;
  std::shared_ptr<const std::string> data;
};

// What the host put on the clipboard, as it answers requests and its own reads.
struct Offer {
  std::optional<std::string> text;
  std::vector<std::filesystem::path> files;
  std::vector<OfferedTarget> targets;
};

// What another application handed over for one target.
struct Fetched {
  xcb_atom_t type = XCB_NONE;
  std::string data;
};

std::string latin1ToUtf8(std::string_view latin1) {
  std::string text;
  text.reserve(latin1.size());
  for (const char ch : latin1) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      text.push_back(ch);
    } else {
      text.push_back(static_cast<char>(0xC0 | (c >> 6)));
      text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return text;
}

template <class Reply>
using ReplyPointer = std::unique_ptr<Reply, decltype(&std::free)>;

template <class Reply>
ReplyPointer<Reply> owned(Reply* reply) {
  return ReplyPointer<Reply>(reply, &std::free);
}

}  // namespace

class X11Pasteboard::Connection {
 public:
  explicit Connection(const std::string& display);
  ~Connection();

  std::int64_t changeCount() const { return changeCount_.load(std::memory_order_acquire); }

  // Runs `command` on the connection's thread, or with `alive` false right
  // here when the connection is gone.
  void post(std::function<void(bool alive)> command);

  bool claimText(const std::string& text);
  bool claimFiles(const std::vector<std::filesystem::path>& files);
  void readFiles(Completion<std::vector<std::filesystem::path>> done);
  void readText(Completion<std::optional<std::string>> done);

 private:
  struct Atoms {
    xcb_atom_t clipboard, targets, timestamp, incr, atom, integer, utf8String, string, textPlainUtf8,
        uriList, copiedFiles, selectionProperty, claimProperty;
  };
  struct Claim {
    std::shared_ptr<const Offer> offer;
    std::shared_ptr<std::promise<bool>> result;
    xcb_timestamp_t time = XCB_CURRENT_TIME;
    MonotonicTime deadline;
  };
  struct Fetch {
    xcb_atom_t target = XCB_NONE;
    std::function<void(std::optional<Fetched>)> done;
    bool incremental = false;
    Fetched received;
    MonotonicTime deadline;
  };
  struct Increment {
    xcb_window_t requestor = XCB_NONE;
    xcb_atom_t property = XCB_NONE;
    xcb_atom_t type = XCB_NONE;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    MonotonicTime deadline;
  };

  bool claim(Offer offer);
  void run();
  void handle(const xcb_generic_event_t& event);
  void expire(MonotonicTime now);
  std::optional<MonotonicTime> nextDeadline() const;
  void abandonEverything();

  // Owner side.
  void onClaimTime(xcb_timestamp_t time);
  void onOwnerChanged(const xcb_xfixes_selection_notify_event_t& event);
  void onSelectionClear(const xcb_selection_clear_event_t& event);
  void serve(const xcb_selection_request_event_t& request);
  bool answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target);
  void onRequestorPropertyDeleted(xcb_window_t window, xcb_atom_t property);
  void endIncrement(std::size_t index);

  // Requestor side.
  void fetch(xcb_atom_t target, std::function<void(std::optional<Fetched>)> done);
  void startFetch();
  void finishFetch(std::optional<Fetched> result);
  void onSelectionNotify(const xcb_selection_notify_event_t& event);
  void onFetchIncrement();
  // The selection property's value, deleted; nothing when it is missing or
  // larger than a read takes.
  std::optional<Fetched> takeSelectionProperty();
  std::vector<xcb_atom_t> atomList(const std::optional<Fetched>& fetched) const;
  // Reads on the connection's thread: from the host's own offer while it
  // owns the clipboard, else the first of `preferred` the owner lists
  // (`unlisted` when it cannot list any) through `convert`; `nothing` when
  // none fits or the owner does not answer.
  template <class T>
  void readSelection(Completion<T> done, T nothing, std::function<T(const Offer&)> fromOffer,
                     std::vector<xcb_atom_t> preferred, xcb_atom_t unlisted,
                     std::function<T(xcb_atom_t, const Fetched&)> convert);
  std::optional<std::string> textOf(const Fetched& fetched) const;

  xcb_connection_t* connection_ = nullptr;
  xcb_window_t window_ = XCB_NONE;
  Atoms atoms_{};
  std::uint8_t xfixesFirstEvent_ = 0;
  std::string display_;
  int wakeFd_ = -1;

  std::mutex mutex_;
  std::deque<std::function<void(bool)>> commands_;
  bool stopping_ = false;
  bool alive_ = true;
  std::atomic<std::int64_t> changeCount_{0};

  // The thread's own state.
  std::shared_ptr<const Offer> offer_;
  xcb_timestamp_t offerTime_ = XCB_CURRENT_TIME;
  std::deque<Claim> claimsAwaitingTime_;
  std::vector<Claim> claimsAwaitingNotice_;
  std::deque<Fetch> fetches_;
  std::vector<Increment> increments_;

  std::thread thread_;
};

X11Pasteboard::Connection::Connection(const std::string& display)
    : display_(display.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : display) {
  int screenNumber = 0;
  connection_ = xcb_connect(display_.c_str(), &screenNumber);
  if (const int error = xcb_connection_has_error(connection_)) {
    xcb_disconnect(connection_);
    throw PasteboardError("cannot open display \"" + display_ + "\" (xcb error " +
                          std::to_string(error) + ")");
  }
  const auto fail = [this](const std::string& reason) {
    xcb_disconnect(connection_);
    return PasteboardError("clipboard on display \"" + display_ + "\": " + reason);
  };

  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection_));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) throw fail("no screen " + std::to_string(screenNumber));

  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection_, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) throw fail("the XFIXES extension is missing");
  xfixesFirstEvent_ = xfixes->first_event;
  owned(xcb_xfixes_query_version_reply(
      connection_, xcb_xfixes_query_version(connection_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
      nullptr));

  const char* names[] = {"CLIPBOARD",         "TARGETS",     "TIMESTAMP",    "INCR",
                         "ATOM",              "INTEGER",     "UTF8_STRING",  "STRING",
                         "text/plain;charset=utf-8", "text/uri-list", "x-special/gnome-copied-files",
                         "HX_CLIPBOARD_CONTENT", "HX_CLIPBOARD_CLAIM"};
  xcb_intern_atom_cookie_t cookies[std::size(names)];
  for (std::size_t i = 0; i < std::size(names); ++i) {
    cookies[i] = xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(names[i])), names[i]);
  }
  xcb_atom_t values[std::size(names)];
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto reply = owned(xcb_intern_atom_reply(connection_, cookies[i], nullptr));
    if (!reply) throw fail(std::string("cannot intern ") + names[i]);
    values[i] = reply->atom;
  }
  atoms_ = Atoms{values[0], values[1], values[2], values[3],  values[4],  values[5], values[6],
                 values[7], values[8], values[9], values[10], values[11], values[12]};

  window_ = xcb_generate_id(connection_);
  const std::uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screens.data->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &eventMask);
  xcb_xfixes_select_selection_input(connection_, window_, atoms_.clipboard,
                                    XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                        XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
  xcb_flush(connection_);

  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) throw fail("eventfd failed");
  thread_ = std::thread([this] { run(); });
}

X11Pasteboard::Connection::~Connection() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  thread_.join();
  close(wakeFd_);
  xcb_destroy_window(connection_, window_);
  xcb_disconnect(connection_);
}

void X11Pasteboard::Connection::post(std::function<void(bool alive)> command) {
  {
    std::lock_guard lock(mutex_);
    if (alive_ && !stopping_) {
      commands_.push_back(std::move(command));
      command = nullptr;
    }
  }
  if (command) {
    command(false);
    return;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

void X11Pasteboard::Connection::run() {
  const int fd = xcb_get_file_descriptor(connection_);
  for (;;) {
    std::deque<std::function<void(bool)>> commands;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      commands.swap(commands_);
    }
    for (auto& command : commands) command(true);
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      handle(*event);
      std::free(event);
    }
    expire(MonotonicClock::now());
    xcb_flush(connection_);
    if (const int error = xcb_connection_has_error(connection_)) {
      kPasteboardLog.error("lost display \"" + display_ + "\" (xcb error " + std::to_string(error) + ")");
      break;
    }

    int timeout = -1;
    if (const auto deadline = nextDeadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - MonotonicClock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
    }
    pollfd watched[2] = {{fd, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(watched, 2, timeout) < 0 && errno != EINTR) break;
    if (watched[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
    }
  }

  std::deque<std::function<void(bool)>> left;
  {
    std::lock_guard lock(mutex_);
    alive_ = false;
    left.swap(commands_);
  }
  for (auto& command : left) command(false);
  abandonEverything();
}

void X11Pasteboard::Connection::abandonEverything() {
  for (auto& claim : claimsAwaitingTime_) claim.result->set_value(false);
  for (auto& claim : claimsAwaitingNotice_) claim.result->set_value(false);
  claimsAwaitingTime_.clear();
  claimsAwaitingNotice_.clear();
  while (!fetches_.empty()) {
    Fetch fetch = std::move(fetches_.front());
    fetches_.pop_front();
    fetch.done(std::nullopt);
  }
  increments_.clear();
}

std::optional<MonotonicTime> X11Pasteboard::Connection::nextDeadline() const {
  std::optional<MonotonicTime> next;
  const auto consider = [&next](MonotonicTime t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& claim : claimsAwaitingTime_) consider(claim.deadline);
  for (const auto& claim : claimsAwaitingNotice_) consider(claim.deadline);
  if (!fetches_.empty()) consider(fetches_.front().deadline);
  for (const auto& increment : increments_) consider(increment.deadline);
  return next;
}

void X11Pasteboard::Connection::expire(MonotonicTime now) {
  while (!claimsAwaitingTime_.empty() && claimsAwaitingTime_.front().deadline <= now) {
    kPasteboardLog.warning("no timestamp from the X server for a clipboard write");
    claimsAwaitingTime_.front().result->set_value(false);
    claimsAwaitingTime_.pop_front();
  }
  for (auto it = claimsAwaitingNotice_.begin(); it != claimsAwaitingNotice_.end();) {
    if (it->deadline > now) {
      ++it;
      continue;
    }
    // Owned, but XFIXES never said so: count the change here, so the caller
    // still sees the count move.
    changeCount_.fetch_add(1, std::memory_order_acq_rel);
    it->result->set_value(true);
    it = claimsAwaitingNotice_.erase(it);
  }
  if (!fetches_.empty() && fetches_.front().deadline <= now) {
    kPasteboardLog.warning("the clipboard's owner did not answer in time");
    finishFetch(std::nullopt);
  }
  for (std::size_t i = increments_.size(); i-- > 0;) {
    if (increments_[i].deadline <= now) {
      kPasteboardLog.warning("an application stopped taking the clipboard's increments");
      endIncrement(i);
    }
  }
}

void X11Pasteboard::Connection::handle(const xcb_generic_event_t& event) {
  const std::uint8_t type = event.response_type & 0x7F;
  if (type == 0) return;  // an error of a request sent without a check, e.g. to a vanished window
  if (type == static_cast<std::uint8_t>(xfixesFirstEvent_ + XCB_XFIXES_SELECTION_NOTIFY)) {
    onOwnerChanged(reinterpret_cast<const xcb_xfixes_selection_notify_event_t&>(event));
    return;
  }
  switch (type) {
    case XCB_SELECTION_REQUEST:
      serve(reinterpret_cast<const xcb_selection_request_event_t&>(event));
      break;
    case XCB_SELECTION_NOTIFY:
      onSelectionNotify(reinterpret_cast<const xcb_selection_notify_event_t&>(event));
      break;
    case XCB_SELECTION_CLEAR:
      onSelectionClear(reinterpret_cast<const xcb_selection_clear_event_t&>(event));
      break;
    case XCB_PROPERTY_NOTIFY: {
      const auto& notify = reinterpret_cast<const xcb_property_notify_event_t&>(event);
      if (notify.window != window_) {
        if (notify.state == XCB_PROPERTY_DELETE) onRequestorPropertyDeleted(notify.window, notify.atom);
      } else if (notify.state == XCB_PROPERTY_NEW_VALUE && notify.atom == atoms_.claimProperty) {
        onClaimTime(notify.time);
      } else if (notify.state == XCB_PROPERTY_NEW_VALUE && notify.atom == atoms_.selectionProperty) {
        onFetchIncrement();
      }
      break;
    }
    default:
      break;
  }
}

// ---- owning the clipboard ----

bool X11Pasteboard::Connection::claimText(const std::string& text) {
  auto data = std::make_shared<const std::string>(text);
  Offer offer;
  offer.text = text;
  offer.targets = {{atoms_.utf8String, atoms_.utf8String, data}, {atoms_.textPlainUtf8, atoms_.textPlainUtf8, data}};
  return claim(std::move(offer));
}

bool X11Pasteboard::Connection::claimFiles(const std::vector<std::filesystem::path>& files) {
  Offer offer;
  offer.files = files;
  offer.targets = {
      {atoms_.copiedFiles, atoms_.copiedFiles, std::make_shared<const std::string>(FileUriList::copiedFiles(files))},
      {atoms_.uriList, atoms_.uriList, std::make_shared<const std::string>(FileUriList::uriList(files))}};
  return claim(std::move(offer));
}

bool X11Pasteboard::Connection::claim(Offer offer) {
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> outcome = result->get_future();
  auto shared = std::make_shared<const Offer>(std::move(offer));
  post([this, shared, result](bool alive) {
    if (!alive) {
      result->set_value(false);
      return;
    }
    // The selection is taken with a real server time, which a zero-length
    // append to a property of our own window yields.
    claimsAwaitingTime_.push_back(Claim{shared, result, XCB_CURRENT_TIME, MonotonicClock::now() + kClaimLimit});
    xcb_change_property(connection_, XCB_PROP_MODE_APPEND, window_, atoms_.claimProperty, atoms_.integer, 32, 0,
                        nullptr);
  });
  // The thread answers within kClaimLimit; the margin covers its own pace.
  if (outcome.wait_for(kClaimLimit * 2) != std::future_status::ready) return false;
  return outcome.get();
}

void X11Pasteboard::Connection::onClaimTime(xcb_timestamp_t time) {
  if (claimsAwaitingTime_.empty()) return;
  Claim claim = std::move(claimsAwaitingTime_.front());
  claimsAwaitingTime_.pop_front();
  xcb_set_selection_owner(connection_, window_, atoms_.clipboard, time);
  auto owner = owned(xcb_get_selection_owner_reply(
      connection_, xcb_get_selection_owner(connection_, atoms_.clipboard), nullptr));
  if (!owner || owner->owner != window_) {
    kPasteboardLog.warning("the X server did not make the host the clipboard's owner");
    claim.result->set_value(false);
    return;
  }
  offer_ = claim.offer;
  offerTime_ = time;
  claim.time = time;
  claim.deadline = MonotonicClock::now() + kClaimLimit;
  claimsAwaitingNotice_.push_back(std::move(claim));
}

void X11Pasteboard::Connection::onOwnerChanged(const xcb_xfixes_selection_notify_event_t& event) {
  if (event.selection != atoms_.clipboard) return;
  changeCount_.fetch_add(1, std::memory_order_acq_rel);
  if (event.owner != window_) return;
  const auto mine = std::find_if(claimsAwaitingNotice_.begin(), claimsAwaitingNotice_.end(),
                                 [&](const Claim& c) { return c.time == event.selection_timestamp; });
  if (mine == claimsAwaitingNotice_.end()) return;
  mine->result->set_value(true);
  claimsAwaitingNotice_.erase(mine);
}

void X11Pasteboard::Connection::onSelectionClear(const xcb_selection_clear_event_t& event) {
  // A clear older than our latest claim belongs to an ownership we already
  // replaced.
  if (event.selection != atoms_.clipboard || event.time < offerTime_) return;
  offer_.reset();
}

void X11Pasteboard::Connection::serve(const xcb_selection_request_event_t& request) {
  // Requestors of the old days leave the property out and mean the target.
  const xcb_atom_t property = request.property == XCB_NONE ? request.target : request.property;
  const bool current = request.time == XCB_CURRENT_TIME || request.time >= offerTime_;
  const bool answered = offer_ && request.selection == atoms_.clipboard && request.owner == window_ && current &&
                        answer(request.requestor, property, request.target);

  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = answered ? property : XCB_NONE;
  char wire[32] = {};  // send_event always sends 32 bytes
  static_assert(sizeof notify <= sizeof wire);
  std::memcpy(wire, &notify, sizeof notify);
  xcb_send_event(connection_, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, wire);
}

bool X11Pasteboard::Connection::answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
  if (target == atoms_.targets) {
    std::vector<xcb_atom_t> list = {atoms_.targets, atoms_.timestamp};
    for (const auto& offered : offer_->targets) list.push_back(offered.target);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.atom, 32,
                        static_cast<std::uint32_t>(list.size()), list.data());
    return true;
  }
  if (target == atoms_.timestamp) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.integer, 32, 1,
                        &offerTime_);
    return true;
  }
  const auto offered = std::find_if(offer_->targets.begin(), offer_->targets.end(),
                                    [&](const OfferedTarget& t) { return t.target == target; });
  if (offered == offer_->targets.end()) return false;

  const std::string& data = *offered->data;
  if (data.size() <= kIncrementBytes) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, offered->type, 8,
                        static_cast<std::uint32_t>(data.size()), data.data());
    return true;
  }
  // Too large for one property: announce the size as INCR, then write one
  // increment each time the requestor has deleted the previous one.
  const std::uint32_t eventMask = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &eventMask);
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), UINT32_MAX));
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, atoms_.incr, 32, 1, &size);
  increments_.push_back(Increment{requestor, property, offered->type, offered->data, 0,
                                  MonotonicClock::now() + kRequestorIdleLimit});
  return true;
}

void X11Pasteboard::Connection::onRequestorPropertyDeleted(xcb_window_t window, xcb_atom_t property) {
  const auto it = std::find_if(increments_.begin(), increments_.end(), [&](const Increment& i) {
    return i.requestor == window && i.property == property;
  });
  if (it == increments_.end()) return;
  const std::string& data = *it->data;
  const std::size_t length = std::min(kIncrementBytes, data.size() - it->offset);
  // The last, empty increment tells the requestor that everything came.
  xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, property, it->type, 8,
                      static_cast<std::uint32_t>(length), data.data() + it->offset);
  if (length == 0) {
    endIncrement(static_cast<std::size_t>(it - increments_.begin()));
    return;
  }
  it->offset += length;
  it->deadline = MonotonicClock::now() + kRequestorIdleLimit;
}

void X11Pasteboard::Connection::endIncrement(std::size_t index) {
  const xcb_window_t requestor = increments_[index].requestor;
  increments_.erase(increments_.begin() + static_cast<std::ptrdiff_t>(index));
  const bool stillServed = std::any_of(increments_.begin(), increments_.end(),
                                       [&](const Increment& i) { return i.requestor == requestor; });
  if (!stillServed) {
    const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
    xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &none);
  }
}

// ---- fetching what another application copied ----

void X11Pasteboard::Connection::fetch(xcb_atom_t target, std::function<void(std::optional<Fetched>)> done) {
  fetches_.push_back(Fetch{target, std::move(done), false, {}, {}});
  if (fetches_.size() == 1) startFetch();
}

void X11Pasteboard::Connection::startFetch() {
  Fetch& fetch = fetches_.front();
  fetch.deadline = MonotonicClock::now() + kOwnerAnswerLimit;
  xcb_delete_property(connection_, window_, atoms_.selectionProperty);
  xcb_convert_selection(connection_, window_, atoms_.clipboard, fetch.target, atoms_.selectionProperty,
                        XCB_CURRENT_TIME);
}

void X11Pasteboard::Connection::finishFetch(std::optional<Fetched> result) {
  Fetch fetch = std::move(fetches_.front());
  fetches_.pop_front();
  if (!fetches_.empty()) startFetch();
  fetch.done(std::move(result));
}

std::optional<Fetched> X11Pasteboard::Connection::takeSelectionProperty() {
  auto reply = owned(xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 1, window_, atoms_.selectionProperty, XCB_GET_PROPERTY_TYPE_ANY, 0,
                       kLargestFetch / 4 + 1),
      nullptr));
  if (!reply) return std::nullopt;
  if (reply->bytes_after > 0) {
    kPasteboardLog.warning(kTooLargeToRead);
    return std::nullopt;
  }
  const auto* value = static_cast<const char*>(xcb_get_property_value(reply.get()));
  return Fetched{reply->type,
                 std::string(value, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())))};
}

void X11Pasteboard::Connection::onSelectionNotify(const xcb_selection_notify_event_t& event) {
  if (fetches_.empty() || event.requestor != window_ || event.selection != atoms_.clipboard) return;
  Fetch& fetch = fetches_.front();
  if (event.target != fetch.target || fetch.incremental) return;
  if (event.property == XCB_NONE) {
    finishFetch(std::nullopt);
    return;
  }
  std::optional<Fetched> got = takeSelectionProperty();
  if (!got) {
    finishFetch(std::nullopt);
    return;
  }
  if (got->type != atoms_.incr) {
    finishFetch(std::move(got));
    return;
  }
  // Deleting the INCR property (done by the read) asks the owner for the
  // first increment.
  fetch.incremental = true;
  fetch.deadline = MonotonicClock::now() + kOwnerAnswerLimit;
}

void X11Pasteboard::Connection::onFetchIncrement() {
  if (fetches_.empty() || !fetches_.front().incremental) return;
  Fetch& fetch = fetches_.front();
  std::optional<Fetched> piece = takeSelectionProperty();
  if (!piece) {
    finishFetch(std::nullopt);
    return;
  }
  if (piece->data.empty()) {
    fetch.received.type = piece->type;
    finishFetch(std::move(fetch.received));
    return;
  }
  if (fetch.received.data.size() + piece->data.size() > kLargestFetch) {
    kPasteboardLog.warning(kTooLargeToRead);
    finishFetch(std::nullopt);
    return;
  }
  fetch.received.data += piece->data;
  fetch.deadline = MonotonicClock::now() + kOwnerAnswerLimit;
}

std::vector<xcb_atom_t> X11Pasteboard::Connection::atomList(const std::optional<Fetched>& fetched) const {
  std::vector<xcb_atom_t> atoms;
  if (!fetched || fetched->type != atoms_.atom) return atoms;
  atoms.resize(fetched->data.size() / sizeof(xcb_atom_t));
  std::memcpy(atoms.data(), fetched->data.data(), atoms.size() * sizeof(xcb_atom_t));
  return atoms;
}

std::optional<std::string> X11Pasteboard::Connection::textOf(const Fetched& fetched) const {
  if (fetched.type == atoms_.string) return latin1ToUtf8(fetched.data);
  if (fetched.type == atoms_.utf8String || fetched.type == atoms_.textPlainUtf8) {
    return Unicode::replacingInvalidUtf8(fetched.data);
  }
  return std::nullopt;
}

template <class T>
void X11Pasteboard::Connection::readSelection(Completion<T> done, T nothing,
                                              std::function<T(const Offer&)> fromOffer,
                                              std::vector<xcb_atom_t> preferred, xcb_atom_t unlisted,
                                              std::function<T(xcb_atom_t, const Fetched&)> convert) {
  post([=, this](bool alive) mutable {
    if (!alive) {
      done.resolve(nothing);
      return;
    }
    if (offer_) {
      done.resolve(fromOffer(*offer_));
      return;
    }
    fetch(atoms_.targets, [=, this](std::optional<Fetched> targets) mutable {
      const std::vector<xcb_atom_t> offered = atomList(targets);
      // An owner that cannot list its targets may still have the usual one.
      xcb_atom_t pick = targets ? XCB_NONE : unlisted;
      for (const xcb_atom_t candidate : preferred) {
        if (std::find(offered.begin(), offered.end(), candidate) != offered.end()) {
          pick = candidate;
          break;
        }
      }
      if (pick == XCB_NONE) {
        done.resolve(nothing);
        return;
      }
      fetch(pick, [=](std::optional<Fetched> got) mutable { done.resolve(got ? convert(pick, *got) : nothing); });
    });
  });
}

void X11Pasteboard::Connection::readFiles(Completion<std::vector<std::filesystem::path>> done) {
  readSelection<std::vector<std::filesystem::path>>(
      std::move(done), {}, [](const Offer& offer) { return offer.files; }, {atoms_.copiedFiles, atoms_.uriList},
      XCB_NONE, [this](xcb_atom_t target, const Fetched& list) {
        return target == atoms_.copiedFiles ? FileUriList::fromCopiedFiles(list.data)
                                            : FileUriList::fromUriList(list.data);
      });
}

void X11Pasteboard::Connection::readText(Completion<std::optional<std::string>> done) {
  readSelection<std::optional<std::string>>(
      std::move(done), std::nullopt, [](const Offer& offer) { return offer.text; },
      {atoms_.utf8String, atoms_.textPlainUtf8, atoms_.string}, atoms_.utf8String,
      [this](xcb_atom_t, const Fetched& text) { return textOf(text); });
}

// ---- the interface ----

X11Pasteboard::X11Pasteboard(const std::string& display) : connection_(std::make_unique<Connection>(display)) {}

X11Pasteboard::~X11Pasteboard() = default;

std::int64_t X11Pasteboard::changeCount() const { return connection_->changeCount(); }

Task<std::vector<std::filesystem::path>> X11Pasteboard::readFileURLs() {
  Completion<std::vector<std::filesystem::path>> done;
  connection_->readFiles(done);
  co_return co_await done;
}

Task<std::optional<std::string>> X11Pasteboard::readText() {
  Completion<std::optional<std::string>> done;
  connection_->readText(done);
  co_return co_await done;
}

bool X11Pasteboard::writeText(const std::string& text) { return connection_->claimText(text); }

bool X11Pasteboard::writeFileURLs(const std::vector<std::filesystem::path>& files) {
  return connection_->claimFiles(files);
}

}  // namespace hx
