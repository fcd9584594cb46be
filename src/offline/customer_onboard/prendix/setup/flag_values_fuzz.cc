// Fuzz target of the program's flag values through its whole flag set: every
// flag the program declares (its own, the runtime's, the connection limits,
// ranges, layers, sampling and the rest) is mirrored into a set that returns
// its errors, and an argument list built from the input is parsed there. The
// input is a list of records: two bytes choosing the flag and the argument's
// form ("-name=value", or "-name" and the value as the next argument), then the
// value up to a NUL byte. A parse fails with an error value or succeeds, never
// crashes; a value the parse took reads back as a text that the flag takes
// again unchanged; and every flag takes its default text back afterwards.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"
#include "offline/customer_onboard/prendix/setup/run.h"

namespace {

struct Mirror {
  flag::FlagSet set{"fuzz", flag::ErrorHandling::ContinueOnError};
  std::vector<flag::Flag*> flags;  // the program's, in name order
};

Mirror& Flags() {
  static Mirror* mirror = [] {
    auto* m = new Mirror;
    m->set.SetOutput([](std::string_view) {});
    flag::VisitAll([&](flag::Flag& f) {
      m->flags.push_back(&f);
      m->set.Var(*f.value, f.name, f.usage);
    });
    return m;
  }();
  return *mirror;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  prendix::InitProgram();
  Flags();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Mirror& m = Flags();
  const size_t n = m.flags.size();
  std::vector<std::string> args;
  std::set<flag::Flag*> given;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (size_t pos = 0; pos + 2 <= in.size();) {
    const size_t choice = static_cast<size_t>(data[pos]) | static_cast<size_t>(data[pos + 1]) << 8;
    pos += 2;
    const size_t end = std::min(in.find('\0', pos), in.size());
    const std::string value(in.substr(pos, end - pos));
    pos = end + 1;
    flag::Flag* f = m.flags[choice % n];
    given.insert(f);
    if ((choice / n) % 2 == 0 || f->value->IsBoolFlag()) {
      args.push_back("-" + f->name + "=" + value);
    } else {
      args.push_back("-" + f->name);
      args.push_back(value);
    }
  }
  if (!m.set.Parse(args)) {
    for (flag::Flag* f : given) {
      const std::string text = f->value->String();
      if (f->value->Set(text) || f->value->String() != text) std::abort();
    }
  }
  for (flag::Flag* f : given) {
    if (f->value->Set(f->value->DefaultTextDeferred() ? f->value->DefaultText() : f->def_value)) std::abort();
  }
  return 0;
}
