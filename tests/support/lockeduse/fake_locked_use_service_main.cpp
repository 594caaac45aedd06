// A scripted stand-in for the locked-use service, for tests of its clients.
// It listens on a real SOCK_SEQPACKET socket and answers each request with
// the next response its script lists for that operation:
//
//   fake_locked_use_service --socket PATH --client PROGRAM --script JSON [--run-as UID]
//
// The script maps an operation to a list of responses, used in order, the
// last one again once the list is used up:
//   {"kind": "reply" | "error", "json": "<message JSON text>",
//    "hold": true (answer only on "release"), "hangUp": true (close instead)}
// An operation the script does not name gets the empty state as reply.
// Standard output says "ready", then "request <operation>" per request and
// "released" after a release. Standard input takes "release" (send the held
// answers) and "hangup" (close every connection).

#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "core/protocol/locked_use_service_reply.h"
#include "core/protocol/locked_use_service_request.h"
#include "platform/lockeduse/seq_packet_channel.h"
#include "platform/lockeduse/service_message.h"
#include "platform/runtime/event_loop.h"

namespace {

using hx::lockeduse::ServiceMessage;

void say(const std::string& line) {
  std::cout << line << std::endl;
}

struct Fake {
  hx::EventLoop loop;
  hx::Json script = hx::Json::object();
  std::map<std::string, std::size_t> used;
  std::vector<std::unique_ptr<hx::lockeduse::SeqPacketChannel>> connections;
  std::vector<std::pair<hx::lockeduse::SeqPacketChannel*, hx::Bytes>> held;

  hx::Json responseFor(const std::string& operation) {
    const auto found = script.find(operation);
    if (found == script.end() || !found->is_array() || found->empty()) return hx::Json::object();
    const std::size_t index = std::min(used[operation]++, found->size() - 1);
    return (*found)[index];
  }

  void request(hx::lockeduse::SeqPacketChannel* channel, hx::ByteView record) {
    const auto message = ServiceMessage::decode(record);
    if (!message) return;
    std::string operation = "?";
    try {
      operation = std::string(hx::rawValue(hx::decodeJson<hx::LockedUseServiceRequest>(message->json).operation));
    } catch (const hx::DecodeError&) {
    }
    say("request " + operation);
    const hx::Json response = responseFor(operation);
    if (response.value("hangUp", false)) {
      std::erase_if(connections, [&](const auto& c) { return c.get() == channel; });
      std::erase_if(held, [&](const auto& h) { return h.first == channel; });
      return;
    }
    const std::string kind = response.value("kind", "reply");
    const ServiceMessage answer{message->callID,
                                kind == "error" ? ServiceMessage::Kind::error : ServiceMessage::Kind::reply,
                                response.value("json", hx::encodeJson(hx::LockedUseServiceReply{}))};
    if (response.value("hold", false)) {
      held.emplace_back(channel, answer.encode());
    } else {
      channel->send(answer.encode());
    }
  }

  void control(const std::string& line) {
    if (line == "release") {
      for (auto& [channel, bytes] : held) channel->send(bytes);
      held.clear();
      say("released");
    } else if (line == "hangup") {
      held.clear();
      connections.clear();
      say("hung up");
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  Fake fake;
  fake.script = hx::parseJson(options["--script"]);
  if (const auto runAs = options.find("--run-as"); runAs != options.end()) {
    const auto uid = static_cast<uid_t>(std::stoul(runAs->second));
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      std::perror("run-as");
      return 2;
    }
  }
  const hx::lockeduse::PeerRequirement clients{
      .user = hx::lockeduse::PeerRequirement::User::any, .programs = {options["--client"]}, .owner = 0};
  hx::lockeduse::SeqPacketListener listener(
      fake.loop, options["--socket"], clients,
      [&](std::unique_ptr<hx::lockeduse::SeqPacketChannel> channel, hx::lockeduse::PeerCredentials) {
        auto* raw = channel.get();
        raw->start([&fake, raw](hx::ByteView record) { fake.request(raw, record); },
                   [&fake, raw] { std::erase_if(fake.connections, [&](const auto& c) { return c.get() == raw; }); },
                   ServiceMessage::maxSize);
        fake.connections.push_back(std::move(channel));
      });
  std::string pending;
  hx::FdWatch input = fake.loop.watch(STDIN_FILENO, hx::FdEvents::readable, [&](hx::FdEvents) {
    char chunk[256];
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      fake.loop.stop();
      return;
    }
    pending.append(chunk, static_cast<std::size_t>(n));
    for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
      fake.control(pending.substr(0, feed));
      pending.erase(0, feed + 1);
    }
  });
  say("ready");
  fake.loop.run();
  return 0;
}
