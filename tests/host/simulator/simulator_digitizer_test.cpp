// The digitizer against a fake digitizer service on a real socket: which
// channel a runtime version gets, the probe and its 2-second wait on the
// loop's clock, the messages as the service receives them, and the latch.
#include "host/simulator/simulator_digitizer.h"

#include <cmath>
#include <thread>

#include "tests/host/simulator/fake_digitizer_service.h"
#include "tests/host/simulator/simulator_fixtures.h"

namespace hx::test {
namespace {

namespace fs = std::filesystem;
using Answer = FakeDigitizerService::Answer;

const Uuid deviceId = *Uuid::parse("5C1F0E36-0B0A-4A4C-9C4B-0F6E3B9B8A11");
constexpr const char* developerFolder = "/Applications/Xcode.app/Contents/Developer";

TEST(VersionOrder, ComparesNumbersAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    std::strong_ordering order;
  };
  const Case cases[] = {
      {"1155.3", "1155.4", std::strong_ordering::less},
      {"1155.4", "1155.4", std::strong_ordering::equal},
      {"1156", "1155.4", std::strong_ordering::greater},
      {"1155.10", "1155.4", std::strong_ordering::greater},
      {"1155.4.1", "1155.4", std::strong_ordering::greater},
      {"999", "1155.4", std::strong_ordering::less},
      {"1155.4", "1155.a", std::strong_ordering::less},
  };
  for (const auto& c : cases)
    EXPECT_TRUE(compareVersions(c.a, c.b) == c.order) << c.a << " vs " << c.b;
}

Json envelopeOf(const std::string& kind, Json payload, bool barrier) {
  return Json{{"messageType", kind},
              {"isBarrier", barrier},
              {"featureIdentifier", "com.apple.coredevice.feature.remote.hid.digitizer"},
              {"payload", std::move(payload)}};
}

const Json probe = envelopeOf("IndigoKeyboardButtonEvent", {{"usageCode", 0}, {"state", 2}}, true);

class Digitizer : public testing::Test {
 protected:
  Digitizer() {
    device_->service = (folder_ / "digitizer.sock").string();
    runtime_.devices[deviceId] = device_;
  }

  std::shared_ptr<SimulatorDigitizer> create() {
    auto made =
        finish(loop_, SimulatorDigitizer::create(loop_, runtime_, deviceId, developerFolder));
    return made ? *made : nullptr;
  }
  // Creation while the service waits: ends once the probe arrives and the
  // loop's clock has moved `wait`.
  std::shared_ptr<SimulatorDigitizer> createWaiting(FakeDigitizerService& service, Seconds wait) {
    auto result = std::make_shared<std::optional<std::shared_ptr<SimulatorDigitizer>>>();
    spawn(loop_, "create", [this, result]() -> Task<void> {
      result->emplace(
          co_await SimulatorDigitizer::create(loop_, runtime_, deviceId, developerFolder));
    });
    EXPECT_TRUE(loop_.runUntil([&] { return service.count() == 1; }));
    loop_.advance(wait);
    EXPECT_TRUE(loop_.runUntil([&] { return result->has_value(); }, Seconds(5)));
    return result->value_or(nullptr);
  }
  // Runs the loop until the service has `n` messages.
  std::vector<Json> receivedBy(FakeDigitizerService& service, std::size_t n) {
    EXPECT_TRUE(loop_.runUntil([&] { return service.count() >= n; })) << "only " << service.count();
    return service.received();
  }

