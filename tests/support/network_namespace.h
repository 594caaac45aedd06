#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace hx::test {

// A network namespace of a test's own, made with `ip netns` and deleted when the
// object goes. Needs root (or CAP_SYS_ADMIN); tests skip where create() fails.
class NetworkNamespace {
 public:
  // Nothing when no namespace can be made here; *why then says what failed.
  static std::optional<NetworkNamespace> create(std::string* why);

  NetworkNamespace(NetworkNamespace&& other) noexcept;
  NetworkNamespace& operator=(NetworkNamespace&&) = delete;
  ~NetworkNamespace();

  const std::string& name() const { return name_; }

  // Runs a shell command inside the namespace; its standard output and error
  // go to *output. Gives the exit status.
  int run(const std::string& command, std::string* output = nullptr) const;

  // Calls fn on a thread that has entered the namespace, so that sockets,
  // interface lists and tun devices it makes belong to the namespace.
  template <class F>
  std::invoke_result_t<F&> call(F fn) const {
    std::optional<std::invoke_result_t<F&>> result;
    std::string error;
    std::thread([&] {
      if (enterOnThisThread(&error)) result.emplace(fn());
    }).join();
    if (!result) throw std::runtime_error(error);
    return std::move(*result);
  }

 private:
  explicit NetworkNamespace(std::string name) : name_(std::move(name)) {}
  bool enterOnThisThread(std::string* error) const;

  std::string name_;
};

}  // namespace hx::test
