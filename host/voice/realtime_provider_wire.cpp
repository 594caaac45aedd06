#include "host/voice/realtime_provider_wire.h"

#include <algorithm>
#include <cctype>

#include "core/base/platform_file_error.h"
#include "core/codec/base64.h"
#include "core/codec/json_codec.h"
#include "core/codec/url.h"
#include "core/codec/uuid.h"

namespace hx::RealtimeProvider {
namespace {

constexpr std::string_view kPrimaryGeminiModel = "gemini-3.1-flash-live-preview";
constexpr std::string_view kSecondaryGeminiModel = "gemini-2.5-flash-native-audio-preview-12-2025";

constexpr std::string_view kDelegateDescription =
    "Delegate any project inspection, file reading, git status/diff/branch check, shell command "
    "execution, code modification, or thread history query to the local Codex workspace "
    "executor.";
constexpr std::string_view kPromptDescription =
    "Clear, complete natural-language task or question for the local Codex executor, preserving "
    "exact file names, branch names, and user constraints.";
constexpr std::string_view kInterruptDescription =
    "Interrupt and stop the currently running local Codex workspace task when the user asks to "
    "cancel or abort ongoing execution.";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trimmed(std::string_view text) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string replacingAll(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

bool containsQwenHost(std::string_view endpoint) {
  return lower(endpoint).find(kQwenRealtimeHostFragment) != std::string::npos;
}

// A query value as a URL carries it: unreserved characters and "/:@" as
// they are, the rest percent-escaped.
std::string queryValue(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-._~/:@").find(c) != std::string_view::npos) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 15]);
    }
  }
  return out;
}

// An address taken apart around its query: what comes before "?", the
// query's items in order, and the fragment with its "#".
struct QueryParts {
  std::string base;
  std::vector<std::string> items;
  std::string fragment;

  explicit QueryParts(std::string_view url) {
    const auto hash = url.find('#');
    if (hash != std::string_view::npos) {
      fragment = std::string(url.substr(hash));
      url = url.substr(0, hash);
    }
    const auto question = url.find('?');
    base = std::string(url.substr(0, question));
    if (question == std::string_view::npos) return;
    std::string_view query = url.substr(question + 1);
    while (!query.empty()) {
      const auto amp = query.find('&');
      const std::string_view item = query.substr(0, amp);
      if (!item.empty()) items.emplace_back(item);
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }

  static std::string_view nameOf(std::string_view item) { return item.substr(0, item.find('=')); }
  bool has(std::string_view name) const {
    return std::any_of(items.begin(), items.end(),
                       [&](const std::string& item) { return nameOf(item) == name; });
  }
  std::string text() const {
    std::string out = base;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i == 0 ? "?" : "&") + items[i];
    return out + fragment;
  }
};

[[noreturn]] void refuse(PlatformFileError::Code code, std::string_view url) {
  throw PlatformFileError(code, "voice provider address refused: " + withoutQuery(url));
}

// The address parses, its scheme is "wss" in any case and it names a host.
void requireSecureHost(const std::string& url) {
  const auto parsed = Url::parse(url);
  if (!parsed || lower(parsed->scheme) != "wss" || !parsed->host || parsed->host->empty())
    refuse(PlatformFileError::Code::noSuchFile, url);
}

Json toolParameters(bool gemini) {
  if (!gemini) {
    return {{"type", "object"},
            {"properties", {{"prompt", {{"type", "string"}, {"description", kPromptDescription}}}}},
            {"required", Json::array({"prompt"})}};
  }
  return {{"type", "OBJECT"},
          {"properties", {{"prompt", {{"type", "STRING"}, {"description", kPromptDescription}}}}},
          {"required", Json::array({"prompt"})}};
}

Json tools(bool gemini) {
  Json delegate = {{"name", "delegate_to_backend"},
                   {"description", kDelegateDescription},
                   {"parameters", toolParameters(gemini)}};
  Json interrupt = {{"name", "interrupt_backend"},
                    {"description", kInterruptDescription},
                    {"parameters", {{"type", gemini ? "OBJECT" : "object"},
                                    {"properties", Json::object()}}}};
  if (!gemini) {
    Json typed = Json::array();
    for (Json tool : {delegate, interrupt}) {
      Json withType = {{"type", "function"}};
      withType.update(tool);
      typed.push_back(std::move(withType));
    }
    return typed;
  }
  return Json::array({delegate, interrupt});
}

}  // namespace

bool usesGeminiLive(const HostThirdPartyVoiceRuntimeConfig& config) {
  return config.preset == ThirdPartyVoicePreset::geminiLive ||
         lower(config.endpointURL).find(kGeminiLiveHost) != std::string::npos;
}

int uplinkSampleRate(const HostThirdPartyVoiceRuntimeConfig& config) {
  const bool sixteen = usesGeminiLive(config) || config.preset == ThirdPartyVoicePreset::qwenOmni ||
                       containsQwenHost(config.endpointURL);
  return sixteen ? 16000 : 24000;
}

std::string withoutQuery(std::string_view url) {
  return std::string(url.substr(0, url.find_first_of("?#")));
}

std::string realtimeURL(std::string_view endpoint, std::string_view model) {
  std::string url = trimmed(endpoint);
  if (url.starts_with("https://")) url.replace(0, 8, "wss://");
  requireSecureHost(url);
  QueryParts parts(url);
  const std::string name = trimmed(model);
  if (!name.empty() && !parts.has("model")) parts.items.push_back("model=" + queryValue(name));
  return parts.text();
}

