// Times the phases of a run in process, where whole runs would blur them:
// reading the query, loading its tables, and the fold in three phases:
// everything before its rows stream ("fold": the stretches held as the
// join so far, the plan and the indexes), its rows counted through every
// step without text ("count"), and its rows streamed as text to /dev/null
// ("stream"). Prints the least and the median of each phase over the runs,
// in milliseconds.
//
//     natjoin_phases QUERY_FILE [RUNS] [THREADS]
//
// Built with -DNATJOIN_BENCH=ON (see doc/performance.md). RUNS defaults to
// 15; THREADS to the processors the process may use.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "join/fold.h"
#include "output/parallel_output.h"
#include "output/write_output_file.h"
#include "output/write_table.h"
#include "sys/memory_budget.h"
#include "sys/threads.h"
#include "sys/warnings.h"
#include "text/query.h"
#include "text/query_text.h"

namespace {

using clock_type = std::chrono::steady_clock;

double ms_since(clock_type::time_point start) {
  return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

struct phase {
  const char* name;
  std::vector<double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: natjoin_phases QUERY_FILE [RUNS] [THREADS]\n");
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
  const std::size_t threads =
      argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : natjoin::usable_cores();
  phase phases[] = {{"read", {}}, {"load", {}}, {"fold", {}}, {"count", {}}, {"stream", {}}};
  for (int run = 0; run < runs; ++run) {
    auto start = clock_type::now();
    const natjoin::query_text file(argv[1], threads);
    phases[0].times.push_back(ms_since(start));
    if (file.error() != 0) {
      std::fprintf(stderr, "natjoin_phases: cannot read %s\n", argv[1]);
      return 1;
    }
    natjoin::tables registry;
    natjoin::warnings warned;
    const natjoin::join_context context{natjoin::key_hasher::from_system(),
                                        natjoin::memory_budget::from_system(), threads};
    start = clock_type::now();
    const natjoin::join_line line = natjoin::load_query(file.text(), registry, warned, threads);
    phases[1].times.push_back(ms_since(start));
    start = clock_type::now();
    natjoin::fold folded(registry, line, context, warned);
    phases[2].times.push_back(ms_since(start));
    start = clock_type::now();
    folded.count_rows();
    phases[3].times.push_back(ms_since(start));
    std::ofstream sink("/dev/null", std::ios::binary);
    start = clock_type::now();
    natjoin::streamed_output(file.text(), folded, threads).write(sink);
    phases[4].times.push_back(ms_since(start));
  }
  std::printf("%-6s %10s %10s   (%d runs, %zu threads)\n", "phase", "least ms", "median ms", runs,
              threads);
  for (phase& p : phases) {
    std::sort(p.times.begin(), p.times.end());
    std::printf("%-6s %10.1f %10.1f\n", p.name, p.times.front(), p.times[p.times.size() / 2]);
  }
  return 0;
}
