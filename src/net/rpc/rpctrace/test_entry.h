// For tests of trace records and their users: a request-trace entry that
// records everything a trace record does to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stats/requestz/requestz.h"

namespace rpctrace::testing_entry {

// Stands in for a real entry and keeps calls in public fields for the test to read. It never folds
// events or calls its recycler, so tests of those need a real one.
class FakeEntry final : public requestz::Trace {
 public:
  // The text is a function, so that it is worked out when asked for. what stays null for events
  // that came as a string or a format.
  struct Logged {
    requestz::PayloadPtr what;
    std::function<std::string()> text;
    bool sensitive = false;
  };

  std::vector<requestz::Event> Events() override { return {}; }
  void Finish() override { ++finished; }
  void LazyLog(requestz::PayloadPtr x, bool sensitive) override {
    // The closure holds a plain pointer; the copy of x stored beside it keeps the payload alive. x
    // must not be null if the text is asked for.
    requestz::Payload* p = x.get();
    logged.push_back({x, [p] { return p->String(); }, sensitive});
  }
  void SetDravelInfo(uint64_t traceID, uint64_t spanID) override { dravel.emplace_back(traceID, spanID); }
  void SetError() override { error = true; }
  void SetLazyTitle(std::shared_ptr<const requestz::HTMLProducer> t) override { title = std::move(t); }
  void SetMaxEvents(int) override {}
  void SetRecycler(requestz::Recycler f) override { recycler = std::move(f); }

  // The texts of the logged events, as the page would show them now.
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Logged& l : logged) out.push_back(l.text());
    return out;
  }

  std::string family, method;
  std::vector<Logged> logged;
  std::vector<std::pair<uint64_t, uint64_t>> dravel;
  bool error = false;
  // A count, not a flag, so that finishing twice shows.
  int finished = 0;
  std::shared_ptr<const requestz::HTMLProducer> title;
  requestz::Recycler recycler;

 private:
  void addLazy(std::string format, std::function<std::string(std::string_view)> fmt) override {
    logged.push_back({nullptr, [format, fmt] { return fmt(format); }, false});
  }
  void addText(std::string text) override {
    logged.push_back({nullptr, [text] { return text; }, false});
  }
};

}  // namespace rpctrace::testing_entry
