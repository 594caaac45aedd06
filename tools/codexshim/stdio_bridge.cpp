// The desktop app's stdio app-server, bridged to the shared one: each line
// read from standard input goes out as one WebSocket text message, each
// message from the server comes out as one line. When a busy server without
// this invocation's tools pipe had to be kept, the bridge watches for it to
// become idle, has it replaced and ends.

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/codex/shared/codex_unix_websocket_client.h"
#include "tools/codexshim/shim.h"

namespace hx::shim {

namespace {

constexpr auto kUpgradeInterval = std::chrono::seconds(3);

// Ends the bridge once, whoever gets there first.
struct BridgeState {
  std::mutex mutex;
  std::condition_variable done;
  bool closed = false;
  std::mutex writeLock;
  std::shared_ptr<CodexUnixWebSocketClient> client;

  bool isClosed() {
    std::lock_guard lock(mutex);
    return closed;
  }
  void finish() {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      closed = true;
    }
    client->close(true);
    done.notify_all();
  }
};

void forwardServerMessage(BridgeState& state, Bytes payload) {
  while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r')) payload.pop_back();
  payload.push_back('\n');
  bool written = false;
  {
    std::lock_guard lock(state.writeLock);
    written = writeAllToStandardOutput(
        std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  }
  if (!written) state.finish();
}

void pumpStandardInput(const std::shared_ptr<BridgeState>& state) {
  std::vector<char> buffer(65536);
  std::string pending;
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0) {
      if (!pending.empty()) {
        try {
          state->client->sendText(std::string_view(pending));
        } catch (const std::exception&) {
        }
      }
      break;
    }
    pending.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string_view line(pending.data() + start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      try {
        state->client->sendText(line);
      } catch (const std::exception&) {
        state->finish();
        return;
      }
    }
    pending.erase(0, start);
  }
  state->finish();
}

}  // namespace

int runStdioBridge(const std::string& socketPath, const std::string& realCLIPath,
                   const std::vector<std::string>& incomingArguments, const CodexEnvironment& incomingEnvironment,
                   bool needsDeferredDesktopUpgrade) {
  auto state = std::make_shared<BridgeState>();
  try {
    state->client = CodexUnixWebSocketClient::connect(socketPath);
  } catch (const std::exception& error) {
    shimLog("Couldn't connect to the shared socket: " + describe(error));
    return 1;
  }
  // The client holds its callbacks, so they must not hold the state.
  const std::weak_ptr<BridgeState> weak = state;
  state->client->onTextMessage = [weak](Bytes payload) {
    if (auto alive = weak.lock()) forwardServerMessage(*alive, std::move(payload));
  };
  state->client->onClose = [weak] {
    if (auto alive = weak.lock()) alive->finish();
  };
  state->client->start();

  std::atomic<bool> upgradeFailed = false;
  std::thread upgrade;
  if (needsDeferredDesktopUpgrade) {
    upgrade = std::thread([&, state] {
      int idleInARow = 0;
      std::unique_lock lock(state->mutex);
      while (!state->done.wait_for(lock, kUpgradeInterval, [&] { return state->closed; })) {
        lock.unlock();
        if (isServerBusy(socketPath, /*unreachableIsBusy=*/false)) {
          idleInARow = 0;
        } else if (++idleInARow == 2) {
          try {
            ensureDaemon(realCLIPath, incomingArguments, incomingEnvironment, true);
          } catch (const std::exception& error) {
            shimLog("Couldn't start the shared app-server: " + describe(error));
            upgradeFailed = true;
          }
          state->finish();
          return;
        }
        lock.lock();
      }
    });
  }

  // Left running at the end: the process exits with it blocked in read().
  std::thread(pumpStandardInput, state).detach();

  {
    std::unique_lock lock(state->mutex);
    state->done.wait(lock, [&] { return state->closed; });
  }
  if (upgrade.joinable()) upgrade.join();
  return upgradeFailed ? 1 : 0;
}

}  // namespace hx::shim
