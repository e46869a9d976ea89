// process_bench: what one run of TICKLOG and of DAYCHART costs as a whole
// process, beside the least C (least_ticklog.c, least_daychart.c) that does
// the same locked, durable file work with only the calls its promises need.
// Prints, for a counting TICKLOG, DAYCHART on a sample day, both on a long
// valid tally and both on junk they refuse, the median and spread of one
// run's wall time in three sittings of runs in turns with the least C, and
// the minor faults of a run; then the calls per second of 1 to 8 recorders
// at once and the peak resident set of one run, and whether each target is
// met. It checks that each program leaves the least C's bytes and exit
// status. It asserts nothing of time: the exit status is 0 whatever the
// figures, and not 0 only when a program failed or left the wrong files.
//
// Usage: process_bench [--runs=N] [--warmup=N] [--calls=N] [--dir=DIR]
//          [--ticklog=PATH] [--daychart=PATH] [--least-ticklog=PATH]
//          [--least-daychart=PATH] [--rss-probe=PATH]
// The paths default to the programs of this build. The scratch directory is
// made in DIR (default $TMPDIR or /tmp) and removed at the end; put it on
// the file system the tally lives on, whose syncs are most of a run. A plain
// user needs a DIR they may write.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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
  int runs = 300;   // timed runs per program and sitting
  int warmup = 20;  // untimed runs per program before each sitting
  int calls = 200;  // calls per program, contention level and round
  std::string dir;
  std::string ticklog = DAYCHART_TICKLOG;
  std::string daychart = DAYCHART_DAYCHART;
  std::string least_ticklog = DAYCHART_LEAST_TICKLOG;
  std::string least_daychart = DAYCHART_LEAST_DAYCHART;
  std::string rss_probe = DAYCHART_RSS_PROBE;
};

// A sample day whose counts stay within the chart's scale.
constexpr std::string_view kSeedTally =
    " 3 \r\n 1 \r\n 0 \r\n 7 \r\n 12 \r\n 9 \r\n 11 \r\n 5 \r\n";

// The programs read at most this much of a tally, and one byte more.
constexpr size_t kMaxTallyBytes = 64 * 1024;
// What both exit with on a tally past kMaxTallyBytes whose eighth count has
// not ended: "Overflow".
constexpr int kOverflowStatus = 6;

// Returns a tally of about 100 KiB of valid items: the sample day, then
// lines of zeros that the programs never reach.
std::string LongTally() {
  std::string tally(kSeedTally);
  while (tally.size() < 100 * 1024) tally += " 0 \r\n";
  return tally;
}

constexpr int kSittings = 3;
constexpr int kContentionRounds = 5;

// At most, times the least C: the median of each sitting, the mean of the
// sittings' ratios. Judged only over at least kTargetRuns runs a sitting.
constexpr double kSittingTarget = 1.01;
constexpr double kMeanTarget = 1.00;
constexpr int kTargetRuns = 300;
constexpr double kContentionTarget = 0.90;  // at least, times the least C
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
               {"least-ticklog", &options.least_ticklog},
               {"least-daychart", &options.least_daychart},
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

// Writes `content` to `path` and syncs it, so that its write-back does not
// land in the timed run that follows.
void WriteFile(const fs::path& path, std::string_view content) {
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 ||
      write(fd, content.data(), content.size()) !=
          static_cast<ssize_t>(content.size()) ||
      fsync(fd) != 0 || close(fd) != 0) {
    Die("cannot write " + path.string());
  }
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
  std::string ours, least;
};

// One way of running a program: what its directory holds before each run
// and the exit status both programs must end with there.
struct Case {
  const char* title;
  std::string_view tally;  // laid down before each run; empty: left as is
  int status;
};

// The slot and the date a run now falls in: while they stay, the program
// and the least C must leave the same bytes.
std::string SlotAndDate() {
  const time_t now = std::time(nullptr);
  std::tm local;
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return std::string(text) + " slot " + std::to_string(local.tm_hour / 3);
}

