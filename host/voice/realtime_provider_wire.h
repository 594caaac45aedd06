#pragma once

// What the voice bridge says to a realtime speech service: which of the two
// dialects a configuration speaks (OpenAI-style realtime events, or Gemini
// Live's messages), the endpoint address with its credential, and every
// message the bridge writes. Pure functions; the socket is the session's.

#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.h"
#include "core/codec/json_fwd.h"
#include "host/voice/voice_runtime_config.h"

namespace hx {

// The resource-name prefix Gemini gives its ephemeral tokens.
inline constexpr std::string_view kGeminiEphemeralTokenPrefix = "auth_tokens/";

namespace RealtimeProvider {

// Gemini Live's dialect: the preset says so, or the endpoint names its host.
bool usesGeminiLive(const HostThirdPartyVoiceRuntimeConfig& config);
// 16000 for Gemini Live and Qwen (preset or host), else 24000.
int uplinkSampleRate(const HostThirdPartyVoiceRuntimeConfig& config);

// The OpenAI-style address: "https://" becomes "wss://", only "wss" with a
// host is taken, and a "model" item is added after the others unless one
// exists. Throws PlatformFileError noSuchFile (its detail names the address
// without its query).
std::string realtimeURL(std::string_view endpoint, std::string_view model);
// Gemini Live's address with the credential as its last item ("key", or
// "access_token" for an ephemeral token, which also takes the constrained
// v1alpha method). Throws PlatformFileError fileReadNoPermission for an
// empty credential, noSuchFile for an address that is not "wss" with a host.
std::string geminiURL(std::string_view endpoint, std::string_view credential);
// `url` without its query and fragment: what logs and errors may show.
std::string withoutQuery(std::string_view url);

// "evt_" and a new upper-case UUID.
std::string newEventID();

// The OpenAI-style "session.update"; the minimal form leaves out the
// transcription model and the tools.
Json sessionUpdate(const HostThirdPartyVoiceRuntimeConfig& config, const std::string& instructions,
                   bool minimal, bool offerTools);
// Gemini Live's "setup" message.
Json geminiSetupMessage(std::string_view model, std::string_view voice,
                        const std::string& instructions, bool offerTools);
// One uplink chunk: "input_audio_buffer.append", or Gemini's "realtimeInput"
// at 16 kHz.
Json audioAppend(ByteView pcm, bool gemini);
// A user's text turn: Gemini's one "clientContent" message, or the
// OpenAI-style item and "response.create" (two frames, in order).
std::vector<Json> userTextTurn(const std::string& text, bool gemini);
// The OpenAI-style answer to a tool call: the "function_call_output" item,
// then "response.create" (two frames, in order).
std::vector<Json> functionCallOutput(const std::string& callID, const std::string& output);
// Gemini's answer to a tool call: a result that is a JSON object goes as it
// is, anything else as {"result": text}.
Json geminiToolResponse(const std::string& callID, const std::string& name,
                        const std::string& result);

// The model a failed Gemini session is retried with.
std::string geminiFallbackModel(std::string_view model);

}  // namespace RealtimeProvider
}  // namespace hx
