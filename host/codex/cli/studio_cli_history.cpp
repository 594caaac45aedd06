// StudioCLI's thread history readers and the opening of a voice call's
// thread. Every JSON answer is read as an untyped object: a missing or
// mistyped member counts as absent unless a read says it fails.

#include <algorithm>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/platform_file_error.h"
#include "core/base/time.h"
#include "core/codec/unicode_text.h"
#include "host/codex/cli/studio_cli.h"
#include "host/codex/cli/studio_turn_patch.h"
#include "host/codex/state/studio_codex_catalog.h"
#include "platform/runtime/folders.h"

namespace hx {

namespace {

constexpr int kTurnsPerPage = 4;
// A recent-history read without an after-turn or since time stops here.
constexpr std::size_t kRecentTurnLimit = 40;
constexpr int kVoiceHistoryTurns = 8;

[[noreturn]] void malformed(const char* what) {
  throw PlatformFileError(PlatformFileError::Code::fileReadCorruptFile, what);
}

// Newest-first entries in conversation order.
Json reversed(const Json& entries) {
  Json out = Json::array();
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) out.push_back(*it);
  return out;
}

RPCObject object(Json json) { return RPCObject(std::move(json)); }

const Json* find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text(const Json& object, std::string_view key) {
  const Json* v = find(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The header thread of a "thread/read" without turns: it must be the thread
// asked for.
Json headerThread(const RPCObject& result, std::string_view threadID) {
  const Json* thread = find(result.value, "thread");
  if (thread == nullptr || !thread->is_object() || text(*thread, "id") != threadID)
    malformed("the Codex thread header is missing or names another thread");
  return *thread;
}

// A page's "data": a list of objects, else the answer is malformed.
const Json& pageEntries(const RPCObject& result) {
  const Json* data = find(result.value, "data");
  if (data == nullptr || !data->is_array() ||
      !std::all_of(data->begin(), data->end(), [](const Json& e) { return e.is_object(); }))
    malformed("a Codex turn page has no list of turns");
  return *data;
}

// Brace-built JSON stays out of co_await expressions (GCC 12 miscompiles
// initializer lists there).
RPCObject readParams(std::string_view threadID, bool includeTurns) {
  return object({{"threadId", threadID}, {"includeTurns", includeTurns}});
}

RPCObject latestTurnParams(std::string_view threadID) {
  return object({{"threadId", threadID}, {"sortDirection", "desc"}, {"limit", 1}, {"itemsView", "notLoaded"}});
}

RPCObject voiceHistoryParams(std::string_view threadID) {
  return object(
      {{"threadId", threadID}, {"itemsView", "summary"}, {"sortDirection", "desc"}, {"limit", kVoiceHistoryTurns}});
}

RPCObject turnsListParams(std::string_view threadID, const std::optional<std::string>& cursor) {
  Json params = {{"threadId", threadID}, {"itemsView", "full"}, {"sortDirection", "desc"}, {"limit", kTurnsPerPage}};
  if (cursor) params["cursor"] = *cursor;
  return object(std::move(params));
}

// Turn paging is missing on this server: read the whole thread instead.
bool wantsWholeThread(const StudioCLIError& error, std::string_view method) {
  return error.code() == -32602 || StudioErrors::isMethodNotFound(error, method);
}

// The page's next server cursor; none ends the history. A cursor after an
// empty page or seen before in this read would loop forever.
std::optional<std::string> followCursor(const RPCObject& page, const Json& entries, std::set<std::string>& seen) {
  std::optional<std::string> next = text(page.value, "nextCursor");
  if (!next) return std::nullopt;
  if (entries.empty() || !seen.insert(*next).second) malformed("a Codex turn page repeats its cursor");
  return next;
}

}  // namespace

StudioCLIThreadSnapshot::Sources StudioCLI::withDefaultHistorySources(StudioCLIThreadSnapshot::Sources sources) {
  if (!sources.threadUpdatedAtMs)
    sources.threadUpdatedAtMs = [](std::string_view id) { return StudioCodexCatalog().threadUpdatedAtMs(id); };
  if (!sources.turnPatch)
    sources.turnPatch = [](std::string_view thread, std::string_view turn) -> std::optional<StudioTurnPatch> {
      try {
        return StudioTurnPatch::load(Folders::forCurrentUser().data, thread, turn);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
  if (!sources.nowMs)
    sources.nowMs = [] { return static_cast<std::int64_t>(WallTime::now().unixMilliseconds()); };
  return sources;
}

StudioCLIThreadSnapshot StudioCLI::buildThreadSnapshot(const Json& thread, std::string_view threadID,
                                                       bool fullHistory, bool includeChanges) const {
  return StudioCLIThreadSnapshot::parse(thread, threadID, fullHistory, includeChanges,
                                        withDefaultHistorySources(historySources_));
}

Task<StudioCLIThreadSnapshot> StudioCLI::readThread(std::string threadID, bool fullHistory, bool includeChanges) {
  RPCObject params = readParams(threadID, true);
  RPCObject result = co_await call("thread/read", std::move(params));
  const Json* thread = find(result.value, "thread");
  if (thread == nullptr || !thread->is_object()) malformed("a Codex thread read has no thread");
  co_return buildThreadSnapshot(*thread, threadID, fullHistory, includeChanges);
}

Task<StudioCLIThreadSnapshot> StudioCLI::initializeAndReadThread(std::string threadID, bool fullText) {
  co_await initialize();
  co_return co_await readThread(std::move(threadID), fullText, false);
}

Task<StudioCLIThreadSnapshot> StudioCLI::readThreadHistory(std::string threadID,
                                                           std::optional<std::string> afterTurnID,
                                                           std::optional<std::int64_t> sinceMs,
                                                           bool includeTurnChanges) {
  co_await initialize();
  try {
    RPCObject headerParams = readParams(threadID, false);
    Json thread = headerThread(co_await call("thread/read", std::move(headerParams)), threadID);
    Json collected = Json::array();
    std::set<std::string> seen;
    std::optional<std::string> cursor;
    for (;;) {
      const RPCObject page = co_await call("thread/turns/list", turnsListParams(threadID, cursor));
      const Json& entries = pageEntries(page);
      for (const Json& entry : entries) collected.push_back(entry);
      bool stop = false;
      if (afterTurnID) {
        stop = std::any_of(entries.begin(), entries.end(),
                           [&](const Json& e) { return text(e, "id") == *afterTurnID; });
      } else if (sinceMs) {
        if (!entries.empty()) {
          const Json* completedAt = find(entries.back(), "completedAt");
          const std::optional<std::int64_t> completed = StudioThreadItems::timestampMs(completedAt);
          stop = completed && *completed + 1000 < *sinceMs;
        }
      } else {
        stop = collected.size() >= kRecentTurnLimit;
      }
      if (stop) break;
      cursor = followCursor(page, entries, seen);
      if (!cursor) break;
    }
    std::reverse(collected.begin(), collected.end());
    thread["turns"] = std::move(collected);
    co_return buildThreadSnapshot(thread, threadID, true, includeTurnChanges);
  } catch (const StudioCLIError& error) {
    if (!wantsWholeThread(error, "thread/turns/list") && !wantsWholeThread(error, "thread/read")) throw;
  }
  co_return co_await readThread(threadID, true, includeTurnChanges);
}

Task<StudioCLIThreadSnapshot> StudioCLI::readHistoryPage(std::string threadID,
                                                         std::optional<ChatHistoryCursor> cursor,
                                                         std::optional<Uuid> headLineID,
                                                         std::optional<std::string> afterTurnID,
                                                         bool includeTurnChanges) {
  co_await initialize();
  // The whole thread in one read serves most pages; a cursor it cannot find
  // (or a failed read) goes on to paging on the server.
  std::optional<StudioCLIThreadSnapshot> whole;
  try {
    whole = co_await readThread(threadID, true, includeTurnChanges);
  } catch (const std::exception&) {
    whole.reset();
  }
  if (whole)
    if (auto page = StudioThreadItems::buildHistoryPage(*whole, threadID, cursor, headLineID, afterTurnID))
      co_return std::move(*page);

  RPCObject headerParams = readParams(threadID, false);
  Json thread = headerThread(co_await call("thread/read", std::move(headerParams)), threadID);
  thread.erase("turns");
  StudioCLIThreadSnapshot header = buildThreadSnapshot(thread, threadID, true, false);
  StudioThreadItems::HistoryPageWalk walk(threadID, cursor, headLineID, afterTurnID);
  std::optional<std::string> serverCursor = cursor ? cursor->batch : std::nullopt;
  std::set<std::string> seen;
  bool followed = false;
  for (;;) {
    std::optional<RPCObject> page;
    try {
      page = co_await call("thread/turns/list", turnsListParams(threadID, serverCursor));
    } catch (const StudioCLIError& error) {
      if (followed || !wantsWholeThread(error, "thread/turns/list")) throw;
    }
    if (!page) {
      const StudioCLIThreadSnapshot all = co_await readThread(threadID, true, includeTurnChanges);
      walk.walk(all.turns, std::nullopt);
      break;
    }
    const Json& entries = pageEntries(*page);
    thread["turns"] = reversed(entries);
    const StudioCLIThreadSnapshot parsed = buildThreadSnapshot(thread, threadID, true, includeTurnChanges);
    walk.walk(parsed.turns, serverCursor);
    if (walk.ended()) break;
    std::optional<std::string> next = followCursor(*page, entries, seen);
    if (!next) break;
    serverCursor = std::move(next);
    followed = true;
  }
  if (walk.seeking()) malformed("the history cursor's line is not in the thread");
  header.turns = std::move(walk.turns());
  header.historyCursor = walk.nextCursor();
  co_return header;
}

Task<StudioWriterConflict::Kind> StudioCLI::latestTurnConflict(std::string threadID) {
  using Kind = StudioWriterConflict::Kind;
  std::optional<RPCObject> result;
  try {
    RPCObject params = latestTurnParams(threadID);
    result = co_await call("thread/turns/list", std::move(params));
  } catch (const std::exception&) {
    co_return Kind::unknown;
  }
  const Json* data = find(result->value, "data");
  if (data == nullptr || !data->is_array() || data->empty() ||
      !std::all_of(data->begin(), data->end(), [](const Json& e) { return e.is_object(); }))
    co_return Kind::unknown;
  const Json& turn = data->front();
  const std::optional<std::string> status = text(turn, "status");
  if (!status) co_return Kind::unknown;
  const std::optional<std::string> finished = StudioThreadItems::finishedStatus(turn);
  if (finished == "interrupted") co_return Kind::interrupted;
  if (finished) co_return Kind::retained;
  if (*status == "inProgress" || *status == "completed" || *status == "failed" || *status == "interrupted")
    co_return Kind::unfinished;
  co_return Kind::unknown;
}

Task<StudioCLI::VoiceThread> StudioCLI::openVoiceThread(StudioVoiceOptions options) {
  co_await initialize();
  Json base = {{"cwd", options.directory}, {"approvalPolicy", "never"}, {"sandbox", "workspace-write"}};
  if (options.effort && !options.effort->empty()) base["config"] = {{"model_reasoning_effort", *options.effort}};

  enum class Next { use, fork, start };
  Next next = Next::start;
  Json thread;
  const std::optional<std::string> room =
      options.thread && !options.thread->empty() ? options.thread : std::nullopt;
  Json resumeParams = base;
  if (room) {
    resumeParams["threadId"] = *room;
    resumeParams["excludeTurns"] = true;
    try {
      RPCObject resumed = co_await call("thread/resume", object(resumeParams));
      thread = resumed.value.contains("thread") ? resumed.value["thread"] : Json();
      next = Next::use;
    } catch (const StudioCLIError& error) {
      if (StudioErrors::isActiveWriterError(error.code(), error.message())) {
        next = Next::fork;
      } else if (StudioErrors::isMissingThreadError(error.code(), error.message())) {
        next = Next::start;
      } else {
        throw;
      }
    }
  }
  bool forked = false;
  if (next == Next::fork) {
    // Another client writes the room's thread: talk on an ephemeral copy.
    Json forkParams = resumeParams;
    forkParams["ephemeral"] = true;
    std::optional<RPCObject> result;
    try {
      result = co_await call("thread/fork", object(std::move(forkParams)));
    } catch (const StudioCLIError& error) {
      if (StudioErrors::isMethodNotFound(error, "thread/fork") ||
          StudioErrors::isActiveWriterError(error.code(), error.message()))
        throw StudioVoiceError(StudioVoiceError::Kind::busyThread);
      throw;
    }
    const Json* fork = find(result->value, "thread");
    const Json* ephemeral = fork ? find(*fork, "ephemeral") : nullptr;
    const std::optional<std::string> forkID = fork ? text(*fork, "id") : std::nullopt;
    if (ephemeral == nullptr || !ephemeral->is_boolean() || !ephemeral->get<bool>() || !forkID || *forkID == *room)
      throw StudioVoiceError(StudioVoiceError::Kind::busyThread);
    thread = *fork;
    forked = true;
  }
  bool created = false;
  if (next == Next::start) {
    Json startParams = base;
    startParams["threadSource"] = "user";
    RPCObject started = co_await call("thread/start", object(std::move(startParams)));
    thread = started.value.contains("thread") ? started.value["thread"] : Json();
    created = true;
  }
  const std::optional<std::string> id = text(thread, "id");
  if (!id) malformed("a Codex thread answer has no thread id");
  VoiceThread result{.runtimeID = *id, .roomThreadID = forked ? *room : *id, .created = created, .snapshot = {}};
  if (created) co_return result;

  // A short history for the call's context; a failure only leaves it out.
  try {
    const std::string source = forked ? *room : *id;
    if (forked || text(thread, "historyMode") == "paginated") {
      RPCObject params = voiceHistoryParams(source);
      RPCObject page = co_await call("thread/turns/list", std::move(params));
      const Json* data = find(page.value, "data");
      if (data == nullptr || !data->is_array()) malformed("a Codex turn page has no list of turns");
      Json history = forked ? Json::object() : thread;
      history["turns"] = reversed(*data);
      result.snapshot = buildThreadSnapshot(history, source, false, false);
    } else {
      result.snapshot = co_await readThread(source, false, false);
    }
  } catch (const std::exception&) {
    result.snapshot.reset();
  }
  co_return result;
}

Task<StudioCLI::VoiceThread> StudioCLI::prepareVoiceThread(StudioVoiceOptions options) {
  const std::optional<std::string> title = options.title;
  VoiceThread voiceThread = co_await openVoiceThread(std::move(options));
  if (voiceThread.created && title && !title->empty()) {
    // Named without waiting: the answer to "voice-name" is skipped later.
    try {
      writeMessage(object({{"id", "voice-name"},
                           {"method", "thread/name/set"},
                           {"params", {{"threadId", voiceThread.runtimeID}, {"name", *title}}}}));
    } catch (const std::exception&) {
    }
  }
  voice_.thread = voiceThread.runtimeID;
  voice_.readyForText = true;
  co_return voiceThread;
}

}  // namespace hx
