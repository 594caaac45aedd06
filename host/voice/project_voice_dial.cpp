// A device's dial: the checks, the room the call lives in, the call record
// and the first packets.

#include <algorithm>
#include <exception>
#include <utility>

#include "core/codec/unicode_text.h"
#include "host/chat/chat_text_pieces.h"
#include "host/voice/project_voice_calls.h"
#include "platform/runtime/off_loop.h"

namespace hx::voice {

namespace {

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// The last user and assistant lines of the device, cut for the voice's
// context.
StudioRoleTexts recentMessagesOf(const std::optional<std::vector<ChatLine>>& lines) {
  StudioRoleTexts kept;
  if (!lines) return kept;
  for (const ChatLine& line : *lines) {
    if (line.role != "user" && line.role != "assistant") continue;
    const std::vector<std::string_view> pieces =
        chat::scalarPieces(line.text, ProjectVoiceCalls::recentMessageScalars);
    kept.emplace_back(line.role, pieces.empty() ? std::string() : std::string(pieces.front()));
  }
  if (kept.size() > ProjectVoiceCalls::recentMessageCount) {
    kept.erase(kept.begin(),
               kept.end() - static_cast<std::ptrdiff_t>(ProjectVoiceCalls::recentMessageCount));
  }
  return kept;
}

}  // namespace

void ProjectVoiceCalls::refuseDial(const ChatPacket& packet, const std::string& deviceID,
                                   const std::string& text) {
  ChatPacket ended{.kind = "ended"};
  ended.call = packet.call;
  ended.text = text;
  sendTo(ended, deviceID);
}

void ProjectVoiceCalls::handleDial(const ChatPacket& packet, const std::string& deviceID,
                                   const ThreadListing* listing) {
  const auto host = host_.lock();
  if (!host) return;
  if (!packet.call) {
    refuseDial(packet, deviceID, "Choose a project");
    return;
  }
  const Uuid callID = *packet.call;
  if (calls_.contains(callID)) return;
  const VoiceConfigSummary voiceConfig =
      packet.voiceConfig.value_or(VoiceConfigSummary::defaultSummary());

  // The paired device carries the call's audio; any hardware model will do
  // (the devices are desktops), but a device that reports none is refused.
  const auto& devices = host->devices();
  const auto device = std::ranges::find_if(
      devices, [&](const RelayDevice& d) { return d.id == deviceID && nonEmpty(d.hardwareModel); });
  if (device == devices.end()) {
    refuseDial(packet, deviceID, "Start the call from a paired device.");
    return;
  }
  const std::string phone = device->id;
  const bool busy = std::ranges::any_of(calls_, [&](const auto& entry) {
    return entry.second.phone == deviceID || entry.second.origin == deviceID;
  });
  if (busy) {
    refuseDial(packet, deviceID, "Device is in a call");
    return;
  }

  const auto& rooms = host->rooms();
  const auto& catalog = host->catalog();
  const std::optional<std::string> thread = nonEmpty(packet.thread) ? packet.thread : std::nullopt;
  chat::ActiveRoom room;
  if (!packet.room) {
    const auto project = packet.project ? catalog.find(*packet.project) : catalog.end();
    if (project == catalog.end()) {
      refuseDial(packet, deviceID, "Choose a project");
      return;
    }
    const auto bound = thread
                           ? std::ranges::find_if(rooms,
                                                  [&](const auto& entry) {
                                                    return entry.second.thread == thread &&
                                                           entry.second.members.contains(deviceID);
                                                  })
                           : rooms.end();
    if (bound != rooms.end()) {
      if (host->activeCall(bound->first)) {
        refuseDial(packet, deviceID, "This chat is already in a call");
        return;
      }
      room = bound->second;
    } else {
      // A room of the call's own; an id taken already gets no answer.
      if (rooms.contains(callID)) return;
      room = chat::ActiveRoom{.id = callID, .project = project->first, .members = {deviceID}};
      if (thread) {
        if (!listing) {
          readDialThreads(packet, deviceID, project->second);
          return;
        }
        const auto listed = listing->threads ? std::ranges::find(*listing->threads, *thread,
                                                                 &StudioCatalogThread::id)
                                             : std::vector<StudioCatalogThread>::const_iterator{};
        if (!listing->threads || listed == listing->threads->end()) {
          refuseDial(packet, deviceID, "Chat list changed. Choose again.");
          return;
        }
        room.name = Unicode::prefixOfGraphemes(listed->title,
                                               chat::ProjectChatHost::maxThreadTitleCharacters);
        room.thread = thread;
      } else {
        room.name = project->second.name + " \u00B7 Call";
      }
    }
  } else {
    const auto existing = rooms.find(*packet.room);
    const std::optional<std::string> projectID =
        existing != rooms.end() ? existing->second.project : packet.project;
    const auto project = projectID ? catalog.find(*projectID) : catalog.end();
    if (project == catalog.end()) {
      refuseDial(packet, deviceID, "Choose a project");
      return;
    }
    if (host->activeCall(*packet.room)) {
      refuseDial(packet, deviceID, "This chat is already in a call");
      return;
    }
    if (existing != rooms.end()) {
      room = existing->second;
      const bool matches =
          room.project == project->first && (!thread || !room.hasThread() || room.thread == thread);
      if (!matches) {
        refuseDial(packet, deviceID, "Choose a project");
        return;
      }
      room.members.insert(deviceID);
      if (!room.hasThread() && thread) room.thread = thread;
    } else {
      room = chat::ActiveRoom{.id = *packet.room,
                              .project = project->first,
                              .name = project->second.name,
                              .members = {deviceID}};
      room.thread = thread;
    }
  }
  room.members.insert(phone);
  const StudioCatalogProject project = catalog.at(room.project);
  host->changeRooms([&](std::map<Uuid, chat::ActiveRoom>& all) { all[room.id] = room; });

  Call call{.id = callID,
            .room = room.id,
            .origin = deviceID,
            .phone = phone,
            .project = project,
            .recentMessages = recentMessagesOf(packet.lines),
            .voiceConfig = voiceConfig};
  calls_.emplace(callID, call);

  ChatPacket state{.kind = "state"};
  state.call = callID;
  state.text = "Connecting";
  sendTo(state, deviceID);
  ChatPacket opened{.kind = "opened"};
  opened.room = room.id;
  opened.project = room.project;
  opened.text = room.name;
  opened.call = callID;
  opened.thread = room.hasThread() ? room.thread : std::nullopt;
  sendTo(opened, deviceID);
  ChatPacket outgoing{.kind = "outgoing"};
  outgoing.call = callID;
  outgoing.text = project.name;
  outgoing.voiceConfig = voiceConfig;
  sendTo(outgoing, phone);
  startUnansweredTimer(callID);
}

void ProjectVoiceCalls::readDialThreads(const ChatPacket& packet, const std::string& deviceID,
                                        const StudioCatalogProject& project) {
  const auto host = host_.lock();
  if (!host) return;
  spawn(loop_,
        finishDialAfterListing(weak_from_this(), packet, deviceID, host->codexHome(), project),
        "voice dial thread list");
}

Task<void> ProjectVoiceCalls::finishDialAfterListing(std::weak_ptr<ProjectVoiceCalls> weak,
                                                     ChatPacket packet, std::string deviceID,
                                                     std::filesystem::path codexHome,
                                                     StudioCatalogProject project) {
  ThreadListing listing;
  try {
    Task<std::vector<StudioCatalogThread>> read =
        offLoop([home = std::move(codexHome), project = std::move(project)] {
          return StudioCodexCatalog(home).recentThreads(project, dialThreadWindow);
        });
    listing.threads = co_await std::move(read);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    // Codex's state could not be read: the device chooses again.
  }
  // Everything may have changed meanwhile: the dial is checked again whole.
  if (const auto self = weak.lock()) self->handleDial(packet, deviceID, &listing);
}

}  // namespace hx::voice
