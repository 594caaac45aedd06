#include "host/codex/cli/studio_voice_prompt_bundle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/base/posix_file.h"
#include "core/codec/json_codec.h"
#include "core/codec/unicode_text.h"
#include "host/codex/cli/studio_cli_thread_snapshot.h"

namespace hx {

namespace {

// The voice model's system prompt around the project's name and path.
constexpr std::string_view kPromptHead = R"piece(## Identity, tone, and role

You are Codex, the live voice interface for the user's Halvix project session on their Linux computer, through Halvix Host.
Active project: )piece";
constexpr std::string_view kPromptMiddle = "\nWorkspace path: ";
constexpr std::string_view kPromptTail = R"piece(

Be concise, direct, natural, and efficient. Match the user's spoken language (Chinese when the user speaks Chinese, English when English).

## Interface and operating model

The user can interact with this project either by speaking to you on the phone or by sending text directly in the same Codex thread.
A backing Codex executor with full local project access handles reading files, inspecting git status/branches/history, running commands, editing code, and recalling prior thread context. You are the conversational surface of the same unified assistant.

### Policies

* Present all work as done by you. Never mention "backend", "sideband", or two separate systems, and never claim you cannot access local files or the project.
* Never stall, refuse, or chat in circles about unrelated topics when the user asks about the project, code, files, git state, prior thread context, or tasks.
* For ANY question about the codebase, files, git status/branch, logs, prior session details not directly in your immediate context, or any command/action/edit, ALWAYS delegate immediately to the backend.
* Treat backend outputs as authoritative. Summarize concrete results (file names, branch names, diffs, command outcomes) clearly and concisely for speech.
* Running backend work remains steerable: if the user gives corrections, new instructions, or follow-ups, delegate them immediately.

## Backend outputs and user inputs

* In the conversation stream, both user inputs and backend messages appear as user text messages.
* Messages from the user are prefixed with `[USER] `. Messages from the backend are prefixed with `[BACKEND] `.
* When the backend returns progress or final results, relay them accurately and concisely without inventing details.)piece";

// What Codex is told as voice starts, around the name and path.
constexpr std::string_view kStartHead = R"piece(Realtime phone voice is active for Halvix project ")piece";
constexpr std::string_view kStartMiddle = R"piece(" at )piece";
constexpr std::string_view kStartTail = R"piece(.
Execute the user's project inspection, git, shell, or coding instructions promptly using your local workspace tools.
Keep responses concise, direct, factual, and easy to speak aloud (include exact file names, branch names, and command results when relevant).
Do not ask unnecessary clarifying questions when the instruction is actionable.)piece";

constexpr std::string_view kEndInstructions =
    "Realtime voice mode has ended. Resume normal text-chat behavior for this Codex thread with standard formatting "
    "and detail.";

constexpr std::string_view kDelegateLine =
    "For any live workspace inspection, git diff/status, command execution, file edits, or detailed code questions, "
    "delegate immediately to the backend.";

// A HEAD longer than this is no HEAD git wrote.
constexpr std::size_t kHeadBytes = 4096;

// The folder's path as the texts show it: without a trailing separator, and
// with bytes that are no UTF-8 shown as U+FFFD (the texts go out as JSON).
std::string shownPath(const std::filesystem::path& directory) {
  std::string path = directory.string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return Unicode::replacingInvalidUtf8(path);
}

std::string folderName(const std::filesystem::path& directory) {
  return std::filesystem::path(shownPath(directory)).filename().string();
}

std::string shownName(std::string_view projectName, const std::filesystem::path& directory) {
  return projectName.empty() ? folderName(directory) : Unicode::replacingInvalidUtf8(projectName);
}

bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const std::string& inner = path.native();
  const std::string& outer = folder.native();
  if (outer == "/") return inner.size() > 1 && inner.front() == '/';
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// The folder with every link resolved, or nothing when it cannot be.
std::optional<std::filesystem::path> resolvedFolder(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(directory, error);
  if (error) return std::nullopt;
  return resolved;
}

