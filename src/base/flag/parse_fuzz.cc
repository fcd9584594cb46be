// Fuzz target of the command-line parser: any argument list (the input split
// at NUL bytes) parses or fails with an error value, never a crash; a list
// that parses leaves as its remaining arguments a tail of the list. Lists that
// name the switches which end the process by design (-help, -helpshort,
// -only_check_args) are skipped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/flag/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (size_t start = 0; start <= text.size();) {
    const size_t end = std::min(text.find('\0', start), text.size());
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  for (const std::string& arg : args) {
    std::string_view name = arg;
    for (int dashes = 0; dashes < 2 && name.starts_with('-'); ++dashes) name.remove_prefix(1);
    name = name.substr(0, name.find('='));
    if (name == "help" || name == "helpshort" || name == "only_check_args") return 0;
  }
  flag::FlagSet set("fuzz", flag::ErrorHandling::ContinueOnError);
  set.SetOutput([](std::string_view) {});
  set.Bool("b", false, "a switch");
  set.Int("i", 0, "a number");
  set.Uint64("u", 0, "an unsigned number");
  set.String("s", "", "a text");
  set.Float64("f", 0, "a real number");
  set.Duration("d", core::Duration(), "a duration");
  set.StringList("l", {}, "a list");
  const core::Error err = set.Parse(args);
  if (err) return 0;
  const std::vector<std::string>& rest = set.Args();
  if (rest.size() > args.size()) std::abort();
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[rest.size() - 1 - i] != args[args.size() - 1 - i]) std::abort();
  }
  return 0;
}