// Dies unless `ours` and `least` hold the same tally and chart; a slot or a
// date that changed since `since` excuses a difference, with a note.
void CheckSameFiles(const fs::path& ours, const fs::path& least,
                    const std::string& since) {
  for (const char* name : {"DAYCHART.DAT", "DAYCHART.ANS"}) {
    const bool in_ours = fs::exists(ours / name);
    if (in_ours != fs::exists(least / name) ||
        (in_ours && ReadFile(ours / name) != ReadFile(least / name))) {
      if (SlotAndDate() != since) {
        std::printf("note: %s differs, but the slot or the date changed\n",
                    name);
        continue;
      }
      Die(std::string(name) + " in " + ours.string() + " is not the one in " +
          least.string());
    }
  }
}

struct Sitting {
  Spread ours, least;
  double Ratio() const { return ours.median / least.median; }
};

struct CaseResult {
  std::vector<Sitting> sittings;
  double ours_faults, least_faults;  // minor faults of one run, median
  double MeanRatio() const {
    double sum = 0;
    for (const Sitting& sitting : sittings) sum += sitting.Ratio();
    return sum / static_cast<double>(sittings.size());
  }
};

// Makes the subdirectory `name` of `scratch` and returns its path.
fs::path Subdirectory(const fs::path& scratch, const std::string& name) {
  const fs::path dir = scratch / name;
  fs::create_directory(dir);
  return dir;
}

// Runs `program` once in `dir` and returns its wall time, in microseconds,
// and its minor faults; dies unless it exits with `status`.
std::pair<double, double> TimeRun(const std::string& program,
                                  const fs::path& dir, int status) {
  const double start = Now();
  const pid_t pid = Spawn({program}, dir);
  int wait_status;
  struct rusage usage;
  while (wait4(pid, &wait_status, 0, &usage) < 0) {
    if (errno != EINTR) Die(std::string("wait4: ") + std::strerror(errno));
  }
  const double micros = (Now() - start) * 1e6;
  if (!WIFEXITED(wait_status) || WEXITSTATUS(wait_status) != status) {
    Die(program + " in " + dir.string() + " ended with wait status " +
        std::to_string(wait_status) + ", not exit status " +
        std::to_string(status));
  }
  return {micros, static_cast<double>(usage.ru_minflt)};
}

