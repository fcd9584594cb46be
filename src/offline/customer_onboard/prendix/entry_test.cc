// Runs the prendix binary and checks how the command line ends it: exit
// statuses, the texts on standard output and standard error, and the status
// file of a cluster task.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary, so newlines and non-text bytes arrive unchanged. A file that
// cannot be opened gives an empty string, just as an empty file does; a caller that has to tell
// these apart must check for content itself, as info_log does by expecting at least one line.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// How one run ended, together with its output. A normal exit fills status and leaves signal at 0;
// a death by signal leaves status at -1 and fills signal, so an aborted run reads as -1 with
// SIGABRT. When posix_spawn reports that nothing was started, both keep their defaults, so -1
// alone does not prove a signal.
struct Outcome {
  int status = -1;  // -1 unless the program exited
  int signal = 0;   // the signal that ended it, if one did
  // Complete copies taken after the program ended. They stay valid when a later run overwrites the
  // files they came from, which lets a test compare two outcomes.
  std::string out, err;
};

// Each test gets a fresh fixture and with it a directory of its own, but the runs within one test
// share that directory. The captured output files are truncated by each run; anything else a test
// leaves there, such as logs, stays until the test removes it, which is why several tests clear
// their log directory between runs.
class EntryTest : public testing::Test {
 protected:
  void SetUp() override {
    // Without the variable the binaries are looked for below the current directory, so the test
    // then has to be started from the top of the build tree.
    const char* bin = std::getenv("PRENDIX_BINARY_DIR");
    program_ = std::string(bin ? bin : ".") + "/src/offline/customer_onboard/prendix/prendix";
    // A second binary, which takes the machine root from its environment. Its name differs from
    // the first one's, and its log files are named after it, so a test that reads a log has to use
    // the name of the binary it ran.
    machine_program_ = std::string(bin ? bin : ".") + "/src/offline/customer_onboard/prendix/prendix_machine_root";
  }

  // Runs the program with `args`; `env` entries are added to a clean
  // environment that keeps log files in the test's directory.
  Outcome Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The machine root is not redirected here, so a test whose result depends on the machine's own
    // files uses RunOnTestMachine instead.
    return Spawn(program_, std::move(args), std::move(env));
  }

  // Runs the program as Run does, with the machine's own files (those under
  // /var/velmor and /etc) looked for under machine_ instead of the host's.
  Outcome RunOnTestMachine(std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The directory named here is not created by the tests below, so a machine file is reported as
    // missing on whatever host they run, and the expected messages can spell out its full path
    // under machine_.
    env.push_back("PRENDIX_TEST_MACHINE_ROOT=" + machine_);
    return Spawn(machine_program_, std::move(args), std::move(env));
  }

  // Starts the program, waits for it to end and gathers its outcome. The child sees just the
  // entries in env plus TMPDIR; nothing is inherited from the test's environment, so a test that
  // needs HOME or a switch has to pass it. The vectors are taken by value because they are
  // extended here and because argv and envp need writable strings.
  Outcome Spawn(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
    // The full path becomes argv[0], which is the name the program prints in its usage and XML
    // help; the tests compare those texts with program_.
    args.insert(args.begin(), program);
    env.push_back("TMPDIR=" + dir_.string());
    // These hold bare pointers into the strings of args and env. Both vectors must have their
    // final contents before this point, since a later insertion could reallocate them and leave
    // the pointers dangling. The null entry at the end of each list is what marks its length for
    // posix_spawn.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The names are the same for each run in a test, so just the latest run's output is on disk.
    // Files rather than pipes also mean that the child cannot block on a full pipe while the
    // parent is waiting for it.
    const std::string out = (dir_ / "stdout").string(), err = (dir_ / "stderr").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC matters when a test runs the program more than once: without it a short output would
    // be followed by the tail of a longer earlier one, and the exact comparisons would fail.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    Outcome outcome;
    // A return of 0 means that a child exists and has to be reaped. On any other value there is
    // nothing to wait for, and the outcome keeps its defaults.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
      int status = 0;
      // Blocks until the child has ended, so the two files read below are complete. The raw status
      // has to be taken apart with the macros, because an exit code and a signal number are packed
      // into the same integer.
      waitpid(pid, &status, 0);
      if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    }
    posix_spawn_file_actions_destroy(&actions);
    outcome.out = ReadFile(out);
    outcome.err = ReadFile(err);
    return outcome;
  }

  // The order of these members matters: they are initialised in the order of declaration, dir_
  // from temp_ and machine_ from dir_. Moving one above its source would read an object that is
  // not yet constructed.
  core::TempDir temp_{"prendix_entry"};
  fs::path dir_ = temp_.path();
  std::string machine_ = (dir_ / "machine").string();
  // Set in SetUp, not here, because both depend on the environment of the test process.
  std::string program_, machine_program_;
};

TEST_F(EntryTest, UnknownFlagEndsWithStatusTwoAndPublishesTheError) {
  // The status directory is the test's own, so the STATUS file read at the end can only come from
  // this run.
  const Outcome o = Run({"--nosuchflag"}, {"VELMOR_STATUS_DIR=" + dir_.string()});
  EXPECT_EQ(o.status, 2);
  // The usage lists the tool's own flags between the header and the closing line.
  EXPECT_TRUE(o.err.starts_with("flags provided but not defined: -nosuchflag\nUsage of " + program_ + ":\n"))
      << o.err;
  EXPECT_NE(o.err.find("\n  -session_id=\"\": The session ID for session."), std::string::npos) << o.err;
  EXPECT_TRUE(o.err.ends_with("\nerror during flag parsing, exiting cleanly with status 2...\n")) << o.err;
  // The comparison is exact: the file holds the bare error without the line break, usage or
  // closing line that follow it on standard error.
  EXPECT_EQ(ReadFile(dir_ / "STATUS"), "flags provided but not defined: -nosuchflag");
}