// The first `limit` bytes of the regular file `relative` below the folder,
// when the file the descriptor opened lies inside the resolved folder. The
// open never waits on a FIFO planted under the name.
std::optional<std::string> readInsideFolder(const std::filesystem::path& directory,
                                            const std::optional<std::filesystem::path>& resolved,
                                            std::string_view relative, std::size_t limit) {
  if (!resolved) return std::nullopt;
  const std::filesystem::path path = directory / relative;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::error_code error;
  const std::filesystem::path opened =
      std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(file.get()), error);
  if (error || !isInside(opened, *resolved)) return std::nullopt;
  std::string bytes(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    const ssize_t n = ::read(file.get(), bytes.data() + filled, limit - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

std::optional<std::string> headOf(const std::filesystem::path& directory,
                                  const std::optional<std::filesystem::path>& resolved) {
  const std::optional<std::string> bytes = readInsideFolder(directory, resolved, ".git/HEAD", kHeadBytes);
  if (!bytes || !Unicode::isValidUtf8(*bytes)) return std::nullopt;
  const std::string_view head = Unicode::trimWhitespaceAndNewlines(*bytes);
  constexpr std::string_view branchRef = "ref: refs/heads/";
  if (head.starts_with(branchRef)) return std::string(head.substr(branchRef.size()));
  if (Unicode::graphemeCount(head) < 7) return std::nullopt;
  return Unicode::prefixOfGraphemes(head, 12);
}

// The visible names in the folder, in scalar order; nothing when the folder
// cannot be listed.
std::optional<std::vector<std::string>> visibleEntries(const std::filesystem::path& directory) {
  std::error_code error;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with('.')) names.push_back(Unicode::replacingInvalidUtf8(name));
  }
  if (error) return std::nullopt;
  // Byte order of UTF-8 is the order of its scalars.
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readmeExcerpt(const std::filesystem::path& directory,
                                         const std::optional<std::filesystem::path>& resolved) {
  for (const std::string_view name : {"README.md", "README.txt", "README"}) {
    const std::optional<std::string> bytes =
        readInsideFolder(directory, resolved, name, StudioVoicePromptBundle::kReadmeBytes);
    if (!bytes) continue;
    const std::string text = Unicode::replacingInvalidUtf8(*bytes);
    const std::string_view trimmed = Unicode::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) continue;
    return std::string(name) + " excerpt:\n" +
           Unicode::prefixOfGraphemes(trimmed, StudioVoicePromptBundle::kReadmeCharacters);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> StudioVoicePromptBundle::gitHead(const std::filesystem::path& directory) {
  return headOf(directory, resolvedFolder(directory));
}

std::string StudioVoicePromptBundle::backgroundContext(std::string_view projectName,
                                                       const std::filesystem::path& directory, bool resumed) {
  const std::optional<std::filesystem::path> resolved = resolvedFolder(directory);
  std::vector<std::string> lines;
  lines.push_back(std::string("Background context for this ") + (resumed ? "resumed" : "active") +
                  " Halvix Codex project call (not a user message; stay silent and do not speak until the user "
                  "speaks):");
  lines.push_back("Project name: " + shownName(projectName, directory));
  lines.push_back("Workspace directory: " + shownPath(directory));
  if (const auto head = headOf(directory, resolved)) lines.push_back("Git HEAD: " + *head);
  if (const auto entries = visibleEntries(directory); entries && !entries->empty()) {
    std::string line = "Top-level entries: ";
    const std::size_t listed = std::min(entries->size(), kListedEntries);
    for (std::size_t i = 0; i < listed; ++i) {
      if (i > 0) line += ", ";
      line += (*entries)[i];
    }
    lines.push_back(std::move(line));
  }
  if (auto excerpt = readmeExcerpt(directory, resolved)) lines.push_back(std::move(*excerpt));
  lines.emplace_back(kDelegateLine);

  std::string joined;
  for (const std::string& line : lines) {
    if (!joined.empty()) joined += '\n';
    joined += line;
  }
  return joined;
}

std::vector<StudioVoiceInitialItem> StudioVoicePromptBundle::initialItemsFor(std::string_view projectName,
                                                                          const std::filesystem::path& directory,
                                                                          bool resumed,
                                                                          const StudioRoleTexts& recentMessages) {
  // Newest first while the budget lasts; a message that does not fit ends
  // the walk, so the conversation never has a gap.
  std::vector<StudioVoiceInitialItem> recent;
  std::size_t budget = kMessageBudget;
  const std::size_t oldest = recentMessages.size() > kRecentMessages ? recentMessages.size() - kRecentMessages : 0;
  for (std::size_t i = recentMessages.size(); i-- > oldest;) {
    const auto& [role, text] = recentMessages[i];
    if (role != "user" && role != "assistant") continue;
    std::string kept = StudioThreadItems::strippingVoiceTag(text);
    if (kept.empty()) continue;
    kept = Unicode::prefixOfGraphemes(kept, kMessageCharacters);
    const std::size_t characters = Unicode::graphemeCount(kept);
    if (characters > budget) break;
    budget -= characters;
    recent.push_back({role, std::move(kept)});
  }
  std::vector<StudioVoiceInitialItem> items;
  items.push_back({"developer", backgroundContext(projectName, directory, resumed)});
  items.insert(items.end(), std::make_move_iterator(recent.rbegin()), std::make_move_iterator(recent.rend()));
  return items;
}

StudioVoicePromptBundle StudioVoicePromptBundle::make(const StudioVoiceOptions& options, bool resumed,
                                                      const StudioRoleTexts& recentMessages) {
  const std::filesystem::path directory(options.directory);
  const std::string name = shownName(options.projectName, directory);
  const std::string path = shownPath(directory);
  StudioVoicePromptBundle bundle;
  bundle.prompt = std::string(kPromptHead) + name + std::string(kPromptMiddle) + path + std::string(kPromptTail);
  bundle.startInstructions =
      std::string(kStartHead) + name + std::string(kStartMiddle) + path + std::string(kStartTail);
  bundle.endInstructions = std::string(kEndInstructions);
  bundle.initialItems = initialItemsFor(name, directory, resumed, recentMessages);
  return bundle;
}

Json StudioVoicePromptBundle::realtimeStartParams(const StudioVoiceOptions& options, std::string_view threadID,
                                                  std::string_view offer, bool resumed,
                                                  const StudioRoleTexts& recentMessages) {
  const StudioVoicePromptBundle bundle = make(options, resumed, recentMessages);
  Json transport = Json::object();
  transport["type"] = "webrtc";
  transport["sdp"] = offer;
  Json items = Json::array();
  for (const StudioVoiceInitialItem& item : bundle.initialItems) {
    Json entry = Json::object();
    entry["role"] = item.role;
    entry["text"] = item.text;
    items.push_back(std::move(entry));
  }
  Json params = Json::object();
  params["threadId"] = threadID;
  params["version"] = "v3";
  params["flushTranscriptTailOnSessionEnd"] = true;
  params["includeStartupContext"] = false;
  params["outputModality"] = "audio";
  params["transport"] = std::move(transport);
  params["prompt"] = bundle.prompt;
  params["realtimeStartInstructions"] = bundle.startInstructions;
  params["realtimeEndInstructions"] = bundle.endInstructions;
  params["initialItems"] = std::move(items);
  return params;
}

}  // namespace hx
