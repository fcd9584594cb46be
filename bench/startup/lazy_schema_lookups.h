// The first lookups of the lazy-schema tests: each finds a linked schema file
// of the program, by one kind of lookup, with every file it imports; shared
// by the tests that run them one by one and all at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>

namespace startup_test {

constexpr std::string_view kApplianceFile = "cloud/rezeza/appliance/qrfe/api/v1alpha1/rezezaappliance.proto";
constexpr std::string_view kProcessInfoFile = "perftools/tracing/proto/process_info.proto";

struct Lookup {
  const char* name;
  std::string_view file;  // not registered before the lookup, found with its imports after; empty for a library file
  std::function<std::string()> run;  // empty when the lookup found what it looked for
};

// True when the file is registered (decoded to index its names).
bool Registered(std::string_view file);

// A file and every file it imports, transitively, were found; the first
// missing one otherwise.
std::string MissingImport(const google::protobuf::FileDescriptor* file);

// One lookup of each kind the program makes.
const std::vector<Lookup>& Lookups();

// Brings the program up as far as the lookups need, in this process: the
// whole program (lazy_schema_whole_program.cc) where the test links it, only the
// components whose files the lookups find (lazy_schema_lookup_components.cc) where it
// links only those (the ThreadSanitizer build; the whole program leaves no
// task running after its init, which this executable's start-up tests check,
// so the lookups run the same code beside nothing else either way).
void InitForLookups();

}  // namespace startup_test