TEST_F(EntryTest, HelpxmlWritesOneLineOnStandardOutput) {
  const Outcome o = Run({"--helpxml"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.out.starts_with("<AllFlags><program>" + program_ + "</program><usage></usage><flag>")) << o.out;
  EXPECT_TRUE(o.out.ends_with("</flag></AllFlags>\n"));
  // The first line break has to be the last character, which proves there is a single line: for an
  // output of 100 characters it must be at index 99. Empty output would satisfy this comparison
  // too, since both sides would then be the largest size_t, so the checks on the beginning and end
  // are needed beside it.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);
  EXPECT_EQ(o.err, "");
}

TEST_F(EntryTest, OnlyCheckArgs) {
  // The same flag is given with and without its value. "-v=1" passes the check and the run ends
  // with 0 and no message; "-v" as the last argument has nothing after it to take as a value, so
  // parsing fails with the usual status 2.
  const Outcome clean = Run({"--only_check_args", "-v=1"});
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.err, "");
  const Outcome missing = Run({"--only_check_args", "-v"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(missing.err.starts_with("flag needs an argument: -v\n")) << missing.err;
}

TEST_F(EntryTest, TraceSinkDestinationAtStartUp) {
  // One start-up and what standard error must and must not say. An empty present or absent means
  // that this side is not checked.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string present;  // a text standard error holds
    std::string absent;   // a text it does not hold
  };
  const std::string started = "Starting tracingd dravel tracing";
  const std::string envelope = "Starting envelope dravel tracing";
  // No socket exists at this path, yet the sidecar's start message is still expected: the variable
  // alone decides which destination is chosen. The opt-out variable and the flag in the last two
  // cases each override it and bring tracingd back.
  const std::string sidecar = "ENVELOPE_BOOTSTRAP_SOCKET_PATH=/nonexistent/envelope.sock";
  const Case cases[] = {
      {"tracingd at verbosity 1", {"-v=1"}, {}, 1, started, ""},
      {"quiet at the default verbosity", {}, {}, 1, "", started},
      {"malformed diskless mode", {}, {"VELMOR_DISKLESS_MODE=yes"}, 2,
       "trace: error parsing VELMOR_DISKLESS_MODE=\"yes\": strconv.ParseBool: parsing \"yes\": invalid syntax", ""},
      {"empty diskless mode is unset", {"-v=1"}, {"VELMOR_DISKLESS_MODE="}, 1, started, ""},
      {"the sidecar instead of tracingd", {"-v=1"}, {sidecar}, 1, envelope, started},
      {"sidecar opted out", {"-v=1"}, {sidecar, "ENVELOPE_OPT_OUT=1"}, 1, started, envelope},
      {"sidecar turned off by the flag", {"-v=1", "--enable_envelope_trace_logging=false"}, {sidecar}, 1, started,
       envelope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args, env = c.env;
    // Logging goes to standard error so that the start messages can be found in the captured text.
    // It is put first and the ending switches last, which leaves the case's own flags together
    // between them.
    args.insert(args.begin(), "--logtostderr");
    // The unknown environment name makes the run end with status 1 once start-up is over, without
    // waiting for answers. A case that expects 2 therefore shows that the run failed earlier, at
    // the malformed variable.
    args.insert(args.end(), {"--interactive_mode=false", "--env=bogus"});
    env.push_back("HOME=" + dir_.string());
    const Outcome o = Run(args, env);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(c.present.empty() || o.err.find(c.present) != std::string::npos) << o.err;
    // The test for emptiness is needed here: an empty text is found at position 0 of any string,
    // so a case with nothing to exclude would otherwise fail.
    EXPECT_TRUE(c.absent.empty() || o.err.find(c.absent) == std::string::npos) << o.err;
  }
}

// Records of the production dependency layer, by a fragment of each of its
// five texts.
bool IsLayerRecord(const std::string& line) {
  // One matching fragment is enough. The list covers refusals and overrides as well as success, so
  // a test that counts a single layer record also shows that the layer was set without a conflict
  // or a second attempt.
  for (const char* fragment : {"Cannot set layer to UnknownLayer", "already set by higher precedence source",
                               "unknown layer: ", "overriding current layer", "layer successfully set to"}) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

TEST_F(EntryTest, LayerNameInLowerCaseIsAMalformedCommandLine) {
  // Names are matched with their case: "application" is refused here, while the next test passes
  // "APPLICATION" and has it accepted.
  const Outcome o = Run({"--production_dependency_layer_override=application"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(o.err.starts_with("invalid value \"application\" for flag -production_dependency_layer_override: "
                                "generic::invalid_argument: unknown layer: application, set to UNKNOWN_LAYER\n"
                                "Usage of " +
                                program_ + ":\n"))
      << o.err;
  EXPECT_TRUE(o.err.ends_with("\nerror during flag parsing, exiting cleanly with status 2...\n")) << o.err;
}

TEST_F(EntryTest, ProductionStartUpRecordsInTheInfoLog) {
  // Non-interactive runs that end at the environment check, before any request.
  auto info_log = [&](std::vector<std::string> args, std::vector<std::string> env = {}) {
    // The log directory is emptied before each run, so that the lines returned come from this run
    // alone. Without this, the layer record of the first run could show up in the second, which
    // expects none.
    fs::remove_all(dir_ / "logs");
    fs::create_directories(dir_ / "logs");
    // "Prod" with a capital letter is not an accepted name, and the run ends with status 1 on it.
    // By then the start-up hooks have written their records, which is all the callers look at.
    args.insert(args.end(), {"--interactive_mode=false", "--env=Prod", "--log_dir=" + (dir_ / "logs").string()});
    env.push_back("HOME=" + dir_.string());
    const Outcome o = RunOnTestMachine(args, env);
    EXPECT_EQ(o.status, 1) << o.err;
    std::vector<std::string> lines;
    // The log is named after the binary that ran, so the name is derived from machine_program_ and
    // not written out.
    std::istringstream in(ReadFile(dir_ / "logs" / (fs::path(machine_program_).filename().string() + ".INFO")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Guards the callers that check that a record is absent: with a missing or empty log their
    // loops would have nothing to visit and would pass without having tested anything.
    EXPECT_FALSE(lines.empty());
    return lines;
  };
  std::vector<std::string> layer;
  for (const std::string& l : info_log({"--production_dependency_layer_override=APPLICATION"})) {
    if (IsLayerRecord(l)) layer.push_back(l);
  }
  // Fatal on failure, because the next lines index the first element. Exactly one record also
  // rules out a second setting of the layer from another source.
  ASSERT_EQ(layer.size(), 1u);
  EXPECT_TRUE(layer[0].starts_with("I")) << layer[0];
  EXPECT_TRUE(layer[0].ends_with("] layer successfully set to APPLICATION with source FLAG")) << layer[0];

  // With no flag given the layer is left alone, so none of the five texts may appear. Nothing may
  // have been held back in the early log either, which is the contrast to the cluster task below.
  for (const std::string& l : info_log({})) {
    EXPECT_FALSE(IsLayerRecord(l)) << l;
    EXPECT_EQ(l.find("(pre velmor init logging)"), std::string::npos) << l;
  }

  // Inside a cluster task the missing migration count is reported through the
  // early log, flushed after flag parsing.
  const std::string checker =
      "] Failed creating ZTM checker: open " + machine_ + "/var/velmor/session/pellarlet/migration/count: ";
  // Counted over the whole log, because a loop that merely checked matching lines would pass if
  // there were none, and would not notice a record that was flushed twice.
  int reported = 0;
  for (const std::string& l : info_log({}, {"PELLAR_TASK_HANDLE=3.myjob.alice.12345"})) {
    if (l.find(checker) == std::string::npos) continue;
    ++reported;
    // The early record is kept whole inside a later one. The line has its own prefix, then the
    // marker and the severity, then the original prefix and text, so the "] " that begins checker
    // belongs to the inner record and the one here to the outer.
    EXPECT_NE(l.find("] (pre velmor init logging) Error E"), std::string::npos) << l;
  }
  EXPECT_EQ(reported, 1);
}

// The appliance API packages register their services at start-up, each under
// its short name and then its full name, in their fixed order; the records are
// logged at verbosity 3 only.
TEST_F(EntryTest, ApplianceServicesRegisterInOrder) {
  // Runs the program at the given verbosity and returns the appliance names it registered, in the
  // order of the log and with repeats kept. The short name is registered once for each package, so
  // dropping duplicates would lose half of what the test is about.
  const auto registrations = [&](const char* verbosity) {
    const Outcome o = Run({"--env=nowhere", "--logtostderr", verbosity}, {"HOME=" + dir_.string()});
    EXPECT_EQ(o.status, 1) << o.err;
    std::vector<std::string> names;
    const std::string marker = "RegisterServiceDesc(\"";
    // Steps through the text from one marker to the next. Searching from at + 1 moves past the
    // match just handled; starting again at the same position would find it for ever.
    for (size_t at = o.err.find(marker); at != std::string::npos; at = o.err.find(marker, at + 1)) {
      const size_t start = at + marker.size();
      const std::string name = o.err.substr(start, o.err.find('"', start) - start);
      // Other services leave records of the same form, so the names are filtered: the short name
      // has to match exactly, the full ones by their package prefix.
      if (name == "RezezaAppliance" || name.starts_with("cloud.rezeza.appliance.")) names.push_back(name);
    }
    return names;
  };
  // Compared as a whole list, so a changed order, a missing package and an additional one all
  // fail. Each short name has to stand directly before its own full name.
  EXPECT_EQ(registrations("-v=3"),
            (std::vector<std::string>{"RezezaAppliance", "cloud.rezeza.appliance.qrfe.api.v1alpha1.RezezaAppliance",
                                      "RezezaAppliance", "cloud.rezeza.appliance.qrfe.api.v1main.RezezaAppliance",
                                      "RezezaAppliance",
                                      "cloud.rezeza.appliance.qrfe.producerapi.v1internal.RezezaAppliance"}));
  // One level lower the list is empty. The status check inside the lambda still shows that the
  // program ran to its usual end, so the emptiness is not caused by a failed start.
  EXPECT_TRUE(registrations("-v=2").empty());
}

// A sampling configuration that does not parse ends the process at start-up.
TEST_F(EntryTest, MalformedSamplingConfigurationAbortsTheRun) {
  const Outcome malformed = Run({"--dravel_enable_bucketed_sampling", "--dravel_sampling_config=span_config {"});
  // Still -1, since the process was ended by a signal and gave no exit code; the next line names
  // the signal. A refused flag value would give status 2 instead.
  EXPECT_EQ(malformed.status, -1);
  EXPECT_EQ(malformed.signal, SIGABRT);
  EXPECT_NE(malformed.err.find("Error parsing dravel_sampling_config 1:14: Expected identifier, got: "),
            std::string::npos)
      << malformed.err;
  EXPECT_EQ(malformed.err.find("text-format"), std::string::npos) << malformed.err;
}

TEST_F(EntryTest, FaultInjectionSwitchesAndStartUpRules) {
  // The environment variable is read at static initialisation: a value that
  // is not a boolean ends even --version.
  const Outcome refused = Run({"--version"}, {"ENABLE_RPCINJECTZ=yes"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("while getting the value of the environment variable `ENABLE_RPCINJECTZ`."),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Run({"--version"}, {"ENABLE_RPCINJECTZ=TRUE"}).status, 0);

  // Runs that end at the environment check, after the start-up hooks.
  auto run = [&](std::vector<std::string> args) {
    fs::remove_all(dir_ / "logs");
    fs::create_directories(dir_ / "logs");
    args.insert(args.end(), {"--interactive_mode=false", "--env=Prod", "--log_dir=" + (dir_ / "logs").string()});
    const Outcome o = RunOnTestMachine(args, {"HOME=" + dir_.string()});
    EXPECT_EQ(o.status, 1) << o.err;
    return o;
  };
  const Outcome unreadable = run({"--initial_rpcinjectz2_rulefile_path=/nonexistent"});
  EXPECT_NE(unreadable.err.find("Failed to read the path : /nonexistent , error : "), std::string::npos)
      << unreadable.err;
  const Outcome bogus = run({"--initial_rpcinjectz2_rules=bogus: 1"});
  EXPECT_NE(bogus.err.find("Failed to parse the rule : bogus: 1 , error : Invalid proto: "), std::string::npos)
      << bogus.err;
  // The stream is a temporary that is closed at the end of this statement, so the rule is on disk
  // before the program starts. The same file serves both flags, which leaves their being set
  // together as the one thing to report.
  std::ofstream(dir_ / "rule") << "type: SERVER_SIDE";
  // The outcome is not needed beyond the status that run has already checked; the warning is
  // looked for in the log file, not on standard error.
  run({"--initial_rpcinjectz2_rules_path=" + (dir_ / "rule").string(),
       "--initial_rpcinjectz2_rulefile_path=" + (dir_ / "rule").string()});
  EXPECT_NE(ReadFile(dir_ / "logs" / (fs::path(machine_program_).filename().string() + ".INFO"))
                .find("] both --initial_rpcinjectz2_rules_path and --initial_rpcinjectz2_rulefile_path are set, "
                      "ignoring deprecated flag (--initial_rpcinjectz2_rules_path)\n"),
            std::string::npos);
}

// Inside a cluster task the host-name usage reporter is set up at start-up; on
// a machine without the node agent its limit file is missing, which is written
// to standard error, and the run ends as it does outside a task.
TEST_F(EntryTest, UsageReporterSetUpInsideAClusterTask) {
  const std::vector<std::string> args = {"--interactive_mode=false", "--env=Prod"};
  const Outcome outside = RunOnTestMachine(args, {"HOME=" + dir_.string()});
  // The task handle is the single difference between the two runs, so whatever differs in their
  // output is due to it.
  const Outcome inside = RunOnTestMachine(args, {"HOME=" + dir_.string(), "PELLAR_TASK_HANDLE=3.myjob.alice.12345"});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(inside.status, 1);
  EXPECT_NE(outside.out.find("invalid --env"), std::string::npos) << outside.out;
  EXPECT_EQ(inside.out, outside.out);
  const std::string limit = machine_ + "/var/velmor/session/pellarlet/userspace_monitoring/prod_hostname_info";
  // An exact comparison: the one added line, then precisely what the run outside a task wrote. Any
  // further message that appears only inside a task would make this fail.
  EXPECT_EQ(inside.err, "userspacemonitor.CreateLimit(\"" + limit + "\"): open " + limit +
                            ": no such file or directory\n" + outside.err);
}

// One --helpfull run lists every flag line of the table; retired flags are
// not listed.
TEST_F(EntryTest, HelpfullListsTheFlags) {
  const Outcome help = Run({"--helpfull"});
  EXPECT_EQ(help.status, 2);
  // Each entry starts with a line break and two blanks, which ties it to the beginning of a flag's
  // line; a flag that is merely mentioned in another one's description does not match. Entries
  // that end in a line break also fix the end of the description, the others just its beginning.
  // Defaults are compared as printed, so "=:" and "=\"\":" are not interchangeable.
  const char* lines[] = {
      // The production dependency layer.
      "\n  -production_dependency_layer_override=UNKNOWN_LAYER: Override where this job sits in the production "
      "dependency stack.",
      // Stats tags.
      "\n  -numora_layer_local_tags=: List of tag keys to propagate in this binary besides global propagation tags. "
      "Tags which appear in this list are accepted by this binary from incoming RPC and propagate downsteam, but "
      "only if they also have is_local_layer metadata set. See "
      "https://prendix.example/docs/stats/propagation-layers for the design of propagation layers. This flag only "
      "takes effect at initialization.\n",
      "\n  -numora_default_tags=: A set of tags added to all numora.Handles.  Has the form K1:V1|K2:V2|..., where Ki "
      "is a tag key and Vi is its value.\n",
      "\n  -numora_default_tags_replace=true: If true, default tags replace incoming tags with matching tag key "
      "rather than appending values.\n\t\t Note: setting this to true overrides "
      "numora_default_tags_insert_if_not_present.\n",
      "\n  -numora_default_tags_insert_if_not_present=false: If true, each default tag is only inserted if there is "
      "no matching tag key in the incoming tags.\n",
      "\n  -numora_add_annotations_to_dravel=true: If true, Numora resource usage and tag updates will be written as "
      "Dravel annotations.\n",
      "\n  -numora_dravel_proto_inverse_probability=5: The frequency of logging Numora operations to Dravel is "
      "reduced by this factor. Please do not change this value without first consulting the owners of both "
      "Numora and Dravel.\n",
      // The privacy context.
      "\n  -ddt_set_product_id_setter_hash=true: If true, a hash of the job that set Product ID will be set into the "
      "PrivacyContext.\n",
      "\n  -ddt_set_semantic_purpose_setter_hash=true: If true, a hash of the job that set SemanticPurpose will be "
      "set into the PrivacyContext.\n",
      "\n  -ddt_set_posi_setter_hash=true: If true, a hash of the job that set PROVISION_OF_SERVICE_INFRASTRUCTURE "
      "will be set into the PrivacyContext.\n",
      "\n  -disable_hash_v2=false: Override to disable the use of v2 hashing. Emergency flag in case of unexpected "
      "issues with v2 hashing.\n",
      // The privacy defaults, each declared once (a second declaration ends the
      // start-up).
      "\n  -ddt_enable_default_configuration=true: Enable configuration of default PrivacyContext attribute values "
      "when not in incoming RPC context.\n",
      "\n  -ddt_default_configuration=\"\": Configuration protocol buffer value of type "
      "pellar.DataProtectionAttributes providing default PrivacyContext values. See "
      "https://prendix.example/docs/privacy/context-defaults for its forms.\n",
      "\n  -ddt_defaults_die_on_validation_errors=false: When set to true, the process dies on default config "
      "validation errors.\n",
      "\n  -enable_dark_launch_defaults=true: If enabled, then dark launch values configured in the "
      "PrivacyContextDefaultConfig will be applied to outgoing PrivacyContexts.\n",
      // Its propagation.
      "\n  -prequest_enable_darklaunch_evaluation_propagation=true: Enable merging of DarkLaunchEvaluation signals "
      "into the PrivacyContext. Existing DarkLaunchEvaluation signals from upstream will continue to be propagated "
      "even if  this flag is set to false.\n",
      "\n  -ddt_trace=true: If true, PrivacyContext changes will be added to traces (requestz, dravel)\n",
      "\n  -enable_compliance_policy_context_backward_propagation=true: If true, enable CompliancePolicyContext "
      "backward propagation.\n",
      "\n  -ddt_debug_log_missing_product_ids=0: If nonzero, will log incoming and outgoing RPCs with missing (or 0) "
      "product ids along with debugging data. Only the first N RPCs will be logged, for flag value N.\n",
      "\n  -map_processing_purpose_to_semantic_purpose=true: If true, map processing purpose to semantic purpose.\n",
      // Flag changes at run time.
      "\n  -quorz_can_set_cmdline_flags=false: Enable the '/quorz' handler to change flags at runtime.\n",
      "\n  -flagz_can_set_cmdline_flags=false: Enable the '/flagz' handler to change flags at runtime.\n",
      "\n  -serverstatus_setflag_can_set_cmdline_flags=false: Enable the ServerStatus.SetFlag handler to change flags "
      "at runtime.\n",
      "\n  -flagz_enabled_flags=: Comma separated list of command line flags that can be changed through /flagz, "
      "/quorz, or ServerStatus.SetFlag. If this flag is empty, all flags not blocked by --flagz_disabled_flags may be "
      "changed.\n",
      "\n  -flagz_disabled_flags=: Comma separated list of command line flags that may not be changed through /flagz "
      "and /quorz, or ServerStatus.SetFlag. \"all\" means no flags may be changed.\n",
      // Crash reports.
      "\n  -remote_coredump_max_coredump_size=-1: Max number of bytes to send to remote coredump server. If both this  "
      "and --userspace_coredumper_limit_mb are unset, there is no limit.\n",
      "\n  -userspace_coredumper_limit_mb=-1: Deprecated: use --remote_coredump_max_coredump_size instead. Ignored if "
      "--remote_coredump_max_coredump_size is set.\n",
      "\n  -remote_coredump_disable_health_checks=false: Disable pellarlet health checking for the duration of the "
      "remote coredump. NOTE: health checks will be re-enabled after coredump regardless of initial state.\n",
      // Tracing.
      "\n  -dravel_trace_period=131072: inverse probability of an RPC being traced. zero means no tracing\n",
      "\n  -disable_forced_tracing=false: emergency flag to make Span.AlwaysSample() a no-op\n",
      "\n  -dravel_experimental_speculative_tracing_probability=0: probability of an RPC being speculatively "
      "traced.\n",
      "\n  -dravel_enable_bucketed_sampling=false: When set the spans are bucket sampled, in which spans of every "
      "method/family are sampled at either a default rate or custom rate specified via DravelSamplingConfig.\n",
      "\n  -dravel_sampling_config=\"\": The dravel sampling config textproto of type "
      "perftools.tracing.DravelSamplingConfig for specifying custom sampling rates.\n",
      "\n  -dravel_skeletal_trace_period=10000: Inverse probability of a skeletal RPC being traced. This must be "
      "either a multiple of 1000, between 0 and 500000. Zero means no skeletal tracing.\n",
      "\n  -rpc_max_proto_print_length=1024: Only log the RPC arguments if the serialized protobuf is smaller than "
      "this number of bytes.\n",
      // Original-authority forwarding and the RPC security policy.
      "\n  -populate_original_authority_security_context_state=true: Populate SecurityContextState in "
      "OriginalAuthority.\n",
      "\n  -rpc_forward_original_authority_mode=DISABLED: Choose a default OriginalAuthority forward mode. See "
      "docs/ARCHITECTURE.md, \"Original-authority forwarding\". This flag can be set to one of the following "
      "values: DISABLED, DARKLAUNCH, ENABLED_KELDO, ENABLED, ENABLED_V2.\n",
      "\n  -rpc_forward_original_authority_excluded_methods=: A list of RPC methods that are excluded from "
      "OriginalAuthority forwarding. Wildcards are supported, e.g., \"ServiceName.*\", \"*Method\"\n",
      "\n  -rpc_forward_original_authority_keldo_skip_nil_encrypted_ext=true: If true, skip OA forwarding in "
      "ENABLED_KELDO mode when encrypted extensions are nil.",
      "\n  -rpc_security_policy_ignored_services=HealthProbe,ops.health.HealthProbe,ServerStatus,MonitorExport,"
      "StatsExport,ErrorReports,HttpBridge,ByteStreamBridge,FrontendStream,ops.frontend.FrontendStream,WebChannel,"
      "ops.webchannel.WebChannel: Services ignored when applying RpcSecurityPolicy.",
      "\n  -rpc_use_rpc_security_policy=false: Enables Rillet-level RpcSP configuration",
      "\n  -rpc_darklaunch_rpc_security_policy=false: Enables the deprecated legacy Rillet-level RpcSP",
      // Connection limits, proxies and unauthenticated HTTP.
      "\n  -rpc_connection_limit_per_user=: GO AWAY connection limit per user configuration. This should be "
      "formatted as a comma-separated list of colon-separated pairs of username and counts. The user \"-\" matches "
      "anything and applies to all users not otherwise specified. A limit that is less than zero should be "
      "interpreted as no limit. See docs/ARCHITECTURE.md, \"Connection limits per user\".\n",
      "\n  -ombrox_roles=ombrox-frontends-primary,ombrox-frontends-secondary,ombrox-frontends-canary,"
      "ombrox-streaming-frontends: Comma separated list of roles to accept as Ombrox. Disable by setting to an "
      "empty string.\n",
      "\n  -rpc_trampoline_ip_range=192.0.2.0/25,192.0.2.128/25,198.51.100.0/24,203.0.113.0/25,203.0.113.128/25,"
      "2001:db8:1::/48,2001:db8:2::/48,2001:db8:3::/48,2001:db8:4::/48,2001:db8:5::/48,2001:db8:6::/48: "
      "Comma-separated IP ranges trusted to proxy incoming connections. See docs/ARCHITECTURE.md, \"Trusted proxy "
      "ranges\".\n",
      "\n  -unauthenticated_http_allowlist=: Path prefixes to allowlist for unauthenticated HTTP\n",
      "\n  -unauthenticated_http_healthcheck_prefixes=: List of custom http health check request path prefixes "
      "(does not include /healthz)\n",
      "\n  -unauthenticated_http_enforce_allowlist=false: Controls whether unauthenticated_http_allowlist is "
      "enforced [Only works on Pellar]\n",
      "\n  -unauthenticated_http_always_block_local_connections=false: Always blocks local unauthenticated HTTP "
      "connections for testing purposes; otherwise they are normally allowed\n",
      "\n  -unauthenticated_http_always_verify=false: Always enforce the unauthenticated HTTP check; otherwise it "
      "is only active on Pellar\n",
      // Machine identity and sign-on.
      "\n  -live_velmor_machine_identity_dir=\"/etc/velmormachineidentity/live\": Canonical absolute path of "
      "live (see the machine identity guide) files directory. The live directory is where the machine's current "
      "Velmor Machine Identity files are.\n",
      "\n  -staging_velmor_machine_identity_dir=\"/etc/velmormachineidentity/staging\": Canonical absolute path "
      "of staging (see the machine identity guide) files directory. The staging directory is where the machine's "
      "new Velmor Machine Identity files should be written to.\n",
      "\n  -staffgate_partner_domains=false: Enables support for other domains than *.velmor.com.\n",
      // Fault injection.
      "\n  -enable_rpcinjectz2_subsystem=false: Enable the RPCInjectz2 subsystem. See docs/ARCHITECTURE.md, \"Fault "
      "injection\".\n",
      "\n  -enable_rpcinjectz2_fake_responses=false: Enable RPCInjectz2 fake responses\n",
      "\n  -initial_rpcinjectz2_rules=\"\": Enable RPCInjectz2 initialization with injected rule.\n",
      "\n  -initial_rpcinjectz2_rules_path=\"\": DEPRECATED: use --initial_rpcinjectz2_rulefile_path instead. Path "
      "for RPCInjectz2 initialization with injected rule.\n",
      "\n  -initial_rpcinjectz2_rulefile_path=\"\": Path for RPCInjectz2 initialization with injected rule.\n",
      "\n  -enable_rpcinjectz=false: Enable the RPCInjectz2 subsystem and fake responses. It's a shortcut to "
      "--enable_rpcinjectz2_subsystem and --enable_rpcinjectz2_fake_responses.\n",
      "\n  -enable_rpcinjectz2_server_side_injection=true: Enable RPCInjectz2 server-side injection\n",
  };
  // The whole table is checked against one run, and a mismatch does not stop the loop, so a single
  // test run names all the entries that have changed.
  for (const char* line : lines) EXPECT_NE(help.err.find(line), std::string::npos) << line;
  // The bare names are used here, without the leading blanks and dash, so a retired flag may not
  // be mentioned even in the description of another.
  for (const char* retired : {"numora_replace_tag_if_key_present", "numora_add_incoming_method_tag",
                              "ddt_product_id_from_env"}) {
    EXPECT_EQ(help.err.find(retired), std::string::npos) << retired;
  }
}

// Flag values the flags' own checks refuse end the run with status 2 and the
// check's message; the values next to them are accepted.
TEST_F(EntryTest, FlagValuesRefusedAndAccepted) {
  const std::string home = "HOME=" + dir_.string();
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"--numora_default_tags=caller:1"}, "-numora_default_tags: tag caller must not be set"},
      {{"--dravel_skeletal_trace_period=1500"},
       "invalid value \"1500\" for flag -dravel_skeletal_trace_period: period values must be a multiple of 1000"},
      {{"--rpc_forward_original_authority_mode=on"},
       "invalid value \"on\" for flag -rpc_forward_original_authority_mode: invalid forwardingMode value: \"on\""},
      {{"--rpc_connection_limit_per_user=alice:5,alice:6"},
       "invalid value \"alice:5,alice:6\" for flag -rpc_connection_limit_per_user: duplicate user \"alice\""},
      {{"--rpc_connection_limit_per_user=alice:5,"},
       "invalid value \"alice:5,\" for flag -rpc_connection_limit_per_user: invalid format for \"\", expected "
       "\"user:limit\""},
      {{"--rpc_connection_limit_per_user=:5"},
       "invalid value \":5\" for flag -rpc_connection_limit_per_user: empty user for \":5\", expected "
       "\"user:limit\""},
      {{"--rpc_trampoline_ip_range=10.0.0.0/8,bogus"},
       "invalid value \"10.0.0.0/8,bogus\" for flag -rpc_trampoline_ip_range: invalid CIDR address: bogus"},
      {{"--rpc_trampoline_ip_range="},
       "invalid value \"\" for flag -rpc_trampoline_ip_range: invalid CIDR address: "},
      {{"--rpc_proxy_allowlist=a:x:y"}, "invalid value \"a:x:y\" for flag -rpc_proxy_allowlist: bad mapping a:x:y"},
      {{"--tandrel_targets=other:a"},
       "invalid value \"other:a\" for flag -tandrel_targets: invalid target \"other:a\": must be 'blade:service', "
       "optionally prefixed with '!', or a special token (*, !*, NON_PROD_ZARVIK_ZUZ_PILOT); wildcards are only "
       "allowed at the end of the service name"},
  };
  // These runs carry no switch to end them early. The refusal during parsing ends them, which the
  // status of 2 confirms.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.args[0]);
    const Outcome o = Run(c.args, {home});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // Each row includes --only_check_args or --version, since those are what let an accepted command
  // line end with 0. The rows cover values close to refused ones: a mode name in lower case, an
  // empty method list, a limit below zero, and "-" in place of a user name.
  const std::vector<std::string> accepted[] = {
      {"--only_check_args", "--rpc_forward_original_authority_mode=enabled_v2"},
      {"--only_check_args", "--rpc_security_policy_ignored_services=A,B", "--rpc_use_rpc_security_policy",
       "--rpc_forward_original_authority_excluded_methods="},
      {"--rpc_connection_limit_per_user=alice:-1", "--version"},
      {"--rpc_connection_limit_per_user=-:10", "--version"},
  };
  for (const auto& args : accepted) {
    const Outcome o = Run(args, {home});
    // The last argument is printed to identify the row, as there is no trace for this loop; for
    // the rows that end in --version the error text has to tell them apart.
    EXPECT_EQ(o.status, 0) << args.back() << "\n" << o.err;
  }
}

namespace machine_owner {

// Begins each form of the record, whatever went wrong, and so serves to find its line. The longer
// text below continues it for the case where the identity file could not be read.
constexpr char kRecord[] = "Got error when getting machine owner: ";
constexpr char kPrefix[] = "Got error when getting machine owner: failed to get proto for DRELK path: ";

// The lines of `text` that hold the machine owner's record.
std::vector<std::string> OwnerLines(const std::string& text) {
  // Gathers whole lines, prefix included, so that callers can check the severity letter as well as
  // the message. An empty result means the record is absent, which several tests expect.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(kRecord) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// The message of a process-log line: the text after "] ".
std::string Message(const std::string& line) { return line.substr(line.find("] ") + 2); }

TEST_F(EntryTest, MachineOwnerLookupAtStartUp) {
  const std::string ids = (dir_ / "ids").string();
  fs::create_directories(ids);
  // The directory exists but the file does not until the loop below writes it, so the first run
  // that points here reports a missing file and not a missing directory.
  const std::string file = ids + "/machine_identity.pb";
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"--logtostderr", "--interactive_mode=false", "--env=Prod"};
    args.insert(args.end(), extra.begin(), extra.end());
    const Outcome o = RunOnTestMachine(args, {"HOME=" + dir_.string()});
    EXPECT_EQ(o.status, 1) << o.err;
    return o;
  };
  // No directory is given, so the default is used, placed under the test machine's root. The
  // expected path is therefore machine_ followed by the flag's default value.
  Outcome o = run({});
  std::vector<std::string> lines = OwnerLines(o.err);
  ASSERT_EQ(lines.size(), 1u) << o.err;
  EXPECT_TRUE(lines[0].starts_with("I")) << lines[0];
  EXPECT_EQ(Message(lines[0]),
            std::string(kPrefix) + "open " + machine_ +
                "/etc/velmormachineidentity/live/machine_identity.pb: no such file or directory");

  // The directory is passed with a trailing slash, yet the message must show the path with a
  // single one: the program joins the parts cleanly, and the result equals file, which was built
  // without it.
  lines = OwnerLines(run({"--live_velmor_machine_identity_dir=" + ids + "/"}).err);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Message(lines[0]), std::string(kPrefix) + "open " + file + ": no such file or directory");

  // Contents for the identity file, and the record each must lead to. An empty record means that
  // an owner was found and nothing is logged. The empty file belongs to the failures: it can be
  // read, but has no owner in it.
  const struct {
    std::string bytes;
    std::string record;  // the start of the record's message; empty: no record
  } files[] = {
      {"", "Got error when getting machine owner: missing owner in machine identity proto"},
      {"\x12\x02\x08\x03", "Got error when getting machine owner: invalid DRELK owner: "},
      {"\x0a\x01h\x12\x07\x08\x05\x32\x03\x0a\x01u", ""},
      {"\x0a\x02\xff\xfe\x12\x07\x08\x05\x32\x03\x0a\x01u", ""},
  };
  for (const auto& f : files) {
    // Truncation keeps bytes of the previous row from remaining behind a shorter one, and binary
    // mode keeps them unchanged. The temporary stream is closed at the end of the statement,
    // before the program reads the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << f.bytes;
    o = run({"--live_velmor_machine_identity_dir=" + ids});
    lines = OwnerLines(o.err);
    if (f.record.empty()) {
      EXPECT_TRUE(lines.empty()) << o.err;
    } else {
      ASSERT_EQ(lines.size(), 1u) << o.err;
      EXPECT_TRUE(Message(lines[0]).starts_with(f.record)) << lines[0];
    }
    // Checked for each row, including those whose contents are refused: the tool's own record is
    // the only report wanted, with no output from the protobuf library beside it.
    EXPECT_EQ(o.err.find("[libprotobuf"), std::string::npos) << o.err;
  }
}

TEST_F(EntryTest, MachineOwnerRecordGoesToTheInfoLogAndComesBeforeTheRegistrations) {
  const std::string logs = (dir_ / "logs").string();
  fs::create_directories(logs);
  // Without --logtostderr the record belongs in the log file, so the checks below expect none on
  // standard error and exactly one in the file.
  Outcome o = RunOnTestMachine({"--log_dir=" + logs, "--interactive_mode=false", "--env=Prod"},
                               {"HOME=" + dir_.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(OwnerLines(o.err).empty()) << o.err;
  std::string info;
  for (const auto& entry : fs::directory_iterator(logs)) {
    // The dot after INFO picks the log files with a longer name and passes over the plain name
    // ending in ".INFO" that other tests read. Reading both could bring in the same record twice
    // and upset the count.
    if (entry.is_regular_file() && entry.path().filename().string().find(".INFO.") != std::string::npos) {
      info += ReadFile(entry.path());
    }
  }
  EXPECT_EQ(OwnerLines(info).size(), 1u) << info;

  // The hook runs after flag parsing, before the registrations' logging hooks.
  o = RunOnTestMachine({"--logtostderr", "-v=3", "--interactive_mode=false", "--env=Prod"},
                       {"HOME=" + dir_.string()});
  const size_t owner = o.err.find(kRecord);
  const size_t registration = o.err.find("RegisterServiceDesc(\"");
  // Both positions must be real before they are compared. A registration that was not found would
  // be the largest size_t, and the comparison below would then hold for any position of the
  // owner's record.
  ASSERT_NE(owner, std::string::npos) << o.err;
  ASSERT_NE(registration, std::string::npos) << o.err;
  EXPECT_LT(owner, registration);

  // The version switch ends the run before the hook.
  o = RunOnTestMachine({"--logtostderr", "--version"}, {"HOME=" + dir_.string()});
  // Both streams are searched, since the version text and the log records need not go to the same
  // one.
  EXPECT_TRUE(OwnerLines(o.err + o.out).empty()) << o.err;
}

}  // namespace machine_owner
// The RPC core's flags on the command line, the environment defaults of its
// proxy settings, and the subsetting algorithm checked right after parsing.
TEST_F(EntryTest, RpcCoreFlagsAndDefaultSubsetter) {
  const Outcome help = Run({"--helpfull"});
  EXPECT_EQ(help.status, 2);
  const char* lines[] = {
      "\n  -rpc_compress_only_when_congested=true: Enable congestion aware compression. If this flag is enabled, "
      "compression will be used only if the network is considered congested.\n",
      "\n  -rpc_subsetting_algorithm=\"quietmark\": Subsetting algorithm for selecting RPC backends. Valid options: "
      "'quietmark', 'deterministic'.\n",
      "\n  -rpc_proxy_dest_override=: If set (not the empty string), overrides the proxy destination",
      "\n  -rpc_proxy_header_as_request_extension=false: If true, the proxy header information",
      // Declared before its default is stored: the help shows it empty.
      "\n  -http_over_rpc_proxy_allowlist=: HTTP-over-RPC proxy. Allowlist indicating",
  };
  for (const char* line : lines) EXPECT_NE(help.err.find(line), std::string::npos) << line;

  // Environment settings and the defaults that the help must then show. For the boolean, "yes" is
  // not recognised and leaves the default at false, whereas "true" changes it; neither stops the
  // program.
  const struct {
    std::vector<std::string> env;
    std::vector<const char*> want;
  } kEnvironments[] = {
      {{"RPC_PROXY_DEST_OVERRIDE=10.1.1.1:99", "RPC_PROXY_HEADER_AS_EXTENSION=yes"},
       {"\n  -rpc_proxy_dest_override=10.1.1.1:99: If set", "\n  -rpc_proxy_header_as_request_extension=false: "}},
      {{"RPC_PROXY_HEADER_AS_EXTENSION=true"}, {"\n  -rpc_proxy_header_as_request_extension=true: "}},
  };
  for (const auto& e : kEnvironments) {
    const Outcome o = Run({"--helpfull"}, e.env);
    for (const char* line : e.want) EXPECT_NE(o.err.find(line), std::string::npos) << line;
  }

  // Non-interactive runs that end at the environment check, before any request.
  const std::vector<std::string> run = {"--interactive_mode=false", "--env=Prod"};
  const std::string home = "HOME=" + dir_.string();
  // Ending with status 1 shows that these runs passed the algorithm check and reached the
  // environment check behind it. The second name is also the default.
  for (const char* known : {"deterministic", "quietmark"}) {
    std::vector<std::string> args = run;
    args.push_back(std::string("--rpc_subsetting_algorithm=") + known);
    const Outcome o = Run(args, {home});
    EXPECT_EQ(o.status, 1) << known << ": " << o.err;
    EXPECT_EQ(o.err.find("Unknown --rpc_subsetting_algorithm"), std::string::npos) << o.err;
  }
  std::vector<std::string> args = run;
  args.push_back("--rpc_subsetting_algorithm=nope");
  // An unknown algorithm is accepted by the parser and rejected by the check that follows, so the
  // process is aborted by a signal instead of ending with status 2 and a usage text.
  const Outcome unknown = Run(args, {home});
  EXPECT_EQ(unknown.signal, SIGABRT);
  EXPECT_NE(unknown.err.find("Unknown --rpc_subsetting_algorithm \"nope\""), std::string::npos) << unknown.err;
}

// The binary RPC log's environment defaults are read at static
// initialisation: a malformed one ends even --version; its full-message flag
// refuses an unknown kind like any malformed flag.
TEST_F(EntryTest, BinaryRpcLogEnvironmentAndFlags) {
  const struct {
    const char* env;
    const char* message;
  } kMalformed[] = {
      {"DEFAULT_BINARYINFO_GENERATION=maybe",
       "error parsing env variable \"DEFAULT_BINARYINFO_GENERATION\"=\"maybe\" as bool: strconv.ParseBool: parsing "
       "\"maybe\": invalid syntax"},
      {"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE=12x",
       "error parsing env variable \"DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE\"=\"12x\" as integer: strconv.Atoi: "
       "parsing \"12x\": invalid syntax"},
  };
  // The version switch is used because it would otherwise print and succeed. Empty standard output
  // shows that the process was aborted before it got as far as the version.
  for (const auto& c : kMalformed) {
    const Outcome o = Run({"--version"}, {c.env});
    EXPECT_EQ(o.signal, SIGABRT) << c.env;
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "") << c.env;
  }
  // The trailing comma leaves an empty second element, and that element is the one the message
  // quotes, not "client".
  const Outcome refused = Run({"--rpc_log_full_messages=client,"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("invalid value \"client,\" for flag -rpc_log_full_messages: unknown "
                             "rpc_log_full_messages value: \"\""),
            std::string::npos)
      << refused.err;

  // Defaults as the help shows them for a given environment. The first row sets nothing and fixes
  // the built-in values; the last shows that an empty variable counts as unset and is not a
  // malformed boolean.
  const struct {
    std::vector<std::string> env;
    std::vector<const char*> want;
  } kDefaults[] = {
      {{}, {"\n  -rpc_binarylog=true: ", "\n  -rpc_client_logging_size=256: ", "\n  -rpc_server_logging_size=256: "}},
      {{"DEFAULT_BINARYINFO_GENERATION=false", "DEFAULT_BINARYINFO_RPC_CLIENT_LOGGING_SIZE=1024"},
       {"\n  -rpc_binarylog=false: ", "\n  -rpc_client_logging_size=1024: "}},
      {{"DEFAULT_BINARYINFO_GENERATION="}, {"\n  -rpc_binarylog=true: "}},
  };
  for (const auto& d : kDefaults) {
    const Outcome help = Run({"--helpfull"}, d.env);
    EXPECT_EQ(help.status, 2);
    for (const char* line : d.want) EXPECT_NE(help.err.find(line), std::string::npos) << line;
  }
}

// The privacy defaults are built by a start-up hook of every run: from the
// flag and the environment when given, and checked; on this host, which is
// not a corporate workstation, nothing given means no product identifier.
TEST_F(EntryTest, PrivacyDefaultsAtStartUp) {
  constexpr char kValidation[] = "] PrivacyContext default attribute configuration validation failed: ";
  // One configuration and its traces in two places, standard error and the INFO log. Validation is
  // tracked separately from info because several cases must show that the record is absent, which
  // a text to search for cannot express.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;  // -1: ended by SIGABRT
    std::vector<std::string> err;            // texts standard error holds
    std::string info;                        // a text the INFO log holds ("" for none)
    bool validated;                          // whether the INFO log holds the validation record
  };
  // Two things are varied: where the configuration comes from, and how far it gets. A flag that
  // does not parse is reported without the validation record, while role attributes that do not
  // parse still lead to validation, which then finds no identifier. As for the range, 67108864 is
  // accepted and twice that, 134217728, is refused; that refusal is only logged unless the flag
  // for dying on errors is set.
  const Case cases[] = {
      {"nothing given", {}, {}, 1, {}, std::string(kValidation) + "PrivacyContextDefaultConfig has no origin_product_id.",
       true},
      {"a flag that does not parse", {"--ddt_default_configuration=garbage"}, {}, 1,
       {"Could not initialize PrivacyContext defaults: ",
        "Invalid value from flag: garbage Error: failed to parse DataProtectionAttributes"},
       "", false},
      {"a valid product identifier", {"--ddt_default_configuration=default_product_id: 67108864"}, {}, 1, {}, "",
       false},
      {"a product identifier out of range", {"--ddt_default_configuration=default_product_id: 134217728"}, {}, 1, {},
       std::string(kValidation) + "PrivacyContextDefaultConfig has invalid origin_product_id: 134217728", true},
      {"out of range, and dying on validation errors",
       {"--ddt_default_configuration=default_product_id: 134217728", "--ddt_defaults_die_on_validation_errors"}, {},
       -1, {"PrivacyContextDefaultConfig has invalid origin_product_id: 134217728"}, "", false},
      {"role attributes that do not parse", {}, {"DATA_PROTECTION_ATTRIBUTES=@@@"}, 1,
       {"Invalid value from environment variable: DATA_PROTECTION_ATTRIBUTES. Value: @@@, Error: failed to parse "
        "DataProtectionAttributes"},
       std::string(kValidation) + "PrivacyContextDefaultConfig has no origin_product_id.", true},
      {"a portability record that does not decode", {}, {"PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS=!!!"}, -1,
       {"Can not decode environment variable: PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS. Value: !!!. Error: ",
        "Invalid value from environment variable: PRIVACY_CONTEXT_PORTABILITY_FOR_PC_DEFAULTS. Value: !!!. Error: "},
       "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "logs");
    fs::create_directories(dir_ / "logs");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--interactive_mode=false", "--env=nope", "--log_dir=" + (dir_ / "logs").string()});
    std::vector<std::string> env = c.env;
    env.push_back("HOME=" + dir_.string());
    const Outcome o = Run(args, env);
    // The signal is compared here rather than the status, because a status of -1 would also result
    // if the program had not been started at all.
    if (c.status == -1) {
      EXPECT_EQ(o.signal, SIGABRT) << o.err;
    } else {
      EXPECT_EQ(o.status, c.status) << o.err;
    }
    for (const std::string& text : c.err) EXPECT_NE(o.err.find(text), std::string::npos) << text << "\n" << o.err;
    // The name is written out because these runs use the ordinary binary. If a run leaves no log,
    // the text is empty, which satisfies a case that expects no validation record.
    const std::string info = ReadFile(dir_ / "logs" / "prendix.INFO");
    if (!c.info.empty()) {
      EXPECT_NE(info.find(c.info), std::string::npos) << info;
    }
    // Compares in both directions: the record must be there when the case says so, and must be
    // missing when it does not.
    EXPECT_EQ(info.find(kValidation) != std::string::npos, c.validated) << info;
  }
}

// No call is logged in a run: the exit flush finds nothing queued, names no
// record file and makes none. With the environment's switch off it does not
// run at all.
TEST_F(EntryTest, BinaryRpcLogFlushedAtExit) {
  const std::vector<std::string> args = {"--logtostderr", "--v=1", "--interactive_mode=false", "--env=Prod"};
  const std::string home = "HOME=" + dir_.string();
  // The quotes are empty because the message names the file that was written, and with no calls
  // queued there is none.
  const std::string flushed = "] rpc: flushed binary log to \"\"\n";
  const Outcome on = Run(args, {home});
  EXPECT_EQ(on.status, 1) << on.err;
  EXPECT_NE(on.err.find(flushed), std::string::npos) << on.err;
  // The search covers the whole test directory, which is both HOME and TMPDIR for the run, so a
  // record file made in either place would be found.
  for (const auto& entry : fs::recursive_directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename().string().find("BINARY_INFO"), std::string::npos) << entry.path();
  }
  // The run is otherwise the same and ends with the same status; the missing message is the only
  // sign that the flush was left out.
  const Outcome off = Run(args, {home, "DEFAULT_BINARYINFO_GENERATION=false"});
  EXPECT_EQ(off.status, 1) << off.err;
  EXPECT_EQ(off.err.find("rpc: flushed binary log"), std::string::npos) << off.err;
}

}  // namespace
