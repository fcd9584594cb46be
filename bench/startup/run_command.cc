// bench_run_command: runs one command several times and prints the median wall
// time, the median CPU time (user + system, with the children it waited for)
// and the median and largest peak resident memory of the runs, as one line
// of key=value fields a script can read.
//
//   bench_run_command [--runs=N] [--stdin=FILE] -- program [args...]
//   bench_run_command [--runs=N] [--stdin=FILE] --paired -- program [args...] -- baseline [args...]
//
// --paired runs the program and the baseline in N pairs, one right after the
// other (which goes first alternates), and adds the medians of the pairs'
// ratios, program over baseline (ratio_wall, ratio_cpu): on a loaded machine
// a pair sees about the same load, so the ratio varies less than either time.
//
// "{run}" in an argument becomes the run number (1, 2, ...), so that runs
// needing distinct names (a bucket, a session) can share one command line.
// Output of the command goes to /dev/null; a run that exits with a status
// other than the first run's, by a signal, or with status 127 (the command
// could not be started) is an error.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kDefaultRuns = 11;
constexpr std::string_view kRunPlaceholder = "{run}";
// The exit status of a child that could not start the command, as a shell has it.
constexpr int kCannotRun = 127;

struct Sample {
  double wall_ms;
  double cpu_ms;
  long max_rss_kb;
  int status;
};

double Milliseconds(const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; }

std::string Substitute(std::string arg, int run) {
  for (size_t at = arg.find(kRunPlaceholder); at != std::string::npos; at = arg.find(kRunPlaceholder, at)) {
    arg.replace(at, kRunPlaceholder.size(), std::to_string(run));
  }
  return arg;
}

// Runs the command once; the exit status is -1 when it ended by a signal.
// The kernel counts the memory a child had before its exec into its peak, so
// the child is a fork of this small runner (about 1 MB resident, the floor of
// every peak reported), never a vfork sharing a larger parent's image.
Sample RunOnce(const std::vector<std::string>& command, int run, const std::string& stdin_path) {
  std::vector<std::string> args;
  for (const std::string& a : command) args.push_back(Substitute(a, run));
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(stdin_path.c_str(), O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0) ::_exit(kCannotRun);
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(kCannotRun);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid) return {0, 0, 0, -1};
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime), usage.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

template <typename T>
T Median(std::vector<T> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int Usage() {
  std::fprintf(stderr,
               "usage: bench_run_command [--runs=N] [--stdin=FILE] [--paired] -- program [args...] [-- baseline "
               "[args...]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = kDefaultRuns;
  bool paired = false;
  std::string stdin_path = "/dev/null";
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg.substr(0, 7) == "--runs=") {
      runs = std::atoi(argv[i] + 7);
    } else if (arg.substr(0, 8) == "--stdin=") {
      stdin_path = argv[i] + 8;
    } else if (arg == "--paired") {
      paired = true;
    } else {
      return Usage();
    }
  }
  if (i >= argc || runs < 1) return Usage();
  std::vector<std::string> command(argv + i, argv + argc);
  std::vector<std::string> baseline;
  if (paired) {
    const auto separator = std::find(command.begin(), command.end(), "--");
    if (separator == command.begin() || separator == command.end() || separator + 1 == command.end()) return Usage();
    baseline.assign(separator + 1, command.end());
    command.erase(separator, command.end());
  }

  std::vector<double> wall, cpu, wall_ratio, cpu_ratio;
  std::vector<long> rss;
  int first_status = 0;
  int baseline_status = 0;
  // A run whose status differs from its command's first run is an error.
  auto checked = [&](const std::vector<std::string>& cmd, int run, int& first) -> bool {
    const Sample s = RunOnce(cmd, run, stdin_path);
    if (run == 1) first = s.status;
    if (s.status < 0 || s.status == kCannotRun || s.status != first) {
      std::fprintf(stderr, "bench_run_command: run %d of %s ended with status %d (first run: %d)\n", run,
                   cmd.front().c_str(), s.status, first);
      return false;
    }
    if (&cmd == &command) {
      wall.push_back(s.wall_ms);
      cpu.push_back(s.cpu_ms);
      rss.push_back(s.max_rss_kb);
    } else {
      wall_ratio.push_back(s.wall_ms);
      cpu_ratio.push_back(s.cpu_ms);
    }
    return true;
  };
  for (int run = 1; run <= runs; ++run) {
    if (!paired) {
      if (!checked(command, run, first_status)) return 1;
      continue;
    }
    const bool baseline_first = run % 2 == 0;
    if (baseline_first && !checked(baseline, run, baseline_status)) return 1;
    if (!checked(command, run, first_status)) return 1;
    if (!baseline_first && !checked(baseline, run, baseline_status)) return 1;
    // The baseline's sample becomes the pair's ratio.
    wall_ratio.back() = wall_ratio.back() > 0 ? wall.back() / wall_ratio.back() : 0;
    cpu_ratio.back() = cpu_ratio.back() > 0 ? cpu.back() / cpu_ratio.back() : 0;
  }
  std::printf("runs=%d status=%d wall_ms=%.2f wall_min_ms=%.2f cpu_ms=%.2f rss_kb=%ld rss_max_kb=%ld", runs,
              first_status, Median(wall), *std::min_element(wall.begin(), wall.end()), Median(cpu), Median(rss),
              *std::max_element(rss.begin(), rss.end()));
  if (paired) std::printf(" ratio_wall=%.2f ratio_cpu=%.2f", Median(wall_ratio), Median(cpu_ratio));
  std::printf("\n");
  return 0;
}
