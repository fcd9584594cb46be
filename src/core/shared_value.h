// A shared_ptr that tasks load and replace concurrently: the value a reader
// loads stays alive in its copy however soon another task replaces it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace core {

// Used in place of the standard atomic of a shared_ptr: libstdc++ 12 releases
// that type's internal lock after a load with relaxed order, so a load's read
// and a later store's write on another thread are not ordered, and the thread
// checker reports a data race. Here a mutex orders them; a load holds it only
// while it copies the pointer. A replaced value is released after the lock,
// so its destructor may use this slot.
template <typename T>
class SharedValue {
 public:
  SharedValue() = default;
  explicit SharedValue(std::shared_ptr<T> value) : value_(std::move(value)) {}
  SharedValue(const SharedValue&) = delete;
  SharedValue& operator=(const SharedValue&) = delete;

  std::shared_ptr<T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<T> value) { (void)exchange(std::move(value)); }
  // Stores `value` and returns the value it replaced.
  std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
    return value;
  }
  // Stores `value` unless a value is stored; true when it did.
  bool storeFirst(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (value_ != nullptr) return false;
    value_ = std::move(value);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace core
