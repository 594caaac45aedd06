#pragma once

// The Settings window's rules, free of any toolkit: the General tab's texts,
// the Connection tab's address editor, and the About tab's version line and
// notice files.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "host/model/host_snapshot.h"

namespace hx {

struct SettingsWindowSpec {
  static constexpr const char* kTitle = "Halvix Host Settings";
  static constexpr int kWidth = 540;
  static constexpr int kHeight = 440;
};

struct GeneralSettingsModel {
  // Under "Remote access": a refused switch-on says why (no relay address).
  static std::string remoteAccessFooter(const HostSnapshot& host) {
    if (!host.desiredRunning && host.error) return *host.error;
    return host.desiredRunning ? "Devices can connect." : "Devices cannot connect.";
  }
  static constexpr const char* kLoginFooter = "Runs in the background.";
  // The keys the model watches for: Control, Alt and Super with Escape.
  static constexpr const char* kRestoreKeys = "Ctrl+Alt+Super+Esc";
};

// The Connection tab: the relay address as a field, with the connection's
// state and last error beside it. An address is used as soon as it is
// saved: a running host moves to it. The default address comes from the
// model's loop with the snapshot; validity is the model's own rule.
class ConnectionSettingsModel {
 public:
  static constexpr const char* kNotRegistered = "Not registered";
  static constexpr const char* kOff = "Off";

  // The user's address differs from the built-in one once trimmed.
  static bool customised(const HostSnapshot& host, const std::string& defaultAddress);
  static std::string deviceID(const HostSnapshot& host);

  // "Off" while the host is switched off, else the connection's status.
  static std::string stateText(const HostSnapshot& host);
  // The last thing that went wrong on the way to the relay; empty when
  // nothing did.
  static std::string lastError(const HostSnapshot& host);

  // "Save and connect" takes an address the host can use; "Reset" goes back
  // to the built-in one.
  static bool saveAndConnectEnabled(const HostSnapshot& host);
  // Why a typed address cannot be saved, as the field's hint says it; empty
  // exactly when "Save and connect" takes it.
  static std::string addressProblem(std::string_view typed);
  static bool resetEnabled(const HostSnapshot& host, const std::string& defaultAddress) {
    return customised(host, defaultAddress);
  }
};

// The About tab: what the build says of itself and the notices it ships.
struct AboutInfo {
  static constexpr const char* kNoticesFile = "THIRD_PARTY_NOTICES.md";
  static constexpr const char* kLicensesFolder = "Licenses";
  static constexpr const char* kLicenseFile = "GStreamer-LGPL-2.1.txt";
  static constexpr const char* kLicenseHeader = "GStreamer WebRTC (GNU LGPL 2.1 or later)";
  // Shown when no licence file can be read.
  static constexpr const char* kBuiltInLicense =
      "GStreamer WebRTC: Copyright (C) 2017 the GStreamer project authors (GNU Lesser General Public License 2.1 or "
      "later)";

  // "<name> <version> (<build>)"; a missing or empty part takes "Halvix",
  // "1.0.0" or "1".
  static std::string versionLine(const std::optional<std::string>& name, const std::optional<std::string>& version,
                                 const std::optional<std::string>& build);
  // This build's line.
  static std::string builtVersionLine();

  // The notices, trimmed; empty when the file cannot be read.
  static std::string noticesText(const std::filesystem::path& folder);
  // The licence from "Licenses" first, then the folder itself, trimmed; the
  // built-in line when neither reads.
  static std::string licenseText(const std::filesystem::path& folder);
  // The installed share/halvix: beside the program's folder
  // (<exe>/../share/halvix) when that exists, else the installed data folder.
  static std::filesystem::path sharedFolder();
};

}  // namespace hx
