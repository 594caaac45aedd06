#pragma once

// A thread's history asked of the computer and its answers: one request a
// thread at a time, for its new turns or, with a cursor, an older page; the
// batches of a paged reply gathered into one page, a long line sent in parts
// put together again, and when each thread may be asked for again. The
// batches answering the first synchronisation (ChatSync) come through here
// too, as that part is told of them.
//
// Owns only the requests, the parts of long lines, the refresh times and the
// room whose older page waits; the connection, the selected chat and the
// live stream are the client's published properties, read here. Batches
// reach the rooms, and the first synchronisation, through `Link`. Lives on
// the client's loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/base/time.h"
#include "core/chat/cached_chat_records.h"
#include "core/chat/chat_line.h"
#include "core/chat/chat_packet.h"
#include "core/codec/uuid.h"
#include "platform/runtime/event_loop.h"
#include "remote/chat/published.h"

namespace hx {

class ChatThreadPages {
 public:
  // A long line sent in parts is given up beyond this many bytes.
  static constexpr std::int64_t kMaxPartialTextBytes = 16000000;
  // Lines one paged reply may gather: the host pages by 20 line items.
  static constexpr std::size_t kPagedReplyLineLimit = 20;
  // A thread's history is not asked for again while its request is younger.
  static constexpr Seconds kThreadSyncInterval{20};
  // After a thread's history came: when it may be asked for again.
  static constexpr Seconds kThreadRefreshInterval{60};
  static constexpr Seconds kLiveStreamThreadRefreshInterval{600};
  // After a failed request about a thread: no refresh of it before then.
  static constexpr Seconds kFailedThreadRefreshDelay{20};

  // The request waiting for a thread's history, and the page its batches
  // gathered so far.
  struct Request {
    Uuid id;
    MonotonicTime started;
    Uuid room;
    bool older = false;
    std::vector<ChatLine> page;
  };
  // The bytes of a long line's parts so far.
  struct PartialText {
    Uuid line;
    Bytes bytes;
  };

  // Read only.
  struct Shown {
    const Published<bool>& supportsLiveStream;
    // Present while a first synchronisation runs: it asks for the rooms itself.
    const Published<std::optional<std::string>>& initialSyncProgress;
    const Published<std::optional<Uuid>>& room;
  };
  struct Link {
    std::function<bool(const ChatPacket&)> send;
    // The room of a thread, for a batch that names none.
    std::function<std::optional<Uuid>(const std::optional<std::string>& thread)> roomOfThread;
    // A batch, or a whole page, into room `room`; `older` when it answers a
    // request for older history.
    std::function<void(const ChatPacket& batch, const Uuid& room, bool older)> merge;
    // A batch of history came, whatever it held.
    std::function<void()> arrived;
    // Shows the selected room's older page that had to wait.
    std::function<void()> loadOlder;
    // The selected chat is left: nothing selected any more.
    std::function<void()> clearSelection;
    // The first synchronisation's side of a batch: the room it asked for
    // with the request, whether it takes the batch, and that room's whole
    // history came and was merged.
    std::function<std::optional<CachedRoomSummary>(const std::optional<Uuid>& request)> initialRoom;
    std::function<bool(const ChatPacket& batch, const CachedRoomSummary& summary)> acceptInitial;
    std::function<void(const ChatPacket& batch, const CachedRoomSummary& summary)> initialSynced;
  };

  ChatThreadPages(EventLoop& loop, Shown shown, Link link);

  // Asks for the thread's new turns or, with a cursor, an older page;
  // nothing during a first synchronisation or while the thread's request is
  // younger than 20 s (an older page then waits for that request to end).
  void request(const CachedChatRoom& room, const std::string& projectID,
               const std::string& threadID, const std::optional<ChatHistoryCursor>& cursor);
  // A "threadDelta": a batch of a thread's history.
  void receive(const ChatPacket& batch);
  // An "error" about the thread: when it answered the thread's request, that
  // request ends and its room is returned; otherwise the thread is not
  // refreshed for 20 s.
  std::optional<Uuid> fail(const std::string& threadID, const Uuid& request);

  // The first synchronisation asked for a room's whole history with `request`.
  void initialRequested(const CachedRoomSummary& summary, const Uuid& request);
  // The thread's request ends when it is still `request`.
  void endRequest(const std::string& threadID, const Uuid& request);
  // A room the first synchronisation's choice left out: its thread's
  // requests end, and the selection when it was selected.
  void leaveRoom(const CachedRoomSummary& summary);
  // The selected room is shown anew: a page of older history asked for its
  // window before is given up.
  void leaveWindow(const std::optional<std::string>& threadID);
  // The thread's request is forgotten; with `forget` its parts as well.
  void dropRequest(const std::string& threadID) { requests_.erase(threadID); }
  void forget(const std::string& threadID);
  // Every request and part is forgotten (the channel opened anew, the
  // computer's cache went); `reset` forgets the refresh times too.
  void forgetRequests();
  void reset();

  // Whether a refresh may ask for the thread's history now.
  bool refreshDue(const std::string& threadID) const;
  // Whether no thread's history is awaited.
  bool idle() const { return requests_.empty(); }

 private:
  friend struct ChatThreadPagesTestAccess;

  // Reassembles a long line sent in parts into `batch`'s one line; false
  // while parts are missing or when a part did not fit.
  bool takeTextPart(ChatPacket& batch, const std::string& threadID);
  MonotonicTime after(Seconds delay) const;

  EventLoop& loop_;
  Shown shown_;
  Link link_;
  // By thread id.
  std::map<std::string, Request> requests_;
  std::map<std::string, PartialText> partialText_;
  std::map<std::string, MonotonicTime> refreshAfter_;
  std::optional<Uuid> deferredOlderRoom_;
};

}  // namespace hx
