#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codec/json_codec.h"
#include "remote/app/remote_program.h"
#include "remote/pairing/paired_computer_store.h"
#include "tests/support/host/host_user_session.h"
#include "tests/support/remote/remote_process.h"
#include "tests/support/temp_folder.h"

namespace hx::test {

inline std::string textOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a device finds around it: the relay (its address and authority), the
// system bus whose logind it follows, the display its windows show on, and
// the host's console that shows the pairing code.
struct DeviceSurroundings {
  std::string serviceOrigin;
  std::filesystem::path serviceCA;
  std::string systemBus;
  std::function<std::string()> display;
  std::function<HostProcess&()> host;
};

// A device: HalvixRemoteDriven with a home of its own, trusting the relay's
// authority, with the relay as its official service unless told otherwise.
class DrivenDevice {
 public:
  explicit DrivenDevice(HostUserSession& session, bool official = true)
      : DrivenDevice(DeviceSurroundings{.serviceOrigin = session.serviceOrigin(),
                                        .serviceCA = session.serviceCA(),
                                        .systemBus = session.logind().address(),
                                        .display = [&session] { return session.xvfb().name(); },
                                        .host = [&session]() -> HostProcess& { return session.host(); }},
                     official) {}
  explicit DrivenDevice(DeviceSurroundings surroundings, bool official = true)
      : around_(std::move(surroundings)) {
    std::filesystem::create_directories(data());
    if (official)
      std::ofstream(data() / "user-defaults.json") << Json{{"HXServiceURL", around_.serviceOrigin}}.dump();
  }

  // A failed test shows what the device logged.
  ~DrivenDevice() {
    if (::testing::Test::HasFailure() || std::uncaught_exceptions() > 0)
      std::cerr << "device log:\n" << textOf(log()) << std::endl;
  }

  std::map<std::string, std::string> environment() const {
    auto env = privateUserEnvironment(home_.path());
    env["SSL_CERT_FILE"] = around_.serviceCA.string();
    // The session's logind, whose sleep and wake the program follows.
    env["DBUS_SYSTEM_BUS_ADDRESS"] = around_.systemBus;
    for (const auto& [key, value] : extra) env[key] = value;
    return env;
  }
  // Added to the environment at the next start (the sound server, say).
  std::map<std::string, std::string> extra;
  // From the next start on, HalvixRemote's windows show on the session's
  // Xvfb ("showChat", "windowLines" and "screenshot" read them).
  bool window = false;
  void start() {
    auto env = environment();
    std::vector<std::string> arguments;
    if (window) {
      env["DISPLAY"] = around_.display();
      env["QT_QPA_PLATFORM"] = "xcb";
      arguments.push_back("--window");
    }
    process_ = std::make_unique<RemoteProcess>(env, log(), RemoteProcess::Program::driven,
                                               std::filesystem::path(), arguments);
  }
  void stop() {
    ASSERT_EQ(process_->request({{"op", "quit"}}), (Json{{"ok", true}}));
    ASSERT_EQ(process_->wait(), 0);
    process_.reset();
  }
  // Ends the program with `signal`; its exit status.
  int end(int signal) {
    const int status = process_->wait(signal);
    process_.reset();
    return status;
  }
  Json request(const Json& command, int limitMs = 60'000) {
    return process_->request(command, limitMs);
  }
  Json pair(const std::string& text) { return request({{"op", "pair"}, {"text", text}}); }
  // Pairs with the newest code the session's host console shows after
  // `pair` (a code can go with the relay's next invitation); the computer's id.
  std::string pairWithConsoleCode() {
    static const std::regex code("^pairing: halvix://p/([0-9]{8})$");
    around_.host().send("pair");
    std::string line = around_.host().waitForLine(code);
    for (int attempt = 0; attempt < 20; ++attempt) {
      if (attempt > 0) line = around_.host().latestLine(code, 500).value_or(line);
      std::smatch digits;
      if (!std::regex_search(line, digits, code)) break;
      const Json answer = pair(digits[1].str());
      if (answer.value("ok", false)) return answer["id"];
    }
    throw std::runtime_error("the device never paired");
  }
  Json list() { return request({{"op", "list"}}); }
  // The list without the rows' states: the chosen computer's row shows the
  // chat's status, which moves on by itself.
  Json computers() {
    Json rows = list();
    for (auto& row : rows["computers"]) row.erase("state");
    return rows;
  }
  // Until the first row shows `state`.
  bool shows(const std::string& state, int limitMs = 120'000) {
    return eventually([&] { return list()["computers"][0]["state"] == state; }, limitMs);
  }

  std::filesystem::path data() const { return home_ / "share" / RemoteProgram::kAppFolderName; }
  std::filesystem::path log() const { return home_ / "remote-stderr.txt"; }
  const std::filesystem::path& home() const { return home_.path(); }
  // What the vault keeps for `hostID`, read as the program reads it.
  RelayCredentials credentials(const std::string& hostID) const {
    return PairedComputerStore(data()).credentials(hostID).value();
  }

 private:
  DeviceSurroundings around_;
  TempFolder home_;
  std::unique_ptr<RemoteProcess> process_;
};

}  // namespace hx::test
