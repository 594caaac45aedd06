#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/codec/json_codec.h"
#include "core/trust/relay_device.h"
#include "platform/net/websocket.h"
#include "platform/runtime/event_loop.h"
#include "tests/support/json_line_peer.h"
#include "tests/support/temp_folder.h"
#include "tests/support/test_certificates.h"

namespace hx::test {

class RelayDevicePeer;

// The test relay service (tests/support/relay/fake_relay.mjs) in a child
// process on 127.0.0.1, with its control channel. The child is made in the
// network namespace of the thread that constructs the object.
class FakeRelay {
 public:
  struct Options {
    // TLS with a certificate of the test authority; plain HTTP when absent.
    std::optional<TestCertificate> tls = TestCertificate::loopback;
    // "auto": every new host is approved; "manual": hosts wait for approval.
    std::string hostApproval = "auto";
  };

  FakeRelay() : FakeRelay(Options{}) {}
  explicit FakeRelay(Options options);

  // "https://127.0.0.1:<port>" (or "http://...").
  const std::string& origin() const { return origin_; }
  int port() const { return port_; }
  // The authority that clients must trust; empty without TLS.
  std::filesystem::path caFile() const { return certificates_ ? certificates_->authority : ""; }
  // WebSocket options that trust the relay's authority, with the relay
  // transport's message limit.
  net::WebSocketOptions socketOptions() const;

  // One control request (see fake_relay.mjs); throws when the relay answers
  // with an error.
  Json control(const Json& request);
  // The first event after `since` that matches `pattern`; throws when none
  // comes within the time-out.
  Json waitFor(const Json& pattern, std::int64_t since = 0, int timeoutMs = 10000);
  // The same while `loop` runs, for events that need the loop's work first.
  Json waitFor(EventLoop& loop, const Json& pattern, std::int64_t since = 0,
               Seconds limit = Seconds(20));
  // The sequence number of the latest event, to wait for later ones only.
  std::int64_t lastSeq();
  // Makes `device` a paired client of the host `hostID`, as a pairing would.
  void registerClient(const RelayDevicePeer& device, const std::string& hostID);
  // The same for a device of this process (its record names its host).
  void registerClient(const RelayDevice& device);

 private:
  TempFolder dir_;
  std::optional<TestCertificateFiles> certificates_;
  std::optional<JsonLinePeer> peer_;
  std::string origin_;
  int port_ = 0;
};

// A remote device (tests/support/relay/relay_device.mjs) with its own signing
// key, driven one request at a time. `loop` is where the C++ side it talks to
// lives: it keeps running while the device works on a request, so that the
// C++ side can answer (a reply the device waits for is written by that loop).
class RelayDevicePeer {
 public:
  RelayDevicePeer(const FakeRelay& relay, EventLoop& loop, const std::string& name = "Test Device");
  // The same for any relay whose certificate `caFile` vouches for (empty:
  // plain HTTP).
  RelayDevicePeer(const std::filesystem::path& caFile, EventLoop& loop, const std::string& name = "Test Device");

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const Bytes& publicKey() const { return publicKey_; }

  // One request (see relay_device.mjs); the answer as it came. Throws when
  // none comes within the peer's time-out.
  Json request(const Json& request);

 private:
  EventLoop& loop_;
  JsonLinePeer peer_;
  std::string name_;
  std::string id_;
  Bytes publicKey_;
};

}  // namespace hx::test
