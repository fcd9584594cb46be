// Health changes, watches and their stops.
#include "net/base/health/health.h"

#include "base/log/log.h"
#include "util/status/status.h"

namespace health {
namespace {

// Identical errors: one error object, or two statuses (not wrapped) with the
// same space, code and message.
bool identical(const core::Error& a, const core::Error& b) {
  if (a == b) return true;
  const auto* sa = dynamic_cast<const status::Status*>(a.rep());
  const auto* sb = dynamic_cast<const status::Status*>(b.rep());
  return sa != nullptr && sb != nullptr && sa->space() == sb->space() && sa->code() == sb->code() &&
         sa->msg() == sb->msg();
}

}  // namespace

core::Error Health::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::function<void()> Health::Watch(std::shared_ptr<Queue> queue) {
  {
    std::lock_guard lock(mu_);
    if (watching_ == nullptr) watching_ = std::make_unique<std::map<const Queue*, Entry>>();
    Entry& entry = (*watching_)[queue.get()];
    entry.queue = queue;
    ++entry.count;
  }
  return [this, queue] { unwatch(queue); };
}

void Health::unwatch(const std::shared_ptr<Queue>& queue) {
  std::lock_guard lock(mu_);
  Entry& entry = (*watching_)[queue.get()];  // an extra stop enters a removed queue again
  entry.queue = queue;
  if (entry.count <= 0) logging::Error("unwatch of non-watched channel");
  if (entry.count == 1) {
    watching_->erase(queue.get());
  } else {
    --entry.count;
  }
}

void Health::SetHealth(core::Error err) {
  std::lock_guard lock(mu_);
  if (identical(err, err_)) return;
  err_ = std::move(err);
  if (watching_ == nullptr) return;
  for (auto& [key, entry] : *watching_) entry.queue->TryOffer(true);
}

bool Health::Active() const {
  std::lock_guard lock(mu_);
  if (watching_ == nullptr) return false;
  for (const auto& [key, entry] : *watching_) {
    if (entry.count > 0) return true;
  }
  return false;
}

}  // namespace health
