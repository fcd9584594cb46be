// Exported variables: components publish named values once; the /quorz page
// lists them as text for a collector or as HTML for a person, and can show or
// change a command-line flag under the flag-change policy.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "monitoring/quorz/flag_policy.h"

namespace quorz {

// An exported variable.
class Var {
 public:
  virtual ~Var() = default;
  // The current value as text.
  virtual std::string String() const = 0;
  // A copy of the variable.
  virtual std::unique_ptr<Var> clone() const = 0;
};

// Offered by a variable that has documentation; the HTML output with
// documentation shows it.
class Documented {
 public:
  virtual ~Documented() = default;
  virtual std::string Doc() const = 0;
};

// A 64-bit integer variable, updated atomically.
class Int final : public Var {
 public:
  void Add(int64_t delta) { i_.fetch_add(delta); }
  void Set(int64_t value) { i_.store(value); }
  int64_t Get() const { return i_.load(); }
  std::string String() const override { return std::to_string(Get()); }
  std::unique_ptr<Var> clone() const override;

 private:
  std::atomic<int64_t> i_{0};
};

// Registers `variable` under `name`, which must be unique for the life of the
// process: a second publication writes the FATAL record "Reuse of quorz
// name:" and the name, and ends the process.
void Publish(std::string name, std::shared_ptr<Var> variable);

// The /quorz page.
void Handler(help::Response& response, const help::Request& request);

// Called with each /quorz request before anything else when set; no component
// of this program sets it. Set during static initialisation.
std::function<void(const help::Request&)>& HandlerHook();

}  // namespace quorz
