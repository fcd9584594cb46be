// Records per second of the process log: to a file sink, to standard error,
// a disabled verbose check, and a baseline of plain buffered writes of a line
// of the same size to compare against.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/log/file_sink.h"
#include "base/log/log.h"
#include "base/log/log_init.h"
#include "base/log/settings.h"
#include "base/velmor/init.h"

namespace {

std::string g_dir;

// Standard error goes to /dev/null while a benchmark writes to it.
class StderrToNull {
 public:
  StderrToNull() : saved_(::dup(STDERR_FILENO)) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
  ~StderrToNull() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

void BM_FileSink(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) logging::Infof("short record number %d", ++i);
  (void)logging::TheFileSink().Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileSink);
BENCHMARK(BM_FileSink)->Threads(4);

void BM_FileSinkPrintStyle(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) logging::Info("short record number ", ++i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FileSinkPrintStyle);

void BM_Stderr(benchmark::State& state) {
  logging::CurrentSettings().logtostderr = true;
  {
    StderrToNull quiet;
    int64_t i = 0;
    for (auto _ : state) logging::Infof("short record number %d", ++i);
  }
  logging::CurrentSettings().logtostderr = false;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Stderr);

void BM_VerboseDisabled(benchmark::State& state) {
  for (auto _ : state) {
    if (auto v = logging::V(1)) v.Info("never");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerboseDisabled);

// The same line written with printf into a buffered file: what a record
// costs at the least.
void BM_BaselineBufferedPrintf(benchmark::State& state) {
  FILE* f = std::fopen((g_dir + "/baseline").c_str(), "w");
  int64_t i = 0;
  for (auto _ : state) {
    std::fprintf(f, "I1213 09:27:07.115434    5933 log_bench.cc:40] short record number %ld\n",
                 static_cast<long>(++i));
  }
  std::fclose(f);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineBufferedPrintf);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/log_bench.XXXXXX";
  g_dir = ::mkdtemp(tmpl);
  std::string program = argv[0];
  std::string log_dir = "--log_dir=" + g_dir;
  std::string silent = "--silent_init";
  std::vector<char*> args = {program.data(), log_dir.data(), silent.data(), nullptr};
  logging::InitLog();
  velmor::Init(static_cast<int>(args.size()) - 1, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(g_dir);
  return 0;
}
