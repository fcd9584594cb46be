// bench_rpcroundtrip: unary echo calls over loopback TCP through each path
// (by default gRPC, the baseline of the ratios, then ours), all in this process, measured the same way and
// in alternation:
//
//   - sequential calls with a 100-byte and a 4 KiB payload: the median and the
//     99th percentile of the calls' latencies;
//   - 16 callers calling concurrently, each a fixed number of calls: calls a
//     second.
//
//   bench_rpcroundtrip [--calls=N] [--caller_calls=N] [--rounds=R] [--paths=grpc,...]
//
// Each round measures every path once; a path's figure is the median over
// the rounds, and each ratio (a path's figure over gRPC's) is the median of the
// rounds' ratios, which a shared machine's load disturbs less. Each
// measurement starts the path afresh (server, channel, connection) and ends
// it, so what one measurement leaves behind never weighs on the next. Prints
// one line of key=value fields per figure:
//
//   path=grpc payload=100 median_us=... p99_us=...
//   path=grpc callers=16 calls_per_s=...
//   ratio path=... payload=100 median=...x p99=...x
//   ratio path=... callers=16 throughput=...x
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/rpcroundtrip/echo_path.h"
#include "core/format.h"

namespace rpcroundtrip {
namespace {

using benchClock = std::chrono::steady_clock;

constexpr size_t kPayloadSizes[] = {100, 4096};
constexpr int kConcurrentCallers = 16;
// Calls made before each measurement, so connections, buffers and threads are
// up before anything is timed.
constexpr int kWarmUpCalls = 200;

struct options {
  int calls = 5000;        // sequential calls per payload size and round
  int caller_calls = 500;  // calls of each concurrent caller per round
  int rounds = 3;
  std::vector<std::string> paths = {"grpc", "rillet"};
};

// What one round measured of one path.
struct roundFigures {
  std::map<size_t, double> median_us, p99_us;  // by payload size
  double calls_per_s = 0;
};

Payload payloadOf(size_t size) {
  Payload p;
  p.set_data(std::string(size, 'e'));
  return p;
}

// One checked call; a failed or wrong answer ends the benchmark, since its
// figures would mean nothing.
void echoOnce(echoPath& path, const Payload& request, Payload& reply) {
  reply.Clear();
  if (core::Error err = path.Echo(request, &reply)) {
    std::fprintf(stderr, "bench_rpcroundtrip: %s: %s\n", path.Name().c_str(), err.Message().c_str());
    std::exit(1);
  }
  if (reply.data().size() != request.data().size()) {
    std::fprintf(stderr, "bench_rpcroundtrip: %s: echo of %zu bytes came back with %zu\n", path.Name().c_str(),
                 request.data().size(), reply.data().size());
    std::exit(1);
  }
}

// The value below which `fraction` of the sorted samples lie (nearest rank).
double percentile(const std::vector<double>& sorted, double fraction) {
  size_t rank = size_t(fraction * double(sorted.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

void measureSequential(echoPath& path, size_t size, int calls, roundFigures& out) {
  const Payload request = payloadOf(size);
  Payload reply;
  for (int i = 0; i < kWarmUpCalls; ++i) echoOnce(path, request, reply);
  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto start = benchClock::now();
    echoOnce(path, request, reply);
    us.push_back(std::chrono::duration<double, std::micro>(benchClock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  out.median_us[size] = percentile(us, 0.5);
  out.p99_us[size] = percentile(us, 0.99);
}

// The callers start together and each makes `callerCalls` calls; calls a
// second over the time from the start to the last caller's end.
void measureConcurrent(echoPath& path, int callerCalls, roundFigures& out) {
  const Payload request = payloadOf(kPayloadSizes[0]);
  std::latch ready(kConcurrentCallers + 1);
  std::latch go(1);
  std::vector<std::thread> callers;
  for (int c = 0; c < kConcurrentCallers; ++c) {
    callers.emplace_back([&] {
      Payload reply;
      for (int i = 0; i < kWarmUpCalls / kConcurrentCallers + 1; ++i) echoOnce(path, request, reply);
      ready.count_down();
      go.wait();
      for (int i = 0; i < callerCalls; ++i) echoOnce(path, request, reply);
    });
  }
  ready.arrive_and_wait();
  const auto start = benchClock::now();
  go.count_down();
  for (std::thread& t : callers) t.join();
  const double elapsed = std::chrono::duration<double>(benchClock::now() - start).count();
  out.calls_per_s = double(kConcurrentCallers) * callerCalls / elapsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

using pathStarter = std::function<core::Result<std::unique_ptr<echoPath>>()>;

const std::map<std::string, pathStarter, std::less<>>& starters() {
  static const auto* all = new std::map<std::string, pathStarter, std::less<>>{
      {"grpc", StartGrpcPath},
      {"rillet", StartRilletPath},
  };
  return *all;
}

bool parseOptions(int argc, char** argv, options& opts) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> const char* {
      return arg.substr(0, name.size()) == name ? argv[i] + name.size() : nullptr;
    };
    if (const char* v = value("--calls=")) {
      opts.calls = std::atoi(v);
    } else if (const char* v = value("--caller_calls=")) {
      opts.caller_calls = std::atoi(v);
    } else if (const char* v = value("--rounds=")) {
      opts.rounds = std::atoi(v);
    } else if (const char* v = value("--paths=")) {
      opts.paths.clear();
      std::string_view list = v;
      while (!list.empty()) {
        const size_t comma = list.find(',');
        opts.paths.emplace_back(list.substr(0, comma));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
    } else {
      return false;
    }
  }
  if (opts.calls < 1 || opts.caller_calls < 1 || opts.rounds < 1 || opts.paths.empty()) return false;
  for (const std::string& name : opts.paths) {
    if (!starters().contains(name)) return false;
  }
  return true;
}

// Starts the path `name`; a path that cannot start ends the benchmark.
std::unique_ptr<echoPath> start(const std::string& name) {
  core::Result<std::unique_ptr<echoPath>> started = starters().find(name)->second();
  if (!started) {
    std::fprintf(stderr, "bench_rpcroundtrip: %s: %s\n", name.c_str(), started.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*started);
}

int run(const options& opts) {
  const size_t paths = opts.paths.size();
  // figures[round][path]
  std::vector<std::vector<roundFigures>> figures(opts.rounds, std::vector<roundFigures>(paths));
  for (int r = 0; r < opts.rounds; ++r) {
    for (size_t p = 0; p < paths; ++p) {
      for (size_t size : kPayloadSizes) measureSequential(*start(opts.paths[p]), size, opts.calls, figures[r][p]);
      measureConcurrent(*start(opts.paths[p]), opts.caller_calls, figures[r][p]);
    }
  }
  // A figure of path p over rounds, and the median of its rounds' ratios to path 0's.
  auto overRounds = [&](size_t p, auto pick) {
    std::vector<double> v;
    for (int r = 0; r < opts.rounds; ++r) v.push_back(pick(figures[r][p]));
    return median(v);
  };
  auto ratioOverRounds = [&](size_t p, auto pick) {
    std::vector<double> v;
    for (int r = 0; r < opts.rounds; ++r) v.push_back(pick(figures[r][p]) / pick(figures[r][0]));
    return median(v);
  };
  for (size_t p = 0; p < paths; ++p) {
    const std::string& name = opts.paths[p];
    for (size_t size : kPayloadSizes) {
      auto med = [size](const roundFigures& f) { return f.median_us.at(size); };
      auto p99 = [size](const roundFigures& f) { return f.p99_us.at(size); };
      std::printf("path=%s payload=%zu median_us=%.1f p99_us=%.1f\n", name.c_str(), size, overRounds(p, med),
                  overRounds(p, p99));
      if (p > 0 && opts.paths[0] == "grpc") {
        std::printf("ratio path=%s payload=%zu median=%.2fx p99=%.2fx\n", name.c_str(), size, ratioOverRounds(p, med),
                    ratioOverRounds(p, p99));
      }
    }
    auto rate = [](const roundFigures& f) { return f.calls_per_s; };
    std::printf("path=%s callers=%d calls_per_s=%.0f\n", name.c_str(), kConcurrentCallers, overRounds(p, rate));
    if (p > 0 && opts.paths[0] == "grpc") {
      std::printf("ratio path=%s callers=%d throughput=%.2fx\n", name.c_str(), kConcurrentCallers,
                  ratioOverRounds(p, rate));
    }
  }
  return 0;
}

}  // namespace
}  // namespace rpcroundtrip

int main(int argc, char** argv) {
  rpcroundtrip::options opts;
  if (!rpcroundtrip::parseOptions(argc, argv, opts)) {
    std::fprintf(stderr,
                 "usage: bench_rpcroundtrip [--calls=N] [--caller_calls=N] [--rounds=R] [--paths=grpc,...]\n"
                 "  (paths known: grpc, rillet; ratios to the first path when it is grpc)\n");
    return 2;
  }
  return rpcroundtrip::run(opts);
}
