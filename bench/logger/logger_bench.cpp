// Cost of a call below the level, and lines per second from 8 threads at
// info, for our logger and for spdlog's daily file sink in the same run.
//
//   build-bench/bench/logger/logger_bench [--benchmark_filter=...]

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/spdlog.h>

#include "common/logger/logger.h"

namespace {

namespace logger = nuvaro::logger;

std::string gDir;
logger::Log gQuiet;                           // level warn
logger::Log gInfo;                            // level info
std::shared_ptr<spdlog::logger> gSpdQuiet;    // level warn
std::shared_ptr<spdlog::logger> gSpdInfo;     // level info, flushed by its buffer
std::shared_ptr<spdlog::logger> gSpdFlushed;  // level info, flushed every line

const std::string kUser = "alice";

// Expands at the call site so that __FILE__ and __LINE__ name the benchmark's own line, which the
// %s:%# part of the pattern in spd() prints. The function name stays empty because the pattern has
// no field for it.
#define SPD_LOG(lg, lvl, ...) (lg)->log(spdlog::source_loc{__FILE__, __LINE__, ""}, lvl, __VA_ARGS__)

void BM_Ours_BelowLevel(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    // The arguments are evaluated before the call can look at the level, so i++ runs for dropped
    // lines too. The spdlog twin passes the same arguments, which leaves the loggers as the
    // difference between the two figures.
    gQuiet.Debugf("[read:{}] offset={} size={} path='{}'", 7, i++, 4096, kUser);
  }
}
BENCHMARK(BM_Ours_BelowLevel);

void BM_Spdlog_BelowLevel(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    SPD_LOG(gSpdQuiet, spdlog::level::debug, "[read:{}] offset={} size={} path='{}'", 7, i++, 4096, kUser);
  }
}
BENCHMARK(BM_Spdlog_BelowLevel);

void BM_Ours_Info(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    gInfo.Infof("[read:{}] offset={} size={} path='{}'", 7, i++, 4096, kUser);
  }
  // Each thread reports its own iterations and the library adds them up, so the 8-thread figure is
  // the rate of all threads together.
  state.SetItemsProcessed(state.iterations());
}
// Runs once with one thread and once with 8 sharing the same logger, so the second figure includes
// their contention. UseRealTime bases the rate on wall time instead of CPU time, which would hide
// time spent waiting.
BENCHMARK(BM_Ours_Info)->Threads(1)->Threads(8)->UseRealTime();

void BM_Spdlog_Info(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    SPD_LOG(gSpdInfo, spdlog::level::info, "[read:{}] offset={} size={} path='{}'", 7, i++, 4096, kUser);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog_Info)->Threads(1)->Threads(8)->UseRealTime();

// Our lines reach the kernel as they are written; this is spdlog held to the same.
void BM_Spdlog_InfoFlushEachLine(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    SPD_LOG(gSpdFlushed, spdlog::level::info, "[read:{}] offset={} size={} path='{}'", 7, i++, 4096, kUser);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Spdlog_InfoFlushEachLine)->Threads(1)->Threads(8)->UseRealTime();

// Reads gDir, so main must set it before the first call. The _mt sink locks around each write,
// which the 8-thread runs need, and 0, 0 puts the daily rotation at midnight.
std::shared_ptr<spdlog::logger> spd(const std::string& name, spdlog::level::level_enum lvl, bool flushEach) {
  auto sink = std::make_shared<spdlog::sinks::daily_file_sink_mt>(gDir + "/" + name, 0, 0);
  auto lg = std::make_shared<spdlog::logger>(name, sink);
  lg->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\t%l\t%s:%#\t%v");
  lg->set_level(lvl);
  if (flushEach) lg->flush_on(spdlog::level::info);
  return lg;
}

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/logger_bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  gDir = tmpl;

  nuvaro::config::LogCfg quiet{gDir + "/quiet.log", "warn", {}};
  nuvaro::config::LogCfg info{gDir + "/info.log", "info", {}};
  gQuiet = *logger::NewLog(&quiet, false, 0, false);
  gInfo = *logger::NewLog(&info, false, 0, false);
  gSpdQuiet = spd("spd_quiet.log", spdlog::level::warn, false);
  gSpdInfo = spd("spd_info.log", spdlog::level::info, false);
  gSpdFlushed = spd("spd_flushed.log", spdlog::level::info, true);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // These are the last references, as spd() does not register its loggers by name. Dropping them
  // closes the sinks' files before the directory is removed.
  gSpdQuiet.reset();
  gSpdInfo.reset();
  gSpdFlushed.reset();
  std::filesystem::remove_all(gDir);
  return 0;
}
