// Reads of one Codex thread outside the broker's connection: the thread's
// update stamp from Codex's state database, and its turns through a Codex
// app-server of its own. Each read's client lives only for that read: a
// loop timer closes it after a fixed time, which fails a request that hangs,
// and the read closes it when done. No read fails: every failure gives no
// snapshot, and the caller answers without history.

#include <exception>
#include <utility>

#include "host/chat/one_off_codex_call.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/rpc/off_loop.h"
#include "platform/runtime/cancel.h"

namespace hx::chat {

namespace {

const Logger historyFetchLog("chat-history");

// The client for one read; none when it cannot start (no usable tool,
// helper or folder).
Task<std::shared_ptr<StudioCLI>> launchReader(EventLoop& loop, StudioCLI::Options options) {
  try {
    Task<std::shared_ptr<StudioCLI>> launch = StudioCLI::launch(loop, std::move(options));
    co_return co_await std::move(launch);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    historyFetchLog.warning(std::string("Codex could not be started for a thread read: ") + error.what());
    co_return nullptr;
  }
}

}  // namespace

Task<std::optional<std::int64_t>> ProjectChatHost::loadThreadUpdatedAtMs(std::filesystem::path codexHome,
                                                                         std::string threadID) {
  // SQLite may wait for a busy database: never on the loop.
  Task<std::optional<std::int64_t>> read = offLoop([codexHome, threadID]() -> std::optional<std::int64_t> {
    try {
      return StudioCodexCatalog(codexHome).threadUpdatedAtMs(threadID);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
  co_return co_await std::move(read);
}

Task<std::optional<StudioCLIThreadSnapshot>> ProjectChatHost::fetchThreadSnapshot(EventLoop& loop,
                                                                                  StudioCLI::Options client,
                                                                                  HistoryRead read) {
  Task<std::shared_ptr<StudioCLI>> launch = launchReader(loop, std::move(client));
  const std::shared_ptr<StudioCLI> cli = co_await std::move(launch);
  if (!cli) co_return std::nullopt;
  Task<StudioCLIThreadSnapshot> call =
      read.pagedHistory ? cli->readHistoryPage(read.threadID, read.historyCursor, read.historyHeadID,
                                               read.afterTurnID, read.includeChanges)
                        : cli->readThreadHistory(read.threadID, read.afterTurnID, read.sinceTimestampMs,
                                                 read.includeChanges);
  try {
    Task<StudioCLIThreadSnapshot> reading = closeAfterCall(cli, fetchThreadSnapshotWatchdog, std::move(call));
    co_return co_await std::move(reading);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    historyFetchLog.info("Codex thread history read failed: " + std::string(error.what()));
  }
  co_return std::nullopt;
}

Task<std::optional<StudioCLIThreadSnapshot>> ProjectChatHost::fetchRoomOpenThread(EventLoop& loop,
                                                                                  StudioCLI::Options client,
                                                                                  std::string threadID) {
  Task<std::shared_ptr<StudioCLI>> launch = launchReader(loop, std::move(client));
  const std::shared_ptr<StudioCLI> cli = co_await std::move(launch);
  if (!cli) co_return std::nullopt;
  try {
    // Whole texts and tool activity, without the turns' file changes.
    Task<StudioCLIThreadSnapshot> reading =
        closeAfterCall(cli, fetchRoomOpenThreadWatchdog, cli->initializeAndReadThread(threadID, true));
    co_return co_await std::move(reading);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& error) {
    historyFetchLog.info("Codex thread read for a room failed: " + std::string(error.what()));
  }
  co_return std::nullopt;
}

}  // namespace hx::chat
