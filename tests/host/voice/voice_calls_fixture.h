#pragma once

// The chat host on the manual loop with the real voice side: devices paired
// with a hardware model, a catalog of two projects, Codex's voice on the
// scripted app-server stand-in through the terminal helper, and a recording
// bridge for the calls a speech service answers (while `provider` is set).

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/codex/server/codex_feature_probe.h"
#include "host/voice/project_voice_calls.h"
#include "tests/host/chat/chat_host_fixture.h"
#include "tests/host/codex/support/codex_process_fixture.h"
#include "tests/support/chat/fake_voice_bridge.h"

namespace hx::test {

using voice::ProjectVoiceCalls;

class VoiceCallsTest : public ChatHostTest {
 protected:
  void SetUp() override {
    CodexFeatureProbe::forgetRemembered();
    // A feature list the probe remembers: each launch starts the fake once.
    fake.features("no_such_feature");
    shellHelper = terminalHelper();
    codexCLI = fakeCodexCli().string();
    voiceCalls = ProjectVoiceCalls::create(
        loop, {.providerSettings = [this] { return providerReader ? providerReader() : provider; },
               .makeBridge =
                   [this] {
                     bridges.push_back(std::make_shared<FakeVoiceBridge>());
                     bridges.back()->startFailure = bridgeStartFailure;
                     return bridges.back();
                   }});
    voiceSide = voiceCalls;
    ChatHostTest::SetUp();
    projectIDs = catalogOf({"App", "Other"});
  }

  void TearDown() override {
    ChatHostTest::TearDown();
    voiceCalls.reset();
    loop.runUntilIdle();
  }

  // The device paired (with `model` as its hardware model, none when empty)
  // and online.
  Device& caller(const std::string& name, const std::string& model = "ThinkPad X1 Carbon") {
    Device& d = device(name);
    std::erase_if(paired, [&](const RelayDevice& r) { return r.id == d.id; });
    RelayDevice record{.id = d.id, .name = name};
    if (!model.empty()) record.hardwareModel = model;
    paired.push_back(record);
    host->setPairedDevices(paired);
    return online(name);
  }

  ChatPacket dialPacket(const Uuid& call, std::optional<Uuid> room = std::nullopt,
                        std::optional<std::string> thread = std::nullopt) {
    ChatPacket p{.kind = "dial"};
    p.call = call;
    p.project = projectIDs[0];
    p.room = room;
    p.thread = std::move(thread);
    return p;
  }
  // A call of the device, dialled with the first project and taken up to
  // (and with) the packets it answers.
  Uuid dial(Device& d) {
    const Uuid call = Uuid::random();
    packetFrom(d, dialPacket(call));
    packetsTo(d);
    return call;
  }
  ChatPacket callPacket(const std::string& kind, const Uuid& call,
                        std::optional<std::string> text = std::nullopt) {
    ChatPacket p{.kind = kind};
    p.call = call;
    p.text = std::move(text);
    return p;
  }
  // An offer of the device for the call (a small SDP unless given).
  void offerCall(Device& d, const Uuid& call,
                 std::string sdp = "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n") {
    packetFrom(d, callPacket("offer", call, std::move(sdp)));
  }
  const ProjectVoiceCalls::Call* record(const Uuid& call) const {
    const auto it = voiceCalls->callTable().find(call);
    return it == voiceCalls->callTable().end() ? nullptr : &it->second;
  }
  // An event of the call's bridge, as its start's callback reports it.
  void bridgeEvent(FakeVoiceBridge& bridge, StudioVoiceEvent::Case event) {
    ASSERT_TRUE(bridge.onEvent) << "the bridge was not started";
    blockOn(loop, bridge.onEvent(StudioVoiceEvent{std::move(event)}));
    loop.runUntilIdle();
  }
  // The call on a bridge (no Codex tool, so none is attached), answered.
  std::shared_ptr<FakeVoiceBridge> bridgedCall(Device& d, const Uuid& call) {
    provider = HostThirdPartyVoiceRuntimeConfig{.preset = ThirdPartyVoicePreset::openAI,
                                                .endpointURL = "wss://api.openai.com/v1/realtime",
                                                .apiKey = "k"};
    codexCLI.reset();
    offerCall(d, call);
    EXPECT_FALSE(bridges.empty());
    if (bridges.empty()) return nullptr;
    bridgeEvent(*bridges.back(), StudioVoiceEvent::Answer{"answer-sdp"});
    return bridges.back();
  }

  // "<kind> <text>" of each packet.
  static std::vector<std::string> described(const std::vector<ChatPacket>& packets) {
    std::vector<std::string> out;
    for (const ChatPacket& p : packets) out.push_back(p.kind + (p.text ? " " + *p.text : ""));
    return out;
  }

  TempFolder fakeFolder;
  FakeCodexSetup fake{fakeFolder.path()};
  std::shared_ptr<ProjectVoiceCalls> voiceCalls;
  std::optional<HostThirdPartyVoiceRuntimeConfig> provider;
  // Reads the settings at each ask instead of `provider`, when set.
  std::function<std::optional<HostThirdPartyVoiceRuntimeConfig>()> providerReader;
  std::vector<std::shared_ptr<FakeVoiceBridge>> bridges;
  // What the start of the bridges made from now on throws.
  std::exception_ptr bridgeStartFailure;
  std::vector<RelayDevice> paired;
  std::vector<std::string> projectIDs;
};

}  // namespace hx::test
