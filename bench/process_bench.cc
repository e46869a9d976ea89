// process_bench: what one run of TICKLOG and of DAYCHART costs as a whole
// process, beside reference programs that do the same file work and nothing
// else. Prints per program the median and spread of one run's wall time,
// the calls per second of 1 to 8 recorders at once, and the peak resident
// set of one run, then whether each target is met. It asserts nothing: the
// exit status is 0 whatever the figures, and not 0 only when a program
// failed or left the wrong files.
//
// Usage: process_bench [--runs=N] [--warmup=N] [--calls=N] [--dir=DIR]
//          [--ticklog=PATH] [--daychart=PATH] [--reference-ticklog=PATH]
//          [--reference-daychart=PATH] [--rss-probe=PATH]
// The paths default to the programs of this build. The scratch directory is
// made in DIR (default $TMPDIR or /tmp) and removed at the end; put it on
// the file system the tally lives on, whose syncs are most of a run.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Options {
  int runs = 300;   // timed runs per program
  int warmup = 20;  // untimed runs per program before them
  int calls = 200;  // calls per program, contention level and round
  std::string dir;
  std::string ticklog = DAYCHART_TICKLOG;
  std::string daychart = DAYCHART_DAYCHART;
  std::string reference_ticklog = DAYCHART_REFERENCE_TICKLOG;
  std::string reference_daychart = DAYCHART_REFERENCE_DAYCHART;
  std::string rss_probe = DAYCHART_RSS_PROBE;
};

// A sample day whose counts stay within the chart's scale, so that DAYCHART
// and its reference draw the same bars.
constexpr std::string_view kSeedTally =
    " 3 \r\n 1 \r\n 0 \r\n 7 \r\n 12 \r\n 9 \r\n 11 \r\n 5 \r\n";
constexpr std::string_view kZeroTally =
    " 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n 0 \r\n";

constexpr int kContentionRounds = 5;

constexpr double kTimeTarget = 1.10;        // at most, times the reference
constexpr double kContentionTarget = 0.90;  // at least, times the reference
constexpr long kRssTargetKib = 2048;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "process_bench: %s\n", message.c_str());
  std::exit(1);
}

void ParseOptions(int argc, char** argv, Options& options) {
  const struct {
    std::string_view name;
    int* field;
    int least;
  } counts[] = {{"runs", &options.runs, 1},
                {"warmup", &options.warmup, 0},
                {"calls", &options.calls, 1}};
  const struct {
    std::string_view name;
    std::string* field;
  } texts[] = {{"dir", &options.dir},
               {"ticklog", &options.ticklog},
               {"daychart", &options.daychart},
               {"reference-ticklog", &options.reference_ticklog},
               {"reference-daychart", &options.reference_daychart},
               {"rss-probe", &options.rss_probe}};
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const size_t equals = arg.find('=');
    if (arg.substr(0, 2) != "--" || equals == std::string_view::npos) {
      Die("unknown argument " + std::string(arg) + "; see the source's head");
    }
    const std::string_view name = arg.substr(2, equals - 2);
    const std::string value(arg.substr(equals + 1));
    bool known = false;
    for (const auto& count : counts) {
      if (name != count.name) continue;
      *count.field = std::atoi(value.c_str());
      if (*count.field < count.least) {
        Die("--" + std::string(name) + " wants at least " +
            std::to_string(count.least));
      }
      known = true;
    }
    for (const auto& text : texts) {
      if (name != text.name) continue;
      *text.field = value;
      known = true;
    }
    if (!known) Die("unknown option --" + std::string(name));
  }
}

double Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) +
         static_cast<double>(now.tv_nsec) * 1e-9;
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.flush()) Die("cannot write " + path.string());
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), {}};
}

// Returns the sum of the whole-number counts in the tally of `dir`.
long TallySum(const fs::path& dir) {
  std::istringstream tally(ReadFile(dir / "DAYCHART.DAT"));
  long sum = 0;
  long count;
  while (tally >> count) sum += count;
  return sum;
}