std::string geminiURL(std::string_view endpoint, std::string_view credential) {
  const std::string key = trimmed(credential);
  if (key.empty()) refuse(PlatformFileError::Code::fileReadNoPermission, endpoint);
  std::string url = trimmed(endpoint);
  if (url.empty()) url = defaultEndpoint(ThirdPartyVoicePreset::geminiLive);
  const bool ephemeral = key.starts_with(kGeminiEphemeralTokenPrefix);
  if (ephemeral) {
    url = replacingAll(std::move(url), "v1beta", "v1alpha");
    url = replacingAll(std::move(url), "BidiGenerateContent", "BidiGenerateContentConstrained");
  }
  requireSecureHost(url);
  QueryParts parts(url);
  std::erase_if(parts.items, [](const std::string& item) {
    const auto name = QueryParts::nameOf(item);
    return name == "key" || name == "access_token";
  });
  parts.items.push_back(std::string(ephemeral ? "access_token=" : "key=") + queryValue(key));
  return parts.text();
}

std::string newEventID() { return "evt_" + Uuid::random().toString(); }

Json sessionUpdate(const HostThirdPartyVoiceRuntimeConfig& config, const std::string& instructions,
                   bool minimal, bool offerTools) {
  std::string voice = trimmed(config.voice);
  if (voice.empty()) voice = std::string(defaultVoice(config.preset));
  Json session = {
      {"modalities", Json::array({"text", "audio"})},
      {"instructions", instructions},
      {"voice", voice},
      {"input_audio_format", "pcm16"},
      {"output_audio_format", "pcm16"},
      {"turn_detection",
       {{"type", "server_vad"},
        {"threshold", 0.5},
        {"prefix_padding_ms", 300},
        {"silence_duration_ms", 600}}},
  };
  if (!minimal) {
    if (const auto model = defaultTranscriptionModel(config.preset))
      session["input_audio_transcription"] = {{"model", *model}};
    if (offerTools) {
      session["tools"] = tools(false);
      session["tool_choice"] = "auto";
    }
  }
  return {{"event_id", newEventID()}, {"type", "session.update"}, {"session", std::move(session)}};
}

Json geminiSetupMessage(std::string_view model, std::string_view voice,
                        const std::string& instructions, bool offerTools) {
  std::string name = trimmed(model);
  if (!name.starts_with("models/")) name = "models/" + name;
  std::string voiceName = trimmed(voice);
  if (voiceName.empty()) voiceName = std::string(defaultVoice(ThirdPartyVoicePreset::geminiLive));
  Json setup = {
      {"model", name},
      {"generationConfig",
       {{"responseModalities", Json::array({"AUDIO"})},
        {"speechConfig", {{"voiceConfig", {{"prebuiltVoiceConfig", {{"voiceName", voiceName}}}}}}}}},
      {"systemInstruction", {{"parts", Json::array({{{"text", instructions}}})}}},
      {"inputAudioTranscription", Json::object()},
      {"outputAudioTranscription", Json::object()},
  };
  if (offerTools) setup["tools"] = Json::array({{{"functionDeclarations", tools(true)}}});
  return {{"setup", std::move(setup)}};
}

Json audioAppend(ByteView pcm, bool gemini) {
  const std::string data = base64Encode(pcm);
  if (gemini) {
    return {{"realtimeInput", {{"audio", {{"data", data}, {"mimeType", "audio/pcm;rate=16000"}}}}}};
  }
  return {{"type", "input_audio_buffer.append"}, {"audio", data}};
}

std::vector<Json> userTextTurn(const std::string& text, bool gemini) {
  if (gemini) {
    return {{{"clientContent",
              {{"turns", Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", text}}})}}})},
               {"turnComplete", true}}}}};
  }
  return {
      {{"event_id", newEventID()},
       {"type", "conversation.item.create"},
       {"item",
        {{"type", "message"},
         {"role", "user"},
         {"content", Json::array({{{"type", "input_text"}, {"text", text}}})}}}},
      {{"event_id", newEventID()}, {"type", "response.create"}},
  };
}

std::vector<Json> functionCallOutput(const std::string& callID, const std::string& output) {
  return {
      {{"event_id", newEventID()},
       {"type", "conversation.item.create"},
       {"item", {{"type", "function_call_output"}, {"call_id", callID}, {"output", output}}}},
      {{"event_id", newEventID()}, {"type", "response.create"}},
  };
}

Json geminiToolResponse(const std::string& callID, const std::string& name,
                        const std::string& result) {
  Json response = {{"result", result}};
  try {
    Json parsed = parseJson(result);
    if (parsed.is_object()) response = std::move(parsed);
  } catch (const std::exception&) {
    // Plain text: wrapped as it is.
  }
  return {{"toolResponse",
           {{"functionResponses",
             Json::array({{{"id", callID}, {"name", name}, {"response", std::move(response)}}})}}}};
}

std::string geminiFallbackModel(std::string_view model) {
  const std::string bare = replacingAll(std::string(model), "models/", "");
  return std::string(bare == kPrimaryGeminiModel ? kSecondaryGeminiModel : kPrimaryGeminiModel);
}

}  // namespace hx::RealtimeProvider
