// The paged "thread/list" call and the rules that turn its entries into the
// threads the catalog shows. Left out: ephemeral threads, threads attached
// to or spawned by another thread, exec and sub-agent runs, and threads
// without any title text.

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "core/codec/lenient_reader.h"
#include "core/codec/unicode_text.h"
#include "core/codec/uuid.h"
#include "host/codex/broker/codex_catalog.h"
#include "host/codex/rpc/codex_value_readers.h"
#include "host/codex/rpc/studio_errors.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/log.h"

namespace hx {
namespace {

// Names and previews are shown on one line, cut to these many characters.
constexpr std::size_t kThreadTitleCharacters = 60;
constexpr std::size_t kThreadPreviewCharacters = 120;
// Smaller times are seconds: as milliseconds they would lie before March 1973.
constexpr std::int64_t kSmallestMillisecondTime = 100'000'000'000;

constexpr std::array<std::string_view, 3> runningStatusTypes{"active", "inprogress", "running"};

// Every run of white space and line breaks becomes one space; none at
// either end.
std::string oneLineText(const std::string* text) {
  if (text == nullptr) return {};
  std::string joined;
  for (const std::string_view word : Unicode::splitAtWhitespace(*text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(word);
  }
  return joined;
}

std::int64_t listedTimeMs(const Json* value) {
  const std::optional<std::int64_t> time = anyInt64Value(value);
  if (!time || *time <= 0) return 0;
  if (*time < kSmallestMillisecondTime) return *time * 1000;
  return *time;
}

const Json* threadListMember(const Json& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

Json threadListParams(bool archived, std::int64_t pageSize, const std::string* cursor) {
  Json params = Json::object();
  params["archived"] = archived;
  params["useStateDbOnly"] = true;
  params["sortKey"] = "updated_at";
  params["limit"] = pageSize;
  if (cursor != nullptr) params["cursor"] = *cursor;
  return params;
}

}  // namespace

std::optional<CodexCatalog::RPCThreadRecord> CodexCatalog::threadRecord(
    const Json& entry, const std::set<std::string>& running) {
  if (!entry.is_object()) return std::nullopt;
  const LenientReader reader(entry);
  const std::string* id = reader.string({"id"});
  if (id == nullptr || id->empty()) return std::nullopt;
  if (reader.boolean({"ephemeral"}) == true) return std::nullopt;
  // The first key that holds text decides, even when that text is empty.
  if (const std::string* attached =
          reader.string({"attachedToThreadId", "attached_to_thread_id", "attachedThreadParentId"});
      attached != nullptr && !attached->empty()) {
    return std::nullopt;
  }
  if (const std::string* parent = reader.string({"parentThreadId", "parent_thread_id"});
      parent != nullptr && !parent->empty()) {
    return std::nullopt;
  }
  if (const std::string* source = reader.string({"source"})) {
    if (Unicode::lowercased(*source) == "exec") return std::nullopt;
  } else if (const Json* sourceObject = reader.object({"source"})) {
    if (sourceObject->contains("subAgent") || sourceObject->contains("sub_agent"))
      return std::nullopt;
  }

  const std::string name = oneLineText(reader.string({"name"}));
  const std::string preview = oneLineText(reader.string({"preview"}));
  RPCThreadRecord record;
  record.id = *id;
  record.title = Unicode::prefixOfGraphemes(name.empty() ? preview : name, kThreadTitleCharacters);
  if (record.title.empty()) return std::nullopt;
  record.preview = preview.empty() ? record.title
                                   : Unicode::prefixOfGraphemes(preview, kThreadPreviewCharacters);
  record.updatedAtMs = std::max(listedTimeMs(threadListMember(entry, "updatedAt")),
                                listedTimeMs(threadListMember(entry, "recencyAt")));
  if (record.updatedAtMs == 0) record.updatedAtMs = uuidV7TimestampMs(*id).value_or(0);
  if (const std::string* cwd = reader.string({"cwd"})) record.cwd = *cwd;
  if (const std::string* projectID = reader.string({"projectId"});
      projectID != nullptr && !projectID->empty()) {
    record.projectID = *projectID;
  }
  bool statusRunning = false;
  if (const Json* status = reader.object({"status"})) {
    const LenientReader statusReader(*status);
    if (const std::string* type = statusReader.string({"type"})) {
      const std::string lowered = Unicode::lowercased(*type);
      statusRunning = std::find(runningStatusTypes.begin(), runningStatusTypes.end(), lowered) !=
                      runningStatusTypes.end();
    }
    if (const Json* flags = statusReader.array({"activeFlags"});
        flags != nullptr && isArrayOfStrings(*flags)) {
      for (const Json& flag : *flags) record.activeFlags.push_back(flag.get<std::string>());
    }
  }
  record.isRunning = statusRunning || running.contains(record.id);
  return record;
}

bool CodexCatalog::isBeforeInThreadOrder(std::int64_t aUpdatedAtMs, const std::string& aID,
                                            std::int64_t bUpdatedAtMs, const std::string& bID) {
  if (aUpdatedAtMs != bUpdatedAtMs) return aUpdatedAtMs > bUpdatedAtMs;
  // Byte order of UTF-8 is the order of the Unicode scalar values.
  return aID > bID;
}

void CodexCatalog::sortInThreadOrder(std::vector<RPCThreadRecord>& records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const RPCThreadRecord& a, const RPCThreadRecord& b) {
                     return isBeforeInThreadOrder(a.updatedAtMs, a.id, b.updatedAtMs, b.id);
                   });
}

Task<std::vector<CodexCatalog::RPCThreadRecord>> CodexCatalog::listThreads(
    bool archived, std::int64_t limit) {
  loop_.checkCurrent();
  if (supportsThreadListRPC_.has_value() && !*supportsThreadListRPC_) {
    throw StudioCLIError(-32601, "thread/list unsupported");
  }
  const std::weak_ptr<CodexCatalog> weak = weak_from_this();
  const std::shared_ptr<CodexRPCTransport> transport = co_await link_.ensureConnection();
  std::set<std::string> running;
  {
    const auto self = weak.lock();
    if (!self) throw Cancelled();
    running = self->link_.runningThreadIDs();
  }
  const std::int64_t pageSize = std::clamp<std::int64_t>(limit, 1, kThreadListPageSize);

  std::vector<RPCThreadRecord> records;
  std::set<std::string> usedCursors;
  std::optional<std::string> cursor;
  for (int page = 1;; ++page) {
    Json params = threadListParams(archived, pageSize, cursor ? &*cursor : nullptr);
    RPCObject answer;
    try {
      answer = co_await transport->call("thread/list", RPCObject(std::move(params)));
    } catch (const StudioCLIError& error) {
      if (StudioErrors::isMethodNotFound(error, "thread/list")) {
        if (const auto self = weak.lock()) self->supportsThreadListRPC_ = false;
      }
      throw;
    }
    {
      const auto self = weak.lock();
      if (!self) throw Cancelled();
      self->supportsThreadListRPC_ = true;
    }
    const LenientReader reader(answer.value);
    // Anything but a list of objects is an empty page.
    const Json* data = reader.arrayOfObjects({"data"});
    bool full = false;
    for (std::size_t i = 0; data != nullptr && i < data->size() && !full; ++i) {
      auto record = threadRecord((*data)[i], running);
      if (!record) continue;
      records.push_back(std::move(*record));
      full = static_cast<std::int64_t>(records.size()) >= limit;
    }
    if (full) break;
    const std::string* next = reader.string({"nextCursor"});
    if (next == nullptr || next->empty() || !usedCursors.insert(*next).second) break;
    if (page >= kListPageLimit) break;
    cursor = *next;
  }
  co_return records;
}

}  // namespace hx