// Times `pair` on `how` in kSittings sittings of `runs` runs of each, the
// program and the least C in turns that change who goes first, after
// `warmup` untimed turns a sitting. Both start without a tally and count
// each run (or leave what each run is given); their files are compared
// after each sitting.
CaseResult TimeCase(const Pair& pair, const Case& how, const fs::path& scratch,
                    const Options& options) {
  static int number = 0;
  const std::string name = "case" + std::to_string(++number);
  const fs::path ours = Subdirectory(scratch, name + "-ours");
  const fs::path least = Subdirectory(scratch, name + "-least");
  const std::string since = SlotAndDate();
  CaseResult result;
  std::vector<double> ours_faults, least_faults;
  for (int sitting = 0; sitting < kSittings; ++sitting) {
    std::vector<double> ours_times, least_times;
    const auto run = [&](const std::string& program, const fs::path& dir,
                         bool timed, std::vector<double>& times,
                         std::vector<double>& faults) {
      if (!how.tally.empty()) WriteFile(dir / "DAYCHART.DAT", how.tally);
      const auto [micros, minor] = TimeRun(program, dir, how.status);
      if (!timed) return;
      times.push_back(micros);
      faults.push_back(minor);
    };
    for (int turn = 0; turn < options.warmup + options.runs; ++turn) {
      const bool timed = turn >= options.warmup;
      if (turn % 2 == 0) {
        run(pair.ours, ours, timed, ours_times, ours_faults);
        run(pair.least, least, timed, least_times, least_faults);
      } else {
        run(pair.least, least, timed, least_times, least_faults);
        run(pair.ours, ours, timed, ours_times, ours_faults);
      }
    }
    CheckSameFiles(ours, least, since);
    result.sittings.push_back({Summarise(ours_times), Summarise(least_times)});
  }
  result.ours_faults = Summarise(ours_faults).median;
  result.least_faults = Summarise(least_faults).median;

  std::printf("%s; one run's wall time in microseconds:\n", how.title);
  std::printf("  %-8s %22s %25s %7s\n", "sitting", "ours: median (p10-p90)",
              "least C: median (p10-p90)", "ratio");
  for (size_t i = 0; i < result.sittings.size(); ++i) {
    const Sitting& s = result.sittings[i];
    char ours_text[40], least_text[40];
    std::snprintf(ours_text, sizeof ours_text, "%.0f (%.0f-%.0f)",
                  s.ours.median, s.ours.p10, s.ours.p90);
    std::snprintf(least_text, sizeof least_text, "%.0f (%.0f-%.0f)",
                  s.least.median, s.least.p10, s.least.p90);
    std::printf("  %-8zu %22s %25s %7.3f\n", i + 1, ours_text, least_text,
                s.Ratio());
  }
  std::printf("  mean ratio %.3f; minor faults of a run (median): %.0f, ",
              result.MeanRatio(), result.ours_faults);
  std::printf("least C %.0f\n\n", result.least_faults);
  std::fflush(stdout);
  return result;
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

// Returns the ratio of calls per second, ours to the least C's, of the
// last (most parallel) level.
double BenchContention(const Pair& recorders, const fs::path& scratch,
                       const Options& options) {
  std::printf("Recorders at once, calls per second (median of %d rounds):\n",
              kContentionRounds);
  std::printf("  %-10s %9s %9s %9s\n", "recorders", "ours", "least C", "ratio");
  double ratio = 0;
  for (const int parallel : {1, 2, 4, 8}) {
    // One figure swings with the disk; the median of a few rounds in turns
    // does not, much.
    std::vector<double> ours_rates, least_rates;
    for (int round = 0; round < kContentionRounds; ++round) {
      ours_rates.push_back(CallsPerSecond(
          recorders.ours, scratch / "contention", parallel, options.calls));
      least_rates.push_back(CallsPerSecond(recorders.least,
                                           scratch / "least-contention",
                                           parallel, options.calls));
    }
    const double ours = Summarise(ours_rates).median;
    const double least = Summarise(least_rates).median;
    ratio = ours / least;
    std::printf("  %-10d %9.0f %9.0f %9.3f\n", parallel, ours, least, ratio);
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
  const Memory least = {PeakRssKib(options, recorders.least, dir, kNoSetUp),
                        PeakRssKib(options, charts.least, dir, SeedTally)};
  std::printf(
      "\nPeak resident set of one run, KiB (fork and exec from a small "
      "probe):\n");
  std::printf("  %-10s %9s %9s\n", "", "ours", "least C");
  std::printf("  %-10s %9ld %9ld\n", "TICKLOG", ours.ticklog_kib,
              least.ticklog_kib);
  std::printf("  %-10s %9ld %9ld\n\n", "DAYCHART", ours.daychart_kib,
              least.daychart_kib);
  return ours;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  ParseOptions(argc, argv, options);
  const Pair recorders = {Absolute(options.ticklog),
                          Absolute(options.least_ticklog)};
  const Pair charts = {Absolute(options.daychart),
                       Absolute(options.least_daychart)};
  options.rss_probe = Absolute(options.rss_probe);

  std::string base = options.dir;
  if (base.empty()) {
    const char* tmpdir = std::getenv("TMPDIR");
    base = tmpdir && *tmpdir ? tmpdir : "/tmp";
  }
  std::string pattern = base + "/daychart-bench.XXXXXX";
  if (!mkdtemp(pattern.data())) {
    Die("cannot make a directory in " + base + ": " + std::strerror(errno) +
        " (--dir= names one this user may write)");
  }
  const fs::path scratch = pattern;
  std::printf(
      "scratch directory %s; %d sittings of %d runs of each program and of "
      "the least C, in turns, after %d warm-up runs each; %d rounds of %d "
      "calls per contention figure\n\n",
      scratch.c_str(), kSittings, options.runs, options.warmup,
      kContentionRounds, options.calls);
  std::fflush(stdout);

  const std::string long_tally = LongTally();
  const std::string junk(kMaxTallyBytes + 1, 'x');
  const struct {
    const Pair& pair;
    Case how;
  } cases[] = {
      // Counting from no tally, as a node's first call does, then on.
      {recorders, {"TICKLOG, counting", {}, 0}},
      {charts, {"DAYCHART, a sample day", kSeedTally, 0}},
      {recorders, {"TICKLOG, a 100 KiB tally", long_tally, 0}},
      {charts, {"DAYCHART, a 100 KiB tally", long_tally, 0}},
      // Refused as "Overflow" by both, the tally left and, by DAYCHART, a
      // chart of the frame alone.
      {recorders, {"TICKLOG, 64 KiB + 1 of junk", junk, kOverflowStatus}},
      {charts, {"DAYCHART, 64 KiB + 1 of junk", junk, kOverflowStatus}},
  };
  std::vector<CaseResult> results;
  for (const auto& one : cases) {
    results.push_back(TimeCase(one.pair, one.how, scratch, options));
  }
  // Whoever counted, counted every run.
  const long counted =
      static_cast<long>(kSittings) * (options.warmup + options.runs);
  if (TallySum(scratch / "case1-ours") != counted ||
      TallySum(scratch / "case1-least") != counted) {
    Die("a recorder did not count every run");
  }
  const double contention_ratio = BenchContention(recorders, scratch, options);
  const Memory memory = BenchMemory(recorders, charts, scratch, options);
  fs::remove_all(scratch);

  bool all_met = true;
  const auto verdict = [&](bool met) {
    all_met = all_met && met;
    return met ? "met" : "NOT MET";
  };
  std::printf(
      "Targets, against the least C: in each of %d sittings of at least %d "
      "runs of each, the median wall time at most %.2f x the least C's and "
      "the sittings' mean at most %.2f x; minor faults at most the least "
      "C's:\n",
      kSittings, kTargetRuns, kSittingTarget, kMeanTarget);
  if (options.runs < kTargetRuns) {
    std::printf(
        "  (%d runs a sitting: too few for the target to say anything)\n",
        options.runs);
  }
  for (size_t i = 0; i < results.size(); ++i) {
    const CaseResult& result = results[i];
    bool sittings_met = true;
    std::string ratios;
    for (const Sitting& sitting : result.sittings) {
      sittings_met = sittings_met && sitting.Ratio() <= kSittingTarget;
      char text[16];
      std::snprintf(text, sizeof text, " %.3f", sitting.Ratio());
      ratios += text;
    }
    std::printf("  %-29s sittings%s, %s; mean %.3f, %s; faults %.0f / %.0f, ",
                cases[i].how.title, ratios.c_str(), verdict(sittings_met),
                result.MeanRatio(), verdict(result.MeanRatio() <= kMeanTarget),
                result.ours_faults, result.least_faults);
    std::printf("%s\n", verdict(result.ours_faults <= result.least_faults));
  }
  const long rss_kib = std::max(memory.ticklog_kib, memory.daychart_kib);
  std::printf("  peak resident set at most %ld KiB: %ld and %ld, %s\n",
              kRssTargetKib, memory.ticklog_kib, memory.daychart_kib,
              verdict(rss_kib <= kRssTargetKib));
  std::printf("  8 recorders at least %.2f x the least C's calls/s: %.3f, %s\n",
              kContentionTarget, contention_ratio,
              verdict(contention_ratio >= kContentionTarget));
  std::printf("%s\n", all_met ? "all targets met" : "some targets not met");
  return 0;
}
