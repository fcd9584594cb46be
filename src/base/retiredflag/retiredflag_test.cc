// Retired flags accept every form, stay out of the help listings, and each one
// given is warned about once by the start-up hook.
#include "base/retiredflag/retiredflag.h"

#include <gtest/gtest.h>

#include "base/velmor/init.h"

namespace retiredflag {
namespace {

void StartWithRetiredFlags() {
  InitRetiredFlag();
  NewBool("numora_add_incoming_method_tag");
  NewBool("ddt_product_id_from_env");
  NewBool("never_given");
  auto keep = Warning().ScopedReplace([](std::string_view name) {
    std::fprintf(stderr, "warned<%.*s>\n", static_cast<int>(name.size()), name.data());
  });
  const char* argv[] = {"prog", "-numora_add_incoming_method_tag=xyz", "--numora_add_incoming_method_tag",
                        "-noddt_product_id_from_env", "value", nullptr};
  velmor::Init(5, const_cast<char**>(argv));
  if (flag::Args() != std::vector<std::string>{"value"}) std::exit(1);
  std::fprintf(stderr, "done\n");
  std::exit(0);
}

void ListRetiredFlag() {
  NewBool("numora_replace_tag_if_key_present");
  const flag::Flag* f = flag::Lookup("numora_replace_tag_if_key_present");
  bool visited = false;
  flag::VisitAll([&](flag::Flag& each) { visited |= each.name == f->name; });
  if (!visited || !f->hidden || f->usage != "retired flag" || !f->def_value.empty()) std::exit(1);
  const char* argv[] = {"prog", "--helpfull"};
  flag::Parse(2, argv);
}

TEST(RetiredFlagDeathTest, AcceptedIgnoredAndWarnedOnceAfterStartUp) {
  EXPECT_EXIT(StartWithRetiredFlags(), testing::ExitedWithCode(0),
              "^warned<ddt_product_id_from_env>\nwarned<numora_add_incoming_method_tag>\ndone\n$");
}

TEST(RetiredFlagDeathTest, HiddenFromHelpButVisited) {
  EXPECT_EXIT(ListRetiredFlag(), testing::ExitedWithCode(2), "^Usage of prog:\n$");
}

}  // namespace
}  // namespace retiredflag
