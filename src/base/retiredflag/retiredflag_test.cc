// Retired flags accept every form, stay out of the help listings, and each one
// given is warned about once by the start-up hook.
#include "base/retiredflag/retiredflag.h"

#include <gtest/gtest.h>

#include "base/velmor/init.h"

namespace retiredflag {
namespace {

// Runs each scenario in a death-test child, since both end by exiting and are judged by exit code
// and stderr. One child starts up with retired flags in several spellings and the other asks for
// help.
void StartWithRetiredFlags() {
  InitRetiredFlag();
  NewBool("numora_add_incoming_method_tag");
  NewBool("ddt_product_id_from_env");
  NewBool("never_given");
  const char* argv[] = {"prog",
                        "-logtostderr",
                        "-numora_add_incoming_method_tag=xyz",
                        "--numora_add_incoming_method_tag",
                        "-noddt_product_id_from_env",
                        "value",
                        nullptr};
  // The count of 6 leaves out the closing nullptr.
  velmor::Init(6, const_cast<char**>(argv));
  // Only "value" may remain: the retired switch before it must not take it as its argument.
  if (flag::Args() != std::vector<std::string>{"value"}) std::exit(1);
  std::fprintf(stderr, "done\n");
  std::exit(0);
}

void ListRetiredFlag() {
  NewBool("numora_replace_tag_if_key_present");
  const flag::Flag* f = flag::Lookup("numora_replace_tag_if_key_present");
  bool visited = false;
  // Hidden flags are still visited; hiding affects only the help listings.
  flag::VisitAll([&](flag::Flag& each) { visited |= each.name == f->name; });
  if (!visited || !f->hidden || f->usage != "retired flag" || !f->def_value.empty()) std::exit(1);
  const char* argv[] = {"prog", "--helpfull"};
  // Parse is expected to print the usage and exit with code 2, so this function has no exit of its
  // own for success.
  flag::Parse(2, argv);
}

// Names come from a sorted set, so ddt precedes numora although it was given later, and the
// doubled numora flag warns once. A warning for never_given would sort between the two and break
// the match.
TEST(RetiredFlagDeathTest, AcceptedIgnoredAndWarnedOnceAfterStartUp) {
  EXPECT_EXIT(StartWithRetiredFlags(), testing::ExitedWithCode(0),
              "\nW[0-9]{4} [0-9:.]+ +[0-9]+ retiredflag.cc:[0-9]+\\] WARNING: setting retired flag "
              "--ddt_product_id_from_env\n"
              "W[0-9]{4} [0-9:.]+ +[0-9]+ retiredflag.cc:[0-9]+\\] WARNING: setting retired flag "
              "--numora_add_incoming_method_tag\n"
              "(.|\n)*done\n$");
}

TEST(RetiredFlagDeathTest, HiddenFromHelpButVisited) {
  EXPECT_EXIT(ListRetiredFlag(), testing::ExitedWithCode(2), "^Usage of prog:\n$");
}

}  // namespace
}  // namespace retiredflag
