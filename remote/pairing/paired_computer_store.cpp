#include "remote/pairing/paired_computer_store.h"

#include <algorithm>

#include "core/codec/json_codec.h"
#include "core/protocol/computer_wording.h"

namespace hx {
namespace {

std::string textOf(const Bytes& record) { return std::string(record.begin(), record.end()); }

Bytes recordOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace

Json PairedComputer::toJson() const {
  return JsonObjectWriter().put("id", id).put("name", name).put("order", order).take();
}

PairedComputer PairedComputer::fromJson(const Json& json) {
  JsonObjectReader r(json, "PairedComputer");
  return {.id = r.required<std::string>("id"),
          .name = r.required<std::string>("name"),
          .order = r.required<std::int64_t>("order")};
}

PairedComputerStore::PairedComputerStore(const std::filesystem::path& dataFolder)
    : vault_(dataFolder / "Credentials" / kVaultName) {
  perHost_ = HostCredentialStore<RelayCredentials>{
      .hostID = [](const RelayCredentials& c) { return c.device.hostID; },
      .prefix = std::string(kCredentialsPrefix),
      // The device never kept its credentials under one account: nothing to
      // take over, so the older account is one that is never written.
      .legacyAccount = "v2:relay-credentials",
      .read = [this](const std::string& account) -> std::optional<RelayCredentials> {
        const auto record = vault_.read(account);
        if (!record) return std::nullopt;
        return decodeJson<RelayCredentials>(textOf(*record));
      },
      .write = [this](const RelayCredentials& c, const std::string& account) {
        vault_.write(recordOf(encodeJson(c)), account);
      },
  };
}

std::vector<PairedComputer> PairedComputerStore::computers() const {
  const auto record = vault_.read(kListAccount);
  if (!record) return {};
  auto list = decodeJson<std::vector<PairedComputer>>(textOf(*record));
  std::ranges::stable_sort(list, {}, &PairedComputer::order);
  return list;
}

std::optional<RelayCredentials> PairedComputerStore::credentials(const std::string& hostID) const {
  return perHost_.credentials(hostID);
}

PairedComputer PairedComputerStore::save(RelayCredentials credentials, const std::string& name) const {
  credentials.enrollment.reset();
  credentials.pairingSecret.reset();
  perHost_.save(credentials);
  auto list = computers();
  const std::string& id = credentials.device.hostID;
  auto known = std::ranges::find(list, id, &PairedComputer::id);
  if (known == list.end()) {
    const std::int64_t next = list.empty() ? 0 : list.back().order + 1;
    list.push_back({.id = id, .name = name, .order = next});
    known = list.end() - 1;
  } else {
    known->name = name;
  }
  const PairedComputer saved = *known;
  writeList(list);
  return saved;
}

bool PairedComputerStore::takeGreetedName(const std::string& hostID,
                                          const std::string& greetedName) const {
  if (greetedName.empty() || greetedName == ComputerWording::formerFallbackName ||
      greetedName == ComputerWording::fallbackName)
    return false;
  auto list = computers();
  auto known = std::ranges::find(list, hostID, &PairedComputer::id);
  if (known == list.end() || known->name != ComputerWording::formerFallbackName) return false;
  known->name = greetedName;
  writeList(list);
  return true;
}

bool PairedComputerStore::forget(const std::string& hostID) const {
  auto list = computers();
  const bool listed = std::erase_if(list, [&](const PairedComputer& c) { return c.id == hostID; }) > 0;
  if (listed) writeList(list);
  const bool kept = vault_.remove(perHost_.prefix + hostID);
  return listed || kept;
}

void PairedComputerStore::writeList(const std::vector<PairedComputer>& computers) const {
  vault_.write(recordOf(encodeJson(computers)), kListAccount);
}

}  // namespace hx