// Starts `argv` in `dir`, with standard input on /dev/null and standard
// output on `stdout_fd` (/dev/null if -1), so that a failing run reports
// nothing to, and waits for no key at, a console.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& dir,
            int stdout_fd = -1) {
  static const int dev_null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (dev_null < 0) Die("cannot open /dev/null");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_adddup2(&actions, dev_null, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(
      &actions, stdout_fd >= 0 ? stdout_fd : dev_null, STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) {
    args.push_back(const_cast<char*>(arg.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid;
  const int error =
      posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Die("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

// Waits for `pid` (any child for -1) and dies unless it exited with 0.
pid_t Reap(pid_t pid, const std::string& program) {
  int status;
  pid_t done;
  while ((done = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (done < 0) Die(std::string("waitpid: ") + std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Die(program + " failed with status " + std::to_string(status));
  }
  return done;
}

// Returns the wall time of one run of `program` in `dir`, in microseconds.
double TimeRun(const std::string& program, const fs::path& dir) {
  const double start = Now();
  Reap(Spawn({program}, dir), program);
  return (Now() - start) * 1e6;
}

struct Spread {
  double median, p10, p90;
};

Spread Summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double fraction) {
    return samples[static_cast<size_t>(
        fraction * static_cast<double>(samples.size() - 1) + 0.5)];
  };
  return {at(0.5), at(0.1), at(0.9)};
}

struct Pair {
  std::string ours, reference;
};

struct PairResult {
  Spread ours, reference;
};

// Times `runs` runs of each program of `pair`, in turns that change who goes
// first, after `warmup` untimed turns. `prepare` sets a program's directory
// up before each run, untimed.
template <typename Prepare>
PairResult TimePair(const Pair& pair, const fs::path& ours_dir,
                    const fs::path& reference_dir, const Options& options,
                    Prepare prepare) {
  std::vector<double> ours, reference;
  const auto run = [&](const std::string& program, const fs::path& dir,
                       std::vector<double>* samples) {
    prepare(dir);
    const double micros = TimeRun(program, dir);
    if (samples) samples->push_back(micros);
  };
  for (int turn = 0; turn < options.warmup + options.runs; ++turn) {
    const bool timed = turn >= options.warmup;
    if (turn % 2 == 0) {
      run(pair.ours, ours_dir, timed ? &ours : nullptr);
      run(pair.reference, reference_dir, timed ? &reference : nullptr);
    } else {
      run(pair.reference, reference_dir, timed ? &reference : nullptr);
      run(pair.ours, ours_dir, timed ? &ours : nullptr);
    }
  }
  return {Summarise(ours), Summarise(reference)};
}

void PrintPair(const char* title, const PairResult& result) {
  std::printf("%s, one run's wall time in microseconds:\n", title);
  std::printf("  %-10s %9s %9s %9s\n", "", "median", "p10", "p90");
  std::printf("  %-10s %9.0f %9.0f %9.0f\n", "ours", result.ours.median,
              result.ours.p10, result.ours.p90);
  std::printf("  %-10s %9.0f %9.0f %9.0f\n", "reference",
              result.reference.median, result.reference.p10,
              result.reference.p90);
  std::printf("  ratio of medians %.3f\n\n",
              result.ours.median / result.reference.median);
}

// Returns the calls per second of `recorder` run `calls` times in a fresh
// `dir`, `parallel` runs at a time; checks that every call was counted.
double CallsPerSecond(const std::string& recorder, const fs::path& dir,
                      int parallel, int calls) {
  fs::remove_all(dir);
  fs::create_directory(dir);
  int started = 0;
  std::set<pid_t> running;
  const double start = Now();
  while (started < calls || !running.empty()) {
    while (started < calls && static_cast<int>(running.size()) < parallel) {
      running.insert(Spawn({recorder}, dir));
      ++started;
    }
    running.erase(Reap(-1, recorder));
  }
  const double elapsed = Now() - start;
  if (TallySum(dir) != calls) {
    Die(recorder + " lost calls under contention in " + dir.string());
  }
  return calls / elapsed;
}

// Returns the largest peak resident set, in KiB, of a few runs of `program`
// in `dir` through the probe. `prepare` sets the directory up before each.
template <typename Prepare>
long PeakRssKib(const Options& options, const std::string& program,
                const fs::path& dir, Prepare prepare) {
  long peak = 0;
  for (int run = 0; run < 5; ++run) {
    prepare(dir);
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) Die("pipe2 failed");
    // The probe starts the program by plain fork and exec, and that is all
    // it does: its small address space is what the figure starts from.
    const pid_t pid = Spawn({options.rss_probe, program}, dir, pipe_fds[1]);
    close(pipe_fds[1]);
    char text[64] = {};
    const ssize_t got = read(pipe_fds[0], text, sizeof text - 1);
    close(pipe_fds[0]);
    Reap(pid, options.rss_probe);
    long kib = 0;
    int status = -1;
    if (got <= 0 || std::sscanf(text, "%ld %d", &kib, &status) != 2 ||
        status != 0) {
      Die(program + " failed under " + options.rss_probe);
    }
    peak = std::max(peak, kib);
  }
  return peak;
}

std::string Absolute(const std::string& path) {
  std::error_code error;
  const fs::path found = fs::canonical(path, error);
  if (error) Die("no program " + path);
  return found.string();
}

constexpr auto kNoSetUp = [](const fs::path&) {};

void SeedTally(const fs::path& dir) {
  WriteFile(dir / "DAYCHART.DAT", kSeedTally);
}

// Makes the subdirectory `name` of `scratch` and returns its path.
fs::path Subdirectory(const fs::path& scratch, const char* name) {
  const fs::path dir = scratch / name;
  fs::create_directory(dir);
  return dir;
}

PairResult BenchRecorders(const Pair& recorders, const fs::path& scratch,
                          const Options& options) {
  // Both start without a tally and must count every run.
  const fs::path ours = Subdirectory(scratch, "ticklog");
  const fs::path reference = Subdirectory(scratch, "reference-ticklog");
  const PairResult result =
      TimePair(recorders, ours, reference, options, kNoSetUp);
  const long runs = options.warmup + options.runs;
  if (TallySum(ours) != runs || TallySum(reference) != runs) {
    Die("a recorder did not count every run");
  }
  PrintPair("TICKLOG", result);
  return result;
}

PairResult BenchCharts(const Pair& charts, const fs::path& scratch,
                       const Options& options) {
  // DAYCHART resets the tally, so each run gets the sample day anew.
  const fs::path ours = Subdirectory(scratch, "daychart");
  const fs::path reference = Subdirectory(scratch, "reference-daychart");
  const PairResult result =
      TimePair(charts, ours, reference, options, SeedTally);
  for (const fs::path& dir : {ours, reference}) {
    if (ReadFile(dir / "DAYCHART.DAT") != kZeroTally) {
      Die("the tally in " + dir.string() + " was not reset");
    }
  }
  // The same bytes but for a date that changed during the runs.
  if (ReadFile(ours / "DAYCHART.ANS") != ReadFile(reference / "DAYCHART.ANS")) {
    std::printf("note: the two charts differ (did the date change?)\n");
  }
  PrintPair("DAYCHART", result);
  return result;
}

// Returns the ratio of calls per second, ours to the reference's, of the
// last (most parallel) level.
double BenchContention(const Pair& recorders, const fs::path& scratch,
                       const Options& options) {
  std::printf("Recorders at once, calls per second (median of %d rounds):\n",
              kContentionRounds);
  std::printf("  %-10s %9s %9s %9s\n", "recorders", "ours", "reference",
              "ratio");
  double ratio = 0;
  for (const int parallel : {1, 2, 4, 8}) {
    // One figure swings with the disk; the median of a few rounds in turns
    // does not, much.
    std::vector<double> ours_rates, reference_rates;
    for (int round = 0; round < kContentionRounds; ++round) {
      ours_rates.push_back(CallsPerSecond(
          recorders.ours, scratch / "contention", parallel, options.calls));
      reference_rates.push_back(CallsPerSecond(recorders.reference,
                                               scratch / "reference-contention",
                                               parallel, options.calls));
    }
    const double ours = Summarise(ours_rates).median;
    const double reference = Summarise(reference_rates).median;
    ratio = ours / reference;
    std::printf("  %-10d %9.0f %9.0f %9.3f\n", parallel, ours, reference,
                ratio);
    std::fflush(stdout);
  }
  return ratio;
}

struct Memory {
  long ticklog_kib, daychart_kib;
};

Memory BenchMemory(const Pair& recorders, const Pair& charts,
                   const fs::path& scratch, const Options& options) {
  const fs::path dir = Subdirectory(scratch, "rss");
  const Memory ours = {PeakRssKib(options, recorders.ours, dir, kNoSetUp),
                       PeakRssKib(options, charts.ours, dir, SeedTally)};
  const Memory reference = {
      PeakRssKib(options, recorders.reference, dir, kNoSetUp),
      PeakRssKib(options, charts.reference, dir, SeedTally)};
  std::printf(
      "\nPeak resident set of one run, KiB (fork and exec from a small "
      "probe):\n");
  std::printf("  %-10s %9s %9s\n", "", "ours", "reference");
  std::printf("  %-10s %9ld %9ld\n", "TICKLOG", ours.ticklog_kib,
              reference.ticklog_kib);
  std::printf("  %-10s %9ld %9ld\n\n", "DAYCHART", ours.daychart_kib,
              reference.daychart_kib);
  return ours;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  ParseOptions(argc, argv, options);
  const Pair recorders = {Absolute(options.ticklog),
                          Absolute(options.reference_ticklog)};
  const Pair charts = {Absolute(options.daychart),
                       Absolute(options.reference_daychart)};
  options.rss_probe = Absolute(options.rss_probe);

  std::string base = options.dir;
  if (base.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    base = tmpdir && *tmpdir ? tmpdir : "/tmp";
  }
  std::string pattern = base + "/daychart-bench.XXXXXX";
  if (!mkdtemp(pattern.data())) Die("cannot make a directory in " + base);
  const fs::path scratch = pattern;
  std::printf(
      "scratch directory %s; %d runs per program after %d warm-up runs, %d "
      "rounds of %d calls per contention figure\n\n",
      scratch.c_str(), options.runs, options.warmup, kContentionRounds,
      options.calls);
  std::fflush(stdout);

  const PairResult recorder_times = BenchRecorders(recorders, scratch, options);
  const PairResult chart_times = BenchCharts(charts, scratch, options);
  const double contention_ratio = BenchContention(recorders, scratch, options);
  const Memory memory = BenchMemory(recorders, charts, scratch, options);
  fs::remove_all(scratch);

  const double recorder_ratio =
      recorder_times.ours.median / recorder_times.reference.median;
  const double chart_ratio =
      chart_times.ours.median / chart_times.reference.median;
  const long rss_kib = std::max(memory.ticklog_kib, memory.daychart_kib);
  bool all_met = true;
  const auto verdict = [&](bool met) {
    all_met = all_met && met;
    return met ? "met" : "NOT MET";
  };
  std::printf("Targets:\n");
  std::printf("  TICKLOG median at most %.2f x the reference's: %.3f, %s\n",
              kTimeTarget, recorder_ratio,
              verdict(recorder_ratio <= kTimeTarget));
  std::printf("  DAYCHART median at most %.2f x the reference's: %.3f, %s\n",
              kTimeTarget, chart_ratio, verdict(chart_ratio <= kTimeTarget));
  std::printf("  peak resident set at most %ld KiB: %ld and %ld, %s\n",
              kRssTargetKib, memory.ticklog_kib, memory.daychart_kib,
              verdict(rss_kib <= kRssTargetKib));
  std::printf(
      "  8 recorders at least %.2f x the reference's calls/s: %.3f, %s\n",
      kContentionTarget, contention_ratio,
      verdict(contention_ratio >= kContentionTarget));
  std::printf("%s\n", all_met ? "all targets met" : "some targets not met");
  return 0;
}
