#include "tests/support/spoiled_texts.h"

#include "core/codec/json_codec.h"

namespace hx::test {

std::vector<std::pair<std::string, std::string>> spoiledTexts(const Json& message) {
  constexpr std::string_view marker = "@spoiled@";
  std::vector<std::pair<std::string, std::string>> out;
  const Json flat = message.flatten();
  for (auto it = flat.begin(); it != flat.end(); ++it) {
    if (!it.value().is_string()) continue;
    Json copy = message;
    copy[Json::json_pointer(it.key())] = std::string(marker);
    std::string text = dumpJson(copy);
    text.replace(text.find(marker), marker.size(), "x\xff");
    out.emplace_back(it.key(), std::move(text));
  }
  const std::string whole = dumpJson(message);
  if (whole.size() > 1) out.emplace_back("a byte between members", whole.substr(0, 1) + "\xff" + whole.substr(1));
  Json cut = message;
  cut["@cut"] = "日本";
  const std::string text = dumpJson(cut);
  out.emplace_back("cut inside a character", text.substr(0, text.size() - 4));
  return out;
}

}  // namespace hx::test
