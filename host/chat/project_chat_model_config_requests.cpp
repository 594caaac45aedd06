// A device reads or changes the model settings: Mac-wide through the one
// configuration operation, or for one chat, either on its Codex thread
// through the broker or, while the chat has no thread yet, as the room's
// pending edit. Every request gets exactly one "modelConfigResult".

#include <exception>
#include <utility>

#include "core/codec/unicode_text.h"
#include "core/protocol/computer_wording.h"
#include "host/chat/chat_model_request_error.h"
#include "host/chat/project_chat_host.h"
#include "host/codex/cli/codex_model_config.h"
#include "host/codex/rpc/studio_errors.h"

namespace hx::chat {

namespace {

constexpr std::string_view openChatFirst = "Open a project chat first.";
constexpr std::string_view failurePrefix = ComputerWording::settingsNotSaved;

std::string failureMessage(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const StudioCLIError& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error.";
  }
}

// The edit a request asks for; none for a reading.
std::optional<CodexConfigEdit> requestedEdit(const ChatPacket& packet) {
  if (packet.kind == "modelConfigRead") {
    // Devices that change only the effort send it with a reading: it is a
    // Mac-wide change of the effort alone, never ignored while answered as
    // if saved.
    if (!packet.reasoningEffort) return std::nullopt;
    return CodexConfigEdit{.effort = packet.reasoningEffort};
  }
  if (packet.configEdit) return packet.configEdit;
  if (!packet.modelID) throw StudioModelConfigError::emptyModel();
  return CodexConfigEdit{.model = packet.modelID, .effort = packet.reasoningEffort};
}

}  // namespace

void ProjectChatHost::handleModelConfigSet(const ChatPacket& packet, const std::string& deviceID) {
  loop_.checkCurrent();
  spawn(loop_, performModelConfigSet(shared_from_this(), packet, deviceID), "model settings request");
}

Task<void> ProjectChatHost::performModelConfigSet(std::shared_ptr<ProjectChatHost> host, ChatPacket packet,
                                                  std::string deviceID) {
  ChatPacket reply{.kind = "modelConfigResult"};
  reply.request = packet.request;
  std::exception_ptr failure;
  try {
    const std::optional<CodexConfigEdit> edit = requestedEdit(packet);
    const bool chatScoped = packet.kind == "modelConfigSet" && edit && edit->threadScoped == true;
    if (!chatScoped) {
      Task<CodexModelConfigSummary> work = host->runConfigWork(edit);
      co_await std::move(work);
      reply.modelConfig = host->configCache_;
      reply.configRevision = host->configRevision_;
    } else {
      // Only a member of the room may change its chat, and only on the
      // room's own thread (or, before it has one, the thread it names).
      const auto roomIt = packet.room ? host->rooms_.find(*packet.room) : host->rooms_.end();
      if (roomIt == host->rooms_.end() || !roomIt->second.members.contains(deviceID)) {
        throw ModelRequestError(std::string(openChatFirst));
      }
      ActiveRoom room = roomIt->second;
      const auto projectIt = host->catalog_.find(room.project);
      if (projectIt == host->catalog_.end()) throw ModelRequestError(std::string(openChatFirst));
      const StudioCatalogProject project = projectIt->second;
      std::optional<std::string> threadID = room.hasThread() ? room.thread : packet.thread;
      if (threadID && threadID->empty()) threadID.reset();

      if (threadID) {
        const std::filesystem::path folder = room.cwdOverride.value_or(project.directory);
        const std::optional<std::string> fallbackModel =
            host->configCache_ ? host->configCache_->effectiveModelID() : std::nullopt;
        const std::shared_ptr<ProjectChatBroker> broker = host->broker_;
        Task<ChatThreadLiveSettings> updating = broker->updateThreadSettings(*threadID, folder, *edit, fallbackModel);
        ChatThreadLiveSettings settings = co_await std::move(updating);
        reply.modelConfig = host->configCache_.value_or(CodexModelConfigSummary{});
        reply.configRevision = host->configRevision_;
        reply.threadSettings = std::move(settings);
      } else {
        room.pendingSettingsEdit = mergePendingSettingsEdit(*edit, room.pendingSettingsEdit);
        const Uuid roomID = room.id;
        host->changeRooms([&](std::map<Uuid, ActiveRoom>& rooms) { rooms[roomID] = room; });
        const ChatThreadLiveSettings settings = host->pendingThreadSettings(room, project);
        reply.modelConfig = host->configCache_.value_or(CodexModelConfigSummary{});
        reply.configRevision = host->configRevision_;
        reply.threadSettings = settings;
        host->send(reply, deviceID);
        for (const std::string& member : room.members) {
          ChatPacket changed{.kind = "threadSettingsChanged"};
          changed.room = roomID;
          changed.project = room.project;
          changed.threadSettings = settings;
          host->send(changed, member);
        }
        co_return;
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    reply = ChatPacket{.kind = "modelConfigResult"};
    reply.request = packet.request;
    reply.text = std::string(failurePrefix) +
                 Unicode::prefixOfGraphemes(failureMessage(failure), maxConfigFailureCharacters);
  }
  host->send(reply, deviceID);
}

CodexConfigEdit ProjectChatHost::mergePendingSettingsEdit(const CodexConfigEdit& edit,
                                                         const std::optional<CodexConfigEdit>& pending) {
  CodexConfigEdit merged = pending.value_or(CodexConfigEdit{.threadScoped = true});
  // An empty new value never clears a pending one.
  const auto take = [](std::optional<std::string>& into, const std::optional<std::string>& value) {
    if (value && !value->empty()) into = value;
  };
  take(merged.model, edit.model);
  take(merged.effort, edit.effort);
  take(merged.access, edit.access);
  take(merged.approval, edit.approval);
  take(merged.collaborationMode, edit.collaborationMode);
  merged.threadScoped = true;
  return merged;
}

ChatThreadLiveSettings ProjectChatHost::pendingThreadSettings(const ActiveRoom& room,
                                                              const StudioCatalogProject& project) {
  const std::optional<CodexConfigEdit>& pending = room.pendingSettingsEdit;
  const std::optional<CodexModelConfigSummary>& cache = configCache_;
  const std::optional<CodexAccessConfig> access = cache ? cache->access : std::nullopt;
  ChatThreadLiveSettings settings;
  settings.threadID = room.thread;
  settings.model = pending && pending->model ? pending->model
                                             : (cache ? cache->effectiveModelID() : std::nullopt);
  // The cache's effort follows the cache's model, not a pending one.
  settings.effort = pending && pending->effort ? pending->effort
                                               : (cache ? cache->effectiveEffort() : std::nullopt);
  settings.approvalPolicy = pending && pending->approval ? pending->approval
                                                         : (access ? access->approval : std::nullopt);
  const std::optional<std::string> rawAccess =
      pending && pending->access ? pending->access : (access ? access->selected : std::nullopt);
  if (const auto canonical = CodexAccessConfig::canonicalAccessID(rawAccess)) {
    settings.sandboxMode = canonical;
  } else if (access && access->namedProfiles) {
    settings.permissionsProfile = rawAccess;
  } else if (access) {
    settings.sandboxMode = rawAccess;
  }
  settings.collaborationMode =
      pending && pending->collaborationMode ? pending->collaborationMode : std::optional<std::string>("default");
  settings.cwd = room.cwdOverride.value_or(project.directory).string();
  settings.isWorktree = room.cwdOverride.has_value();
  settings.ownerKind = "ours";
  return settings;
}

}  // namespace hx::chat
