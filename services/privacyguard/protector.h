#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/time.h"
#include "core/protocol/privacy_guard_command.h"
#include "core/protocol/privacy_guard_configuration.h"
#include "core/protocol/privacy_guard_report.h"
#include "platform/lockeduse/locked_use_system.h"
#include "platform/lockeduse/privacy_guard_channel.h"
#include "platform/lockeduse/privacy_curtain.h"
#include "platform/runtime/event_loop.h"
#include "platform/runtime/lifetime.h"
#include "platform/runtime/unique_fd.h"
#include "services/privacyguard/guard_service_link.h"

namespace hx::privacyguard {

// The privacy guard: while a remote user unlocks and uses the locked
// computer, it keeps the local screens curtained and local input away from
// the session, proves to the locked-use service each second that it does,
// and brings every inconsistency (the host or the service going silent, a
// display change, local input, a lost input watch) back to a locked screen.
// It reads the host's configuration and commands from `input` and writes its
// reports to `output`, one JSON line each. Lives on the loop.
class Protector {
 public:
  static constexpr Seconds tickInterval = Seconds(1);
  static constexpr Seconds silenceLimit = Seconds(5);

  static constexpr std::string_view invalidSessionText = "保护进程所在用户会话无效。";
  static constexpr std::string_view noInputWatchText = "保护进程需要辅助功能/输入监控权限。";
  static constexpr std::string_view noDisplayText = "没有可保护的显示器。";
  static constexpr std::string_view hostGoneText = "主机进程已退出。";
  static constexpr std::string_view serviceUnavailableText = "系统保护服务不可用。";
  static constexpr std::string_view serviceGoneText = "系统保护服务已退出。";
  static constexpr std::string_view watchLostText = "本地输入监控已中断。";
  static constexpr std::string_view localInputText = "检测到本地操作，请在 Mac 上正常解锁。";
  static constexpr std::string_view leaseChangedText = "保护租约或显示配置已变化。";

  struct Parts {
    lockeduse::LockedUseSystem* system = nullptr;
    // The curtain, made once the configuration is accepted; throws
    // PrivacyCurtainError when it cannot watch input.
    std::function<std::unique_ptr<lockeduse::PrivacyCurtain>()> makeCurtain;
    // Throws hx::Error with the text to report.
    std::function<std::unique_ptr<GuardServiceLink>()> connectService;
    UniqueFd input;
    UniqueFd output;
    // The process's real user and its parent (the host).
    uid_t user = 0;
    pid_t parent = 0;
    // Ends the program; the guard does nothing more after it.
    std::function<void()> quit;
  };

  Protector(EventLoop& loop, Parts parts);
  ~Protector();
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

 private:
  void begin(PrivacyGuardConfiguration configuration);
  void handle(PrivacyGuardCommand command);
  void send(LockedUseServiceRequest::Operation operation);
  void scheduleTick();
  void tick();
  void localInput();
  void report(PrivacyGuardReport::Event event, std::optional<std::string> reason = std::nullopt);
  void fail(std::optional<std::string> reason);
  void finish();
  void lockScreen();
  void quit();

  EventLoop& loop_;
  Parts parts_;
  std::unique_ptr<lockeduse::PrivacyGuardInputReader> reader_;
  std::optional<PrivacyGuardConfiguration> config_;
  std::vector<std::uint32_t> windows_;
  std::unique_ptr<lockeduse::PrivacyCurtain> curtain_;
  std::unique_ptr<GuardServiceLink> service_;
  MonotonicTime lastHost_;
  MonotonicTime lastDaemon_;
  Timer timer_;
  bool timerScheduled_ = false;
  bool stopping_ = false;
  bool ready_ = false;
  bool unlockSent_ = false;
  bool daemonInFlight_ = false;
  bool quitting_ = false;
  std::string topology_;
  Lifetime lifetime_;
};

}  // namespace hx::privacyguard
