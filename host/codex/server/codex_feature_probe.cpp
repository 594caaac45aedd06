#include "host/codex/server/codex_feature_probe.h"

#include <map>
#include <mutex>
#include <string_view>

#include "core/codec/unicode_text.h"
#include "platform/runtime/child_output.h"

namespace hx::CodexFeatureProbe {

namespace {

std::mutex rememberedLock;
std::map<std::string, std::set<std::string>>& remembered() {
  static std::map<std::string, std::set<std::string>> features;
  return features;
}

}  // namespace

Task<std::set<std::string>> probeFeatures(EventLoop& loop, std::string cliPath, std::string helperPath) {
  {
    std::lock_guard lock(rememberedLock);
    if (const auto it = remembered().find(cliPath); it != remembered().end()) co_return it->second;
  }
  ChildProcessOptions options;
  options.program = helperPath;
  options.arguments = {"--im-exec", cliPath, "features", "list"};
  options.environment = currentEnvironment();
  options.grouping = ChildProcessOptions::Grouping::processGroup;
  ChildOutput run;
  try {
    run = co_await runForOutput(loop, std::move(options), kTimeLimit);
  } catch (const ChildProcessError&) {
    co_return std::set<std::string>{};
  }
  if (!run.status.succeeded()) co_return std::set<std::string>{};
  auto features = featureNames(run.output);
  if (!features.empty()) {
    std::lock_guard lock(rememberedLock);
    remembered()[cliPath] = features;
  }
  co_return features;
}

std::set<std::string> featureNames(std::string_view output) {
  const std::string text = Unicode::replacingInvalidUtf8(output);
  // The line breaks: LF, VT, FF, CR, and U+0085, U+2028, U+2029 in UTF-8.
  const auto breakLength = [&](std::size_t i) -> std::size_t {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x0A && byte <= 0x0D) return 1;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (byte == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      return 3;
    }
    return 0;
  };
  std::set<std::string> features;
  const auto takeFirstWord = [&](std::string_view line) {
    const auto words = Unicode::splitAtWhitespace(line);
    if (!words.empty()) features.emplace(words.front());
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t length = breakLength(i); length != 0) {
      takeFirstWord(std::string_view(text).substr(start, i - start));
      i += length;
      start = i;
    } else {
      ++i;
    }
  }
  takeFirstWord(std::string_view(text).substr(start));
  return features;
}

void forgetRemembered() {
  std::lock_guard lock(rememberedLock);
  remembered().clear();
}

}  // namespace hx::CodexFeatureProbe
