// A value computed on its first request and kept: the first caller computes,
// callers that come meanwhile wait for it, later ones read the kept value.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace rpc {

template <typename T>
class computedOnce {
 public:
  explicit computedOnce(std::function<T()> compute) : compute_(std::move(compute)) {}
  computedOnce(const computedOnce&) = delete;
  computedOnce& operator=(const computedOnce&) = delete;

  const T& Get() {
    std::call_once(once_, [this] { value_ = compute_(); });
    return value_;
  }

 private:
  std::function<T()> compute_;
  std::once_flag once_;
  T value_{};
};

}  // namespace rpc
