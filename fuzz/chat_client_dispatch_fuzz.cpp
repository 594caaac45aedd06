// Feeds sequences of packets, cut at "\n--\n", into the chat client's
// dispatcher as the computer's channel would deliver them: a client on a
// store in a temporary folder, connected through a local sender that keeps
// what it sends, with one room selected to begin with. Virtual time moves by
// half a second between packets. Checks after every packet: the published
// window is a suffix of the selected room's lines, no room in memory holds
// one line id twice, and no approval is listed twice; every trace in memory
// is drawn expanded, with the stamps and durations the computer sent.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "platform/runtime/manual_event_loop.h"
#include "remote/chat/project_chat_client.h"
#include "remote/chatviews/chat_turn_trace_view_model.h"
#include "tests/support/remote/project_chat_client_test_access.h"

namespace {

using Access = hx::ProjectChatClientTestAccess;

// The room selected before the first packet; the seeds name it.
const hx::Uuid kSelectedRoom = *hx::Uuid::parse("0F0F0F0F-0000-4000-8000-000000000001");
constexpr const char* kHost = "FUZZ-HOST";

// A private folder for the run's stores, removed when the run ends.
struct RunFolder {
  std::filesystem::path path;
  RunFolder() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "halvix-chat-dispatch-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~RunFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

const std::filesystem::path& folder() {
  static const RunFolder made;
  return made.path;
}

bool isSuffix(const std::vector<hx::ChatLine>& shown, const std::vector<hx::ChatLine>& all) {
  if (shown.size() > all.size()) return false;
  return std::equal(shown.begin(), shown.end(),
                    all.end() - static_cast<std::ptrdiff_t>(shown.size()));
}

void check(hx::ProjectChatClient& client) {
  if (const auto selected = client.room.get()) {
    const auto held = Access::loadedRooms(client).find(*selected);
    if (held != Access::loadedRooms(client).end() &&
        !isSuffix(client.lines.get(), held->second.lines)) {
      std::abort();
    }
  }
  for (const auto& [id, room] : Access::loadedRooms(client)) {
    std::set<hx::Uuid> lines;
    for (const hx::ChatLine& line : room.lines) {
      if (!lines.insert(line.id).second) std::abort();
      if (line.turnTrace)
        (void)hx::ChatTurnTraceViewModel({.trace = *line.turnTrace, .manualExpanded = true}).state();
    }
  }
  std::set<hx::Uuid> approvals;
  for (const hx::ChatApproval& approval : client.approvals.get()) {
    if (!approvals.insert(approval.id).second) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const hx::ChatHistoryStore store(folder() / "Chats", folder() / "Attachments");
  {
    hx::ManualEventLoop loop;
    const auto client = hx::ProjectChatClient::create(
        loop, {.store = store,
               .voicePersistence = hx::VoiceSettingsPersistence::inMemory(),
               .environment = {},
               .factory = nullptr,
               .tailscaleStatus = [] { return hx::TailscaleStatus{}; }});
    std::vector<hx::ChatPacket> sent;
    client->localSend = [&sent](const hx::ChatPacket& packet) { sent.push_back(packet); };
    client->useStorageHost(kHost);
    client->ready.set(true);
    client->sending().appendSystemLine("Fuzzing.", kSelectedRoom);
    client->opening().openChat(std::nullopt, kSelectedRoom, std::nullopt);
    for (std::string_view message : hx::fuzz::pieces(hx::fuzz::text(data, size), "\n--\n")) {
      hx::ChatPacket packet;
      try {
        packet = hx::decodeJson<hx::ChatPacket>(message);
      } catch (const hx::DecodeError&) {
        continue;
      }
      client->handlePacket(packet);
      check(*client);
      loop.advance(hx::Seconds(0.5));
      loop.runUntilIdle();
      check(*client);
    }
    client->roomRegistry().flush();
  }
  store.clearHost(kHost);
  return 0;
}
