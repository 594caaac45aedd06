#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/json_fwd.h"
#include "core/trust/host_credential_store.h"
#include "core/trust/local_credential_vault.h"
#include "common/relay/relay_credentials.h"

namespace hx {

// One computer this device has paired with, as its list shows it.
struct PairedComputer {
  std::string id;    // the computer's device id (its host id)
  std::string name;  // the name its invitation gave
  std::int64_t order = 0;  // place in the list, lowest first

  Json toJson() const;
  static PairedComputer fromJson(const Json& json);
  friend bool operator==(const PairedComputer&, const PairedComputer&) = default;
};

// The computers this device has paired with, kept in the sealed credential
// vault <data folder>/Credentials/org.halvix.remote: each computer's relay
// credentials in an account of its own ("v2:relay-credentials:<host id>"),
// and one record listing the computers ("v2:paired-computers"). Nothing of it
// is ever written outside the vault.
//
// Every call reads or writes the vault and may block on another process's
// use of it; call off any thread that draws.
class PairedComputerStore {
 public:
  static constexpr std::string_view kVaultName = "org.halvix.remote";
  static constexpr std::string_view kCredentialsPrefix = "v2:relay-credentials:";
  static constexpr std::string_view kListAccount = "v2:paired-computers";

  explicit PairedComputerStore(const std::filesystem::path& dataFolder);
  PairedComputerStore(const PairedComputerStore&) = delete;
  PairedComputerStore& operator=(const PairedComputerStore&) = delete;

  const std::filesystem::path& directory() const { return vault_.directory(); }

  // The paired computers in list order. Throws the vault's errors and
  // DecodeError.
  std::vector<PairedComputer> computers() const;
  // The computer's credentials; nothing when none are kept. Throws the
  // vault's errors (crypto::AuthenticationFailure for a record altered or
  // sealed for another computer's account), DecodeError, and
  // ConnectionFault::invalidMessage for a record of another computer.
  std::optional<RelayCredentials> credentials(const std::string& hostID) const;
  // Files `credentials` under their computer and lists it under `name`: a
  // computer paired again keeps its place and gets the new record. The
  // enrolment token and the pairing secret are left out: the computer trusts
  // the key from now on. Throws the vault's errors.
  PairedComputer save(RelayCredentials credentials, const std::string& name) const;
  // A computer listed under the name earlier hosts made up for a computer
  // without one (ComputerWording::formerFallbackName) takes `greetedName`,
  // the name it greeted with, unless that is made up too. True when the
  // list changed. Throws the vault's errors.
  bool takeGreetedName(const std::string& hostID, const std::string& greetedName) const;
  // Takes the computer off the list and removes its credentials; false when
  // neither was kept. Throws the vault's errors.
  bool forget(const std::string& hostID) const;

 private:
  void writeList(const std::vector<PairedComputer>& computers) const;

  LocalCredentialVault vault_;
  HostCredentialStore<RelayCredentials> perHost_;
};

}  // namespace hx
