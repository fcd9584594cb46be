// End-to-end runs that end before any setup step: the environment check, the
// command line, the default project from velctl and the settings checks.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "offline/customer_onboard/prendix/e2e/run_fixture.h"
#include "offline/customer_onboard/prendix/setup/refusal_cases.h"

namespace e2e {
namespace {

constexpr char kEnvError[] = "invalid --env. Possible values: dev, staging or prod";
constexpr char kNoProject[] =
    "default project is not set, use command 'velctl config set project [PROJECT_ID]' on cloud shell to set the "
    "project ID before re-running this program";
// Well formed, but the seed state holds no such key. A run that names it gets past the checks of
// form and has to ask the cloud.
constexpr char kStartVersion[] = "projects/cust-proj/locations/global/keyRings/r/cryptoKeys/k/cryptoKeyVersions/1";

constexpr char kVelctlFailed[] = "reading velctl's default project: velctl config list: ";

// Tests compare the whole of standard output with this, so anything printed before or after the
// error fails them.
std::string ErrorOut(const std::string& message) { return "\nError: " + message + "\n"; }

using StartTest = RunTest;

TEST_F(StartTest, WrongEnvironmentEndsBeforeAnyRequestAndKeepsTheOldLog) {
  {
    // The enclosing block closes the stream, so the old line is on disk before the run starts.
    std::ofstream old(home_ + "/prendix.log");
    old << "earlier run\n";
  }
  // A mode other than the expected 0644, so the check at the end shows that the run sets the mode
  // of a log that already exists, not just of one it creates.
  chmod((home_ + "/prendix.log").c_str(), 0600);
  // The capital letter is the error: environment names are matched with their case.
  const RunResult r = Run({"--env=Prod"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, ErrorOut(kEnvError));
  EXPECT_TRUE(world().Requests(/*with_tokens=*/true).empty());
  const std::vector<std::string> lines = LogLines();
  // One old line and one new: the run appends, and it logs nothing but its error, not even the
  // usual closing line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier run");
  EXPECT_EQ(LineText(lines[1]), std::string("ERROR Operation could not be completed ### error=") + kEnvError);
  struct stat st {};
  ASSERT_EQ(stat((home_ + "/prendix.log").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-ID and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(StartTest, UnknownFlagEndsWithStatusTwoAndNoLogFile) {
  const RunResult r = Run({"--no_such_flag"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // Flags are parsed before the log is opened, so a mistyped command line leaves no trace in HOME.
  EXPECT_FALSE(HomeFileExists("prendix.log"));
}

TEST_F(StartTest, LeftoverArgumentIsRefusedAsAMalformedCommandLine) {
  // The word after the switch is not taken as its value and remains as a stray argument. Refusing
  // it keeps a caller from believing that interactive mode was turned off.
  const RunResult r = Run({"--interactive_mode", "false", "--session_id=S1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unexpected argument \"false\""), std::string::npos) << r.err;
  EXPECT_FALSE(HomeFileExists("prendix.log"));
}

TEST_F(StartTest, LogFileThatCannotBeOpenedLeavesTheLogOnStandardOutput) {
  // A directory in the log's place cannot be opened for writing even by root, whom permission bits
  // would not stop.
  std::filesystem::create_directory(home_ + "/prendix.log");
  // A valid environment, so the failure reported is the log's.
  const RunResult r = Run({"--env=prod"});
  EXPECT_EQ(r.status, 1);
  const std::string head = "\nUnable to initialize log file.\nError: failed opening logger sink-file: ";
  EXPECT_TRUE(r.out.starts_with(head)) << r.out;
  // The error line itself follows on standard output, as the log never moved.
  const size_t line = r.out.find("\n[", head.size());
  // Log lines begin with "[", so a line feed followed by "[" marks the start of one. The search
  // begins after the head, and line + 1 below steps over the line feed.
  ASSERT_NE(line, std::string::npos) << r.out;
  EXPECT_TRUE(LineText(r.out.substr(line + 1)).starts_with(
      "ERROR Operation could not be completed ### error=failed opening logger sink-file: "))
      << r.out;
  EXPECT_TRUE(world().Requests(/*with_tokens=*/true).empty());
}

TEST_F(StartTest, EmptyHomeIsNoHome) {
  // "HOME=" sets the variable to an empty value, whereas "HOME" alone would remove it. Taken
  // literally, an empty HOME would put the log at /prendix.log.
  const RunResult r = Run({"--env=prod"}, {"HOME="});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.starts_with("\nError: home directory: ")) << r.out;
}

TEST_F(StartTest, DefaultProjectFromVelctl) {
  const std::string plain_velctl_dir = scratch_ + "/plain";
  std::filesystem::create_directory(plain_velctl_dir);
  // The stream creates the file without execute permission, so this velctl is found on PATH but
  // cannot be started.
  std::ofstream(plain_velctl_dir + "/velctl") << "#!/bin/sh\necho never\n";
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string out;
    std::string last_log;  // the log line before the final error line; "" for none
  };
  // An entry without "=" removes the variable, so the first case has no project to print. The log
  // shows velctl's raw output as decimal bytes: [] for nothing, [10 10] for two line feeds. The
  // case of the missing velctl relies on /usr/bin and /bin having none.
  const Case cases[] = {
      {"prints nothing", {"VELCTL_PROJECT"}, ErrorOut(kNoProject), "ERROR default project is not set ### out=[]"},
      {"prints two line feeds", {"VELCTL_CONFIG_OUTPUT=\\n\\n"}, ErrorOut(kNoProject),
       "ERROR default project is not set ### out=[10 10]"},
      // The step and the command, then what the child said, without the
      // line feed that closed it.
      {"fails with a message", {"VELCTL_CONFIG_OUTPUT=boom\\n", "VELCTL_CONFIG_STATUS=3"},
       ErrorOut(std::string(kVelctlFailed) + "exit status 3: boom"), ""},
      // Its control characters but line feeds and tabs stay escaped.
      {"fails with control characters", {"VELCTL_CONFIG_OUTPUT=a\\tb\\r\\n\\033[2J\\n", "VELCTL_CONFIG_STATUS=3"},
       ErrorOut(std::string(kVelctlFailed) + "exit status 3: a\tb\\r\n\\x1b[2J"), ""},
      // A velctl that never ran is named, with why.
      {"is missing", {std::string("PATH=/usr/bin:/bin")},
       ErrorOut(std::string(kVelctlFailed) + "exec: \"velctl\": executable file not found in $PATH"), ""},
      {"is not executable", {"PATH=" + plain_velctl_dir + ":/usr/bin:/bin"},
       ErrorOut(std::string(kVelctlFailed) + "fork/exec velctl: permission denied"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a log, so the lines checked below can only be its own. Removing a
    // file that is not there is no error.
    std::filesystem::remove(home_ + "/prendix.log");
    const RunResult r = RunFlags({"--session_id=S1"}, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
    const std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty());
    if (!c.last_log.empty()) {
      ASSERT_GE(lines.size(), 2u);
      // The last line is the final error, so the extra record, where a case expects one, is the
      // last but one.
      EXPECT_EQ(LineText(lines[lines.size() - 2]), c.last_log);
    }
    const std::string failed = "ERROR Operation could not be completed ### error=";
    EXPECT_TRUE(LineText(lines.back()).starts_with(failed));
    // The prefix alone would pass the check above; a longer line shows that some error text
    // follows it.
    EXPECT_GT(LineText(lines.back()).size(), failed.size()) << "the log names the error";
  }
  // Every run asked velctl the same question, argument by argument.
  for (const std::string& run : VelctlRuns()) {
    // The raw string needs its x delimiter because the text itself contains a closing parenthesis
    // followed by a quote, which would end a plain one.
    EXPECT_EQ(run, R"x(["config","list","--format","value(core.project)"])x");
  }
  // Six cases less the two that could not start velctl. The count also keeps the loop above from
  // passing on an empty list.
  EXPECT_EQ(VelctlRuns().size(), 4u);  // the runs where velctl never ran left no trace
}

TEST_F(StartTest, SettingsErrorsFromFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases;
  // The refusals come from the table in setup/refusal_cases.h, so a case added there is run here
  // against the real binary as well.
  for (const prendix::SettingsRefusal& r : prendix::SettingsRefusals()) cases.push_back({r.args, r.message});
  // The session ID begins the summary's file name, as in OUT9-output.txt, so "a/b" would point
  // into a directory "a". The key path of the second case stops at the key ring and names neither
  // key nor version.
  const Case more[] = {
      {{"--session_id=a/b", "--use_vmek", "--existing_bucket_name=b1"},
       "invalid session ID \"a/b\": it names the summary file and cannot contain \"/\" or a NUL byte"},
      {{"--session_id=S1", "--existing_key_path=projects/cust-proj/locations/global/keyRings/r",
        "--existing_bucket_name=b1"},
       "invalid existing key path \"projects/cust-proj/locations/global/keyRings/r\": it must name a key version "
       "(projects/*/locations/*/keyRings/*/cryptoKeys/*/cryptoKeyVersions/*)"},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const RunResult r = RunFlags(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ErrorOut(c.message));
    // Token exchanges are left out of Requests(), so this shows that no service was asked for
    // anything else.
    EXPECT_TRUE(world().Requests().empty());
  }
  // A key version of the right form passes the checks of form and is read.
  const RunResult r = RunFlags({"--session_id=SESS1", "--appliance_type=offline", "--existing_key_path=" + std::string(kStartVersion),
                                "--existing_bucket_name=no-such-bucket", std::string("--tenant_rvxp_p4sa=") + kTenantAgent});
  EXPECT_EQ(r.status, 1);
  // The loop found no requests after each refusal, so those seen here belong to this last run. Its
  // status is 1 like the others', which makes the requests the sign that it got further.
  EXPECT_FALSE(world().Requests().empty());
}

TEST_F(StartTest, MissingOrderIsReadOnceAndReported) {
  const std::string name = "projects/cust-proj/locations/us-central1/appliances/nothing";
  const RunResult r = RunFlags({"--appliance_name=" + name});
  EXPECT_EQ(r.status, 1);
  // The whole output is compared, so the failed step, the service's own message and its reason
  // must all come through.
  EXPECT_EQ(r.out, ErrorOut("initialising flags from appliance resource error in fetching appliance resource: "
                            "velmorapi: Error 404: Resource '" +
                            name + "' was not found, notFound"));
  // Comparing the full list shows that a 404 is not retried and that nothing else is asked after
  // it.
  EXPECT_EQ(world().RequestLines(), std::vector<std::string>{"appliance GET /v1alpha1/" + name});
}

// Every value that becomes an IAM member is one service-account address, or
// the run ends naming where it came from before any cloud request that writes.
TEST_F(StartTest, MemberAddressesAreCheckedBeforeAnyWrite) {
  const std::string order = "projects/cust-proj/locations/us-central1/appliances/sts";
  // The common tail of the expected messages, which spells out what counts as one address.
  const std::string rule =
      " (exactly one \"@\" with text on both sides, no white space, no control character, no invisible character, "
      "no non-character)";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    // Each case seeds the order, but only a run given --appliance_name reads it, so the other
    // cases leave this empty.
    std::string sts_account;  // the order's, when the run reads one
    std::string error;
    bool export_order = false;  // the account is the export feature's
  };
  // A valid address, given where another value is under test so that the tenant is not what gets
  // refused.
  const std::string tenant = std::string("--tenant_rvxp_p4sa=") + kTenantAgent;
  // Leaves the tenant out, so that the tenant cases can pass a bad one and the rest add the good
  // one themselves.
  auto offline = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--session_id=S1", "--appliance_type=offline", "--use_vmek",
                                     std::string("--existing_bucket_name=") + kExistingBucket};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Brings the good tenant along, as the value under test here is the customer's account.
  auto online = [&](std::vector<std::string> more) {
    std::vector<std::string> args = {"--session_id=S1", "--appliance_type=online", "--use_vmek", tenant,
                                     std::string("--existing_bucket_name=") + kExistingBucket};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Starts with the quote that closes the refused value, so an expected message is the flag, an
  // opening quote, the value as printed, and this.
  const std::string not_one = "\": it is not one service-account address" + rule;
  // Refused values are printed with control characters, the no-break space and non-characters
  // escaped, hence the doubled backslashes in the expected text. The fillers and the joiner
  // (U+3164, U+FFA0, U+034F) are refused too but printed as they are. For the project and the
  // domain it is the address built from them that is judged: "a@b" has a single at sign, but the
  // address adds its own and ends up with two.
  const Case cases[] = {
      {"tenant with a line feed", offline({"--tenant_rvxp_p4sa=a\nb@x.example"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"a\\nb@x.example" + not_one},
      {"tenant with a carriage return", offline({"--tenant_rvxp_p4sa=a\rb@x.example"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"a\\rb@x.example" + not_one},
      {"tenant with an escape", offline({"--tenant_rvxp_p4sa=a\x1b[2J@x.example"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"a\\x1b[2J@x.example" + not_one},
      {"tenant with a blank", offline({"--tenant_rvxp_p4sa=a b@x.example"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"a b@x.example" + not_one},
      {"tenant with a no-break space", offline({"--tenant_rvxp_p4sa=a\u00a0b@x.example"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"a\\u00a0b@x.example" + not_one},
      {"tenant with a non-character", offline({"--tenant_rvxp_p4sa=a\ufdd0b@x.example"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"a\\ufdd0b@x.example" + not_one},
      {"tenant with a filler", offline({"--tenant_rvxp_p4sa=a\u3164b@x.example"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"a\u3164b@x.example" + not_one},
      {"tenant without an at sign", offline({"--tenant_rvxp_p4sa=agent"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"agent" + not_one},
      {"tenant with two at signs", offline({"--tenant_rvxp_p4sa=a@b@x.example"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"a@b@x.example" + not_one},
      {"tenant with nothing after the at sign", offline({"--tenant_rvxp_p4sa=agent@"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"agent@" + not_one},
      {"tenant with nothing before the at sign", offline({"--tenant_rvxp_p4sa=@x.example"}), {}, "",
       "invalid --tenant_rvxp_p4sa \"@x.example" + not_one},
      {"existing customer account", online({"--existing_customer_sa=c\nd@x.example"}), {}, "",
       "invalid --existing_customer_sa \"c\\nd@x.example" + not_one},
      {"existing customer account with a joiner", online({"--existing_customer_sa=c\u034fd@x.example"}), {}, "",
       "invalid --existing_customer_sa \"c\u034fd@x.example" + not_one},
      {"existing Corvane account", {"--session_id=S1", "--appliance_type=edge", "--use_vmek",
                                    std::string("--existing_bucket_name=") + kExistingBucket,
                                    "--existing_corvane_sa=corvane"},
       {}, "", "invalid --existing_corvane_sa \"corvane" + not_one},
      {"appliance account project", offline({tenant, "--sa_project=p\nq"}), {}, "",
       "invalid --sa_project \"p\\nq\": the appliance service account's address would not be one service-account "
       "address" + rule},
      {"appliance account project with a non-character", offline({tenant, "--sa_project=p\ufdefq"}), {}, "",
       "invalid --sa_project \"p\\ufdefq\": the appliance service account's address would not be one "
       "service-account address" + rule},
      {"appliance account project with an at sign", offline({tenant, "--sa_project=a@b"}), {}, "",
       "invalid --sa_project \"a@b\": the appliance service account's address would not be one service-account "
       "address" + rule},
      {"account domain", offline({tenant}), {"VELMOR_SERVICE_ACCOUNT_DOMAIN=iam.example\nx"}, "",
       "invalid VELMOR_SERVICE_ACCOUNT_DOMAIN \"iam.example\\nx\": the appliance service account's address would not "
       "be one service-account address" + rule},
      {"order's transfer account", {"--appliance_name=" + order, "--use_vmek", tenant}, {}, "x\ny",
       "initialising flags from appliance resource invalid order field offlineImportFeature.stsAccount \"x\\ny" +
           not_one},
      {"account domain with a filler", offline({tenant}), {"VELMOR_SERVICE_ACCOUNT_DOMAIN=iam\uffa0.example"}, "",
       "invalid VELMOR_SERVICE_ACCOUNT_DOMAIN \"iam\uffa0.example\": the appliance service account's address would "
       "not be one service-account address" + rule},
      {"order's transfer account with a non-character", {"--appliance_name=" + order, "--use_vmek", tenant}, {},
       "x\ufdd0y@x.example",
       "initialising flags from appliance resource invalid order field offlineImportFeature.stsAccount "
       "\"x\\ufdd0y@x.example" + not_one},
      {"export order's transfer account", {"--appliance_name=" + order, tenant}, {}, "x y@x.example",
       "initialising flags from appliance resource invalid order field offlineExportFeature.stsAccount \"x "
       "y@x.example" + not_one,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Besides seeding the order with this case's account, the reset moves the request mark, so the
    // check at the end sees this run's requests only.
    world().Reset([&](standin::State& s) {
      s.appliances[order] = {{"name", order},
                             {"sessionId", "STS1"},
                             {"onlineEnabled", false},
                             {"offlineImportFeature",
                              {{"destination", {{"outputBucket", kExistingBucket}}}, {"stsAccount", c.sts_account}}}};
      // Turns the seeded import order into an export order: a source bucket replaces the
      // destination, and the account moves to the export feature. The order then names a key
      // version itself, and its row passes no --use_vmek.
      if (c.export_order) {
        s.appliances[order].erase("offlineImportFeature");
        s.appliances[order]["customerManagedKey"] = kVersion;
        s.appliances[order]["offlineExportFeature"] = {{"source", {{{"bucket", kExistingBucket}}}},
                                                       {"stsAccount", c.sts_account}};
      }
    });
    const RunResult r = RunFlags(c.args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, ErrorOut(c.error));
    // Nothing was asked of the cloud but the order.
    for (const std::string& request : world().RequestLines()) {
      // Cases made of flags alone may have no requests at all, and the loop then checks nothing.
      // For the order cases it allows the read but no write. Token exchanges are not listed.
      EXPECT_TRUE(request.starts_with("appliance GET ")) << request;
    }
  }
}

// A failed write to standard output ends the run with status 1 and is said
// on standard error and in the log.
TEST_F(StartTest, AFailedWriteToStandardOutputIsSaidOnStandardError) {
  for (StdoutTo to : {StdoutTo::kClosedPipe, StdoutTo::kFullDevice}) {
    // Takes effect at the next Run. Nothing written to these targets can be read back, so r.out is
    // not checked.
    stdout_to_ = to;
    // Without this, the record left by the first target could stand in for a missing one in the
    // second.
    std::filesystem::remove(home_ + "/prendix.log");
    // A wrong environment would end with status 1 even if its message had been written. It is
    // standard error and the log that show the failed write was noticed.
    const RunResult r = Run({"--env=Prod"});
    EXPECT_EQ(r.status, 1);
    const std::string why = to == StdoutTo::kClosedPipe ? "broken pipe" : "no space left on device";
    EXPECT_TRUE(r.err.starts_with("Failed writing to standard output: ")) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    bool logged = false;
    for (const std::string& line : LogLines()) {
      // The record is looked for in all lines, as its place in the log is not what is tested, and
      // it must give the same cause as standard error.
      logged |= LineText(line).starts_with("ERROR Failed writing to standard output ### error=") &&
                line.find(why) != std::string::npos;
    }
    EXPECT_TRUE(logged);
  }
}

// The privacy defaults' validation record in the process log: one INFO
// record whose text ends with the no-identifier message and its newline.
TEST_F(StartTest, PrivacyDefaultsRecordEndsWithTheMessagesNewline) {
  const RunResult r = Run({"--env=Prod"});
  EXPECT_EQ(r.status, 1);
  // Begins with the bracket that closes the log prefix, so the match also shows that nothing
  // stands between the prefix and the message.
  const std::string record = "] PrivacyContext default attribute configuration validation failed: "
                             "PrivacyContextDefaultConfig has no origin_product_id.";
  int found = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch_)) {
    // The process log lies somewhere below the scratch directory under a name not known in
    // advance. The second dot matters: a file or link whose name merely ends in ".INFO" is passed
    // over.
    if (!entry.is_regular_file() || entry.path().filename().string().find(".INFO.") == std::string::npos) continue;
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      // A loose match picks the record and the strict one below judges it, so a record with
      // changed wording fails the test instead of being skipped. As getline drops the line feed,
      // ends_with shows that it comes straight after the message.
      if (line.find("origin_product_id") == std::string::npos) continue;
      EXPECT_TRUE(line.ends_with(record)) << line;
      ++found;
    }
  }
  // Fails when the record is missing, which the loop alone would not notice, and when it is logged
  // twice.
  EXPECT_EQ(found, 1);
}

TEST_F(StartTest, VersionAndHelpDoNotLoadTheHttpLibrary) {
  for (std::string arg : {"--version", "--help"}) {
    // The loader names every object it maps; the C library shows the report is there.
    const RunResult r = Run({arg}, {"LD_DEBUG=files"});
    // Guards the next check: without a loader report, the absence of libcurl would prove nothing.
    EXPECT_NE(r.err.find("file=libc.so.6"), std::string::npos) << arg;
    // A library linked in the ordinary way is mapped before main runs, so this holds only while
    // libcurl is loaded on demand. Adding it as a link dependency of the binary would break the
    // test.
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << arg;
  }
}

}  // namespace
}  // namespace e2e
