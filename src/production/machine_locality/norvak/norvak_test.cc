// The universe table from fixture files, and the table and override read once
// at start-up (checked in a child process that sets the override itself).
#include "production/machine_locality/norvak/produniverse.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/velmor/init.h"
#include "core/clock.h"
#include "core/env.h"
#include "core/temp_dir.h"
#include "production/machine_locality/norvak/universe.pb.h"

// Checks the universe table against small files written on the spot, and checks that the
// process-wide table and override are fixed at start-up. The second part needs an environment set
// before the process begins, so ReadOnce starts this same binary again with one test selected and
// a variable that switches that test on. The parent then judges the child by its exit status and
// its captured output.
extern char** environ;

namespace produniverse {
namespace {

namespace fs = std::filesystem;

TEST(TableTest, ReadAndParseErrorsKeepTheirCause) {
  const core::TempDir tmp("norvak_test");
  const std::string& dir = tmp.path();
  const Table missing = ReadTable(dir + "/absent.pb");
  EXPECT_EQ(missing.dataError.Message(), "cannot open data source: open " + dir + "/absent.pb: no such file or directory");
  // The wrapped cause has to stay reachable through Unwrap and not just appear in the message
  // text.
  ASSERT_TRUE(missing.dataError.Unwrap());
  EXPECT_EQ(missing.dataError.Unwrap().Message(), "open " + dir + "/absent.pb: no such file or directory");
  EXPECT_TRUE(missing.universesByID.empty());

  std::ofstream(dir + "/bad.pb", std::ios::binary) << "\xff";
  const Table bad = ReadTable(dir + "/bad.pb");
  EXPECT_EQ(bad.dataError.Message(),
            "proto.Unmarshal(augmentedProdUniverses): proto: cannot parse invalid wire-format data");
  EXPECT_EQ(bad.dataError.Unwrap().Message(), "proto: cannot parse invalid wire-format data");

  production::machine_locality::norvak::Universes all;
  auto* u = all.add_universe();
  u->set_id("vlm");
  u->set_label("Velmor");
  u->set_scope_id("s1");
  // A record with nothing but an identifier is valid; its other fields read as empty strings.
  all.add_universe()->set_id("p1");
  std::ofstream(dir + "/good.pb", std::ios::binary) << all.SerializeAsString();
  const Table good = ReadTable(dir + "/good.pb");
  EXPECT_TRUE(good.dataError.ok());
  ASSERT_NE(good.Find("vlm"), nullptr);
  EXPECT_TRUE(good.Find("vlm")->IsVelmor());
  EXPECT_EQ(good.Find("vlm")->Label(), "Velmor");
  EXPECT_EQ(good.Find("vlm")->ScopeID(), "s1");
  EXPECT_EQ(good.Find("vlm")->Name(), "");
  EXPECT_FALSE(good.Find("p1")->IsVelmor());
  // Identifiers are compared exactly, letter case included.
  EXPECT_EQ(good.Find("VLM"), nullptr);
}

// A null pointer stands for an unset variable, while an empty string is a value that was set.
TEST(EnvsnapTest, SetButEmptyCountsAsSet) {
  EXPECT_FALSE(envsnap::Take(nullptr).set);
  EXPECT_TRUE(envsnap::Take("").set);
  EXPECT_EQ(envsnap::Take("p1").value, "p1");
}

// Runs in the child only: the override it was started with is kept, whatever
// the process does to the variable before or after Init.
TEST(ReadOnceChild, OverrideAndTableAreReadAtStartUp) {
  // In an ordinary run of the whole binary the variable is absent and the test skips itself, since
  // the override value it expects is only there in the child.
  if (core::Getenv("NORVAK_TEST_CHILD").empty()) GTEST_SKIP() << "runs in the child of ReadOnce";
  static_cast<void>(core::Now());
  InitProdUniverse();
  envsnap::InitEnvsnap();
  // Kept as a copy, so the comparison at the end sets the start-up error against what ProcessTable
  // returns after Init.
  const core::Error table_error = ProcessTable().dataError;
  EXPECT_EQ(envsnap::ProdUniverseOverride().value, "child-value");
  setenv("MACHINE_LOCALITY_PROD_UNIVERSE_OVERRIDE", "changed-before-init", 1);
  // The snapshot owns its string, so changing the environment does not reach it.
  EXPECT_EQ(envsnap::ProdUniverseOverride().value, "child-value");
  char arg0[] = "norvak_child";
  char* argv[] = {arg0, nullptr};
  velmor::Init(1, argv);
  setenv("MACHINE_LOCALITY_PROD_UNIVERSE_OVERRIDE", "changed-after-init", 1);
  EXPECT_EQ(envsnap::ProdUniverseOverride().value, "child-value");
  EXPECT_TRUE(envsnap::ProdUniverseOverride().set);
  // The table's error is the one kept at start-up, not a new read.
  EXPECT_EQ(ProcessTable().dataError, table_error);
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
                "production/machine_locality/norvak/universe.proto"),
            nullptr);
}

TEST(ReadOnce, AChildSeesTheOverrideItStartedWith) {
  const core::TempDir child_dir("norvak_child");
  const std::string& dir = child_dir.path();
  const std::string out = dir + "/out";
  // Resolves to the running test binary, so the child has the same tests wherever the binary was
  // built.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ReadOnceChild.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  // These strings must stay alive until posix_spawn returns, because envp holds pointers into
  // them.
  std::string child = "NORVAK_TEST_CHILD=1", over = "MACHINE_LOCALITY_PROD_UNIVERSE_OVERRIDE=child-value",
              tmp = "TMPDIR=" + dir;
  // This is the child's whole environment; nothing is inherited from the parent. TMPDIR keeps the
  // child's temporary files inside the directory removed at the end.
  char* envp[] = {child.data(), over.data(), tmp.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open, so stderr follows stdout into the file. In the reverse order it would go
  // to the parent's stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // The output is complete only after the child has exited, so it is read after this wait.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  // A skipped test also exits with status 0, so the exit status alone would not show that the
  // child really ran its checks.
  EXPECT_NE(text.str().find("[  PASSED  ] 1 test."), std::string::npos) << text.str();
}

}  // namespace
}  // namespace produniverse