  TempFolder folder_;
  ManualEventLoop loop_;
  FakeSimulatorRuntime runtime_;
  std::shared_ptr<FakeSimulatorDevice> device_ = std::make_shared<FakeSimulatorDevice>();
};

TEST_F(Digitizer, RuntimeVersionChoosesTheChannel) {
  device_->legacy = std::make_shared<FakeLegacyClient::Log>();
  FakeDigitizerService service(*device_->service, Answer::dictionary);
  for (const auto& [version, service] :
       std::vector<std::pair<std::string, bool>>{{"1155.3", false},
                                                 {"1155.4", true},
                                                 {"1156", true},
                                                 {"1155.10", true},
                                                 {"776.4", false}}) {
    SCOPED_TRACE(version);
    runtime_.bundleVersion = version;
    const auto digitizer = create();
    ASSERT_TRUE(digitizer);
    EXPECT_EQ(digitizer->usesService(), service);
    EXPECT_FALSE(digitizer->isInterrupted());
  }
  EXPECT_EQ(device_->askedFeatures,
            (std::vector<std::string>(3, SimulatorDigitizer::kDigitizerFeature)));
  EXPECT_EQ(device_->legacyFolders, (std::vector<std::string>(2, developerFolder)));
  EXPECT_EQ(runtime_.askedFolders, (std::vector<std::string>(5, developerFolder)));
}

TEST_F(Digitizer, GivesNothingWhenThePiecesAreMissing) {
  struct Case {
    const char* name;
    void (*arrange)(FakeSimulatorRuntime&, FakeSimulatorDevice&);
  };
  const Case cases[] = {
      {"no runtime",
       [](FakeSimulatorRuntime& r, FakeSimulatorDevice&) { r.bundleVersion.reset(); }},
      {"no such device", [](FakeSimulatorRuntime& r, FakeSimulatorDevice&) { r.devices.clear(); }},
      {"device set unreadable",
       [](FakeSimulatorRuntime& r, FakeSimulatorDevice&) { r.throws = true; }},
      {"no service", [](FakeSimulatorRuntime&, FakeSimulatorDevice& d) { d.service.reset(); }},
      {"nobody listening",
       [](FakeSimulatorRuntime&, FakeSimulatorDevice& d) { d.service = "/nonexistent/s.sock"; }},
      {"old runtime without a legacy client",
       [](FakeSimulatorRuntime& r, FakeSimulatorDevice&) { r.bundleVersion = "1155.3"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSimulatorRuntime runtime;
    auto device = std::make_shared<FakeSimulatorDevice>(*device_);
    runtime.devices[deviceId] = device;
    c.arrange(runtime, *device);
    const auto made =
        finish(loop_, SimulatorDigitizer::create(loop_, runtime, deviceId, developerFolder));
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, nullptr);
  }
}

TEST_F(Digitizer, ProbeMustBeAnsweredWithADictionaryWithinTwoSeconds) {
  struct Case {
    Answer answer;
    Seconds wait;  // on the loop's clock, once the probe has arrived
    bool created;
  };
  const Case cases[] = {
      {Answer::dictionary, Seconds(0), true},
      {Answer::error, Seconds(0), false},
      {Answer::hangUp, Seconds(0), false},
      {Answer::none, SimulatorDigitizer::kProbeWait, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    fs::remove(*device_->service);
    FakeDigitizerService service(*device_->service, c.answer);
    const auto digitizer = createWaiting(service, c.wait);
    EXPECT_EQ(digitizer != nullptr, c.created);
    EXPECT_EQ(service.received(), std::vector<Json>{probe});
  }
}

TEST_F(Digitizer, UnansweredProbeWaitsTheWholeTwoSeconds) {
  FakeDigitizerService service(*device_->service, Answer::none);
  auto result = std::make_shared<std::optional<std::shared_ptr<SimulatorDigitizer>>>();
  spawn(loop_, "create", [this, result]() -> Task<void> {
    result->emplace(
        co_await SimulatorDigitizer::create(loop_, runtime_, deviceId, developerFolder));
  });
  ASSERT_TRUE(loop_.runUntil([&] { return service.count() == 1; }));
  loop_.advance(SimulatorDigitizer::kProbeWait - Seconds(0.001));
  EXPECT_FALSE(result->has_value());
  loop_.advance(Seconds(0.001));
  ASSERT_TRUE(loop_.runUntil([&] { return result->has_value(); }));
  EXPECT_EQ(**result, nullptr);
}

TEST_F(Digitizer, SendsTouchesAndHomeAsTheServiceExpects) {
  FakeDigitizerService service(*device_->service, Answer::dictionary);
  const auto digitizer = create();
  ASSERT_TRUE(digitizer);
  const double nan = std::nan("");
  digitizer->sendPhase(0, {0.25, 0.5}, {0, 0}, false);
  digitizer->sendPhase(1, {0.3, 0.6}, {0.7, 0.4}, true);
  // Ignored: a fourth phase, a point off the screen, a coordinate that is no
  // number. The second point is not checked.
  digitizer->sendPhase(3, {0.5, 0.5}, {0, 0}, false);
  digitizer->sendPhase(-1, {0.5, 0.5}, {0, 0}, false);
  digitizer->sendPhase(1, {1.2, 0.5}, {0, 0}, false);
  digitizer->sendPhase(1, {nan, 0.5}, {0, 0}, false);
  digitizer->sendPhase(2, {1.0, 0.0}, {1.5, nan}, false);
  digitizer->pressHome();

  const auto point = [](double x, double y) { return Json{{"x", x}, {"y", y}}; };
  const std::vector<Json> expected = {
      probe,
      envelopeOf("IndigoDigitizerEvent",
                 {{"pointOne", point(0.25, 0.5)}, {"eventType", 0}, {"target", 0}, {"edge", 0}},
                 false),
      envelopeOf("IndigoDigitizerEvent",
                 {{"pointOne", point(0.3, 0.6)},
                  {"pointTwo", point(0.7, 0.4)},
                  {"eventType", 1},
                  {"target", 0},
                  {"edge", 0}},
                 false),
      envelopeOf("IndigoDigitizerEvent",
                 {{"pointOne", point(1.0, 0.0)}, {"eventType", 2}, {"target", 0}, {"edge", 0}},
                 false),
      envelopeOf("IndigoButtonEvent", {{"usagePage", 12}, {"usageCode", 64}, {"state", 1}}, false),
      envelopeOf("IndigoButtonEvent", {{"usagePage", 12}, {"usageCode", 64}, {"state", 2}}, false),
  };
  EXPECT_EQ(receivedBy(service, expected.size()), expected);
  // Coordinates stay real numbers on the wire, even whole ones.
  EXPECT_TRUE(service.received()[3]["payload"]["pointOne"]["x"].is_number_float());
}

TEST_F(Digitizer, KeepsTheOrderOfTouchesFromAnotherThreadAndSendsThemAllBeforeClosing) {
  FakeDigitizerService service(*device_->service, Answer::dictionary);
  auto digitizer = create();
  ASSERT_TRUE(digitizer);
  std::thread injector([&] {
    for (int i = 0; i <= 200; ++i) digitizer->sendPhase(1, {i / 200.0, 0.5}, {0, 0}, false);
  });
  injector.join();
  digitizer.reset();
  ASSERT_TRUE(loop_.runUntil([&] { return service.ended(); }));
  const auto received = service.received();
  ASSERT_EQ(received.size(), 202u);
  for (int i = 0; i <= 200; ++i) EXPECT_EQ(received[i + 1]["payload"]["pointOne"]["x"], i / 200.0);
}

TEST_F(Digitizer, LatchesInterruptedWhenTheServiceGoes) {
  FakeDigitizerService service(*device_->service, Answer::dictionary);
  const auto digitizer = create();
  ASSERT_TRUE(digitizer);
  service.hangUp();
  ASSERT_TRUE(loop_.runUntil([&] { return digitizer->isInterrupted(); }));
  // Touches after that go nowhere; the flag stays.
  digitizer->sendPhase(0, {0.5, 0.5}, {0, 0}, false);
  loop_.runUntilIdle();
  EXPECT_TRUE(digitizer->isInterrupted());
  EXPECT_EQ(service.count(), 1u);
}

TEST_F(Digitizer, LegacyClientGetsItsMessagesAndLatchesFailures) {
  runtime_.bundleVersion = "1155.3";
  device_->legacy = std::make_shared<FakeLegacyClient::Log>();
  const auto digitizer = create();
  ASSERT_TRUE(digitizer);
  ASSERT_FALSE(digitizer->usesService());
  digitizer->sendPhase(0, {0.1, 0.2}, {0.3, 0.4}, true);
  digitizer->sendPhase(1, {0.1, 0.3}, {0, 0}, false);
  digitizer->sendPhase(2, {0.1, 0.4}, {0, 0}, false);
  digitizer->sendPhase(3, {0.1, 0.4}, {0, 0}, false);
  digitizer->pressHome();
  loop_.runUntilIdle();

  const auto touch = [](NormalizedPoint p, std::optional<NormalizedPoint> other, int type) {
    LegacyHidMessage m;
    m.point = p;
    m.otherPoint = other;
    m.eventType = type;
    m.target = 50;
    return m;
  };
  const auto button = [](int state) {
    LegacyHidMessage m;
    m.kind = LegacyHidMessage::Kind::button;
    m.state = state;
    m.target = 51;
    return m;
  };
  const std::vector<LegacyHidMessage> expected = {
      touch({0.1, 0.2}, NormalizedPoint{0.3, 0.4}, 1), touch({0.1, 0.3}, std::nullopt, 6),
      touch({0.1, 0.4}, std::nullopt, 2), button(1), button(2)};
  EXPECT_EQ(device_->legacy->sent, expected);
  EXPECT_FALSE(digitizer->isInterrupted());

  for (const auto failure : {&FakeLegacyClient::Log::fail, &FakeLegacyClient::Log::throwOnSend}) {
    const auto again = create();
    ASSERT_TRUE(again);
    (*device_->legacy).*failure = true;
    again->pressHome();
    loop_.runUntilIdle();
    EXPECT_TRUE(again->isInterrupted());
    (*device_->legacy).*failure = false;
    again->pressHome();
    loop_.runUntilIdle();
    EXPECT_TRUE(again->isInterrupted()) << "it stays interrupted";
  }
}

}  // namespace
}  // namespace hx::test
