// The program's figures (tests/bench/figures.sh, tests/bench/soak.sh): the real program under a
// private Xvfb and a private PulseAudio server whose microphone hears a quiet room in real time,
// measured from outside, each figure beside its goal. Nothing here is asserted; the table is
// printed.
//
//   bench-figures --program <halvet-lirra> --automation-program <halvet-lirra-automation>
//                 --speech-server <bench-speech-server> [--seconds N] [--phrases N] [--starts N]
//                 [--only startup,listening,automation,soak] [--profile]
//                 [--soak-phrases N] [--soak-every N] [--heap-probe]
//
// - exec -> pill mapped: the release program started N times (after one start that warms the
//   file cache), from just before the exec to the pill's MapNotify on the root window;
// - memory and CPU while listening: the release program as a user starts it on a normal day
//   (a model is there, so the dashboard's launch routine starts dictation by itself), with the
//   pill showing; CPU over N seconds of the program and its WebKit processes together, counted
//   from /proc/<pid>/stat; memory at the end of that window, VmRSS of the program and PSS
//   (/proc/<pid>/smaps_rollup) of the program and its WebKit processes;
// - CPU while listening is off: the build with the automation socket, after `stop_listening`;
// - release -> request start: the same build, listening; a phrase held with `ptt_set` and let
//   go, from just before the release's request is sent on the socket to the first bytes of the
//   transcription request at the speech server; then the same with the hotkey (F4, push-to-talk)
//   pressed and released through XTest, from just before the release is sent to the X server;
//   then with the hotkey of a Wayland desktop's portal (the test desktop's backend behind the
//   real frontend), from just before the backend sends its Deactivated signal;
// - the soak (only with --only soak): push-to-talk phrases back to back through `ptt_set`, each
//   process's CPU over every block of --soak-every phrases, its PSS after it and the web
//   process's private memory every ten phrases; at the end one line with the web process's
//   growth from the block after the first to the last, and the average CPU. --heap-probe loads
//   the automation build's heap probe (heap_probe_extension.cpp) and ends each block with a
//   full collection of the pages' JavaScript heap, then reads the memory that stays and the
//   objects by type.
//
// Every CPU figure also counts wake-ups (the voluntary context switches of all threads), which
// the machine's other load changes far less than CPU time. --profile prints each window's use
// per thread, by thread name, busiest first.
//
// The microphone is a remapped null-sink monitor fed by a player (RoomMicrophone): like a sound
// card's source it delivers at the pace the program's stream asks for.
#include <X11/keysym.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_world.h"
#include "pulse_server.h"
#include "room_microphone.h"
#include "test_portal.h"
#include "xvfb_server.h"

namespace {

using namespace lirra::bench;

constexpr double kPromptFragmentMs = 10.0;  // what the program asks for while it records

struct Options {
  std::filesystem::path program, automation_program, speech_server;
  int seconds = 60;
  int phrases = 20;
  int starts = 5;
  std::string only = "startup,listening,automation";
  bool profile = false;
  int soak_phrases = 1000;
  int soak_every = 100;
  bool heap_probe = false;
  bool wants(const std::string& part) const {
    return ("," + only + ",").find("," + part + ",") != std::string::npos;
  }
};

// ---- the table

struct Row {
  std::string figure, measured, goal;
  double ratio;
  std::string note;
};

void print_table(const std::vector<Row>& rows) {
  std::printf("\n%-58s %14s %12s %7s\n", "figure", "measured", "goal", "ratio");
  for (const auto& row : rows) {
    std::printf("%-58s %14s %12s %7.2f%s\n", row.figure.c_str(), row.measured.c_str(),
                row.goal.c_str(), row.ratio, row.ratio <= 1.0 ? "" : "  (over)");
    if (!row.note.empty()) std::printf("    %s\n", row.note.c_str());
  }
}

std::string fixed(double value, const char* unit, int decimals = 1) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f %s", decimals, value, unit);
  return text;
}

struct Stats {
  double median = 0, max = 0, min = 0;
};

Stats stats_of(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {median, values.back(), values.front()};
}

// ---- CPU over a window

// Each thread's use at the start and the end of a window.
struct CpuWindow {
  double seconds = 0;
  std::map<pid_t, ThreadUse> before, after;

  double percent(long long ticks) const {
    static const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return 100.0 * static_cast<double>(ticks) * tick / seconds;
  }
  // A thread's use over the window; a thread that started meanwhile counts from nothing.
  ThreadUse used(pid_t tid) const {
    ThreadUse use = after.at(tid);
    if (const auto was = before.find(tid); was != before.end()) {
      use.ticks -= was->second.ticks;
      use.wakeups -= was->second.wakeups;
    }
    return use;
  }
};

CpuWindow cpu_window(const std::function<std::vector<pid_t>()>& processes,
                     const std::function<void()>& during) {
  CpuWindow window;
  window.before = thread_use(processes());
  const auto began = Clock::now();
  during();
  window.seconds = ms_between(began, Clock::now()) / 1000.0;
  window.after = thread_use(processes());
  return window;
}

CpuWindow idle_window(const std::function<std::vector<pid_t>()>& processes, int seconds) {
  return cpu_window(processes, [&] { pause_for(std::chrono::seconds(seconds)); });
}

struct ProcessUse {
  std::string process;
  double percent = 0;
  double wakeups_per_second = 0;
};

std::vector<ProcessUse> by_process(const CpuWindow& window) {
  std::vector<ProcessUse> out;
  for (const auto& [tid, _] : window.after) {
    const ThreadUse use = window.used(tid);
    auto part = std::find_if(out.begin(), out.end(),
                             [&](const ProcessUse& p) { return p.process == use.process; });
    if (part == out.end()) part = out.insert(out.end(), ProcessUse{use.process, 0, 0});
    part->percent += window.percent(use.ticks);
    part->wakeups_per_second += static_cast<double>(use.wakeups) / window.seconds;
  }
  return out;
}

double total_percent(const CpuWindow& window) {
  double total = 0;
  for (const auto& part : by_process(window)) total += part.percent;
  return total;
}

std::string parts_text(const CpuWindow& window) {
  std::string out;
  double wakeups = 0;
  for (const auto& part : by_process(window)) {
    char text[128];
    std::snprintf(text, sizeof text, "%s%s %.2f %% (%.0f wake-ups/s)", out.empty() ? "" : ", ",
                  part.process.c_str(), part.percent, part.wakeups_per_second);
    out += text;
    wakeups += part.wakeups_per_second;
  }
  char total[64];
  std::snprintf(total, sizeof total, "; %.0f wake-ups/s in all", wakeups);
  return out + total;
}

// Per thread by name: a process's threads of one name (WebKit's pools) are added up.
void print_thread_profile(const CpuWindow& window, const std::string& title) {
  struct Line {
    std::string process, name;
    long long ticks = 0, wakeups = 0;
    int threads = 0;
  };
  std::vector<Line> lines;
  for (const auto& [tid, _] : window.after) {
    const ThreadUse use = window.used(tid);
    auto line = std::find_if(lines.begin(), lines.end(), [&](const Line& l) {
      return l.process == use.process && l.name == use.name;
    });
    if (line == lines.end()) line = lines.insert(lines.end(), Line{use.process, use.name});
    line->ticks += use.ticks;
    line->wakeups += use.wakeups;
    ++line->threads;
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return std::tie(b.ticks, b.wakeups) < std::tie(a.ticks, a.wakeups);
  });
  std::printf("\nper thread, %s (%.0f s; load average now %s)\n", title.c_str(), window.seconds,
              load_average().c_str());
  std::printf("  %-24s %-18s %7s %8s %12s\n", "process", "thread", "threads", "CPU %",
              "wake-ups/s");
  for (const auto& line : lines) {
    if (line.ticks == 0 && line.wakeups == 0) continue;
    std::printf("  %-24s %-18s %7d %8.2f %12.1f\n", line.process.c_str(), line.name.c_str(),
                line.threads, window.percent(line.ticks),
                static_cast<double>(line.wakeups) / window.seconds);
  }
}

Row cpu_row(const Options& options, const std::string& figure, const CpuWindow& window,
            double goal_percent) {
  if (options.profile) print_thread_profile(window, figure);
  const double total = total_percent(window);
  return {figure, fixed(total, "%", 2), fixed(goal_percent, "%", 1), total / goal_percent,
          parts_text(window)};
}

// ---- memory

struct MemoryUse {
  double total_mib = 0;
  std::string parts;
};

// PSS of each process, with what it has written alone (Private_Dirty).
MemoryUse pss_of(const std::vector<pid_t>& processes) {
  MemoryUse use;
  for (const pid_t pid : processes) {
    const double mib = static_cast<double>(pss_kib(pid)) / 1024.0;
    const double own = static_cast<double>(private_kib(pid)) / 1024.0;
    const auto stat = proc_stat(pid);
    use.total_mib += mib;
    char text[128];
    std::snprintf(text, sizeof text, "%s%s[%d] %.0f MiB (private %.0f)",
                  use.parts.empty() ? "" : ", ", stat ? stat->name.c_str() : "?", pid, mib, own);
    use.parts += text;
  }
  return use;
}

// ---- phrases

// One push-to-talk phrase: held for a little over 400 ms (any phase against the fragments),
// then let go; the time from the release to the start of its request at the speech server.
class PhraseSayer {
 public:
  explicit PhraseSayer(AutomatedProgram& program) : program_(program) {}

  std::optional<double> say(const std::function<void(bool)>& hold) {
    const std::size_t before = program_.home().request_starts().size();
    hold(true);
    std::this_thread::sleep_for(400ms + std::chrono::microseconds(jitter_us_(random_)));
    const auto released = Clock::now();
    hold(false);
    std::vector<long long> starts;
    if (!eventually([&] { return (starts = program_.home().request_starts()).size() > before; },
                    10s, 1ms)) {
      std::fprintf(stderr, "  a phrase reached no speech server within 10 s\n");
      return std::nullopt;
    }
    // The transcript is delivered (a paste waits 90 ms) before the next phrase.
    pause_for(600ms);
    return ms_between(released, from_ns(starts[before]));
  }

  std::optional<double> say_with_command() {
    return say([&](bool on) { program_.automation().invoke("ptt_set", {{"active", on}}); });
  }

 private:
  AutomatedProgram& program_;
  std::mt19937 random_{11};
  std::uniform_int_distribution<int> jitter_us_{0, 10'000};
};

Row release_row(const std::string& figure, const std::vector<double>& times,
                const std::string& how) {
  const Stats s = stats_of(times);
  const double goal = kPromptFragmentMs + 5.0;
  char note[200];
  std::snprintf(note, sizeof note,
                "%zu phrases %s; median %.1f ms, min %.1f ms; goal = one %.0f ms fragment + 5 ms",
                times.size(), how.c_str(), s.median, s.min, kPromptFragmentMs);
  return {figure, fixed(s.max, "ms"), fixed(goal, "ms"), s.max / goal, note};
}

// ---- the figures

void startup_figure(const Options& options, std::vector<Row>& rows) {
  std::vector<double> times;
  for (int run = 0; run <= options.starts; ++run) {
    Home home(options.program, options.speech_server);
    MapWatch watch;
    const auto began = Clock::now();
    Running program(home.executable());
    const auto mapped = watch.wait_mapped(kPillTitle, 30s);
    program.end();
    if (!mapped) throw std::runtime_error("the pill was not mapped within 30 s");
    if (run > 0) times.push_back(ms_between(began, *mapped));  // the first one warms the cache
    std::fprintf(stderr, "  start %d: %.0f ms%s\n", run, ms_between(began, *mapped),
                 run == 0 ? " (warm-up, not counted)" : "");
  }
  const Stats s = stats_of(times);
  char note[160];
  std::snprintf(note, sizeof note, "median of %zu starts after a warm-up; min %.0f ms, max %.0f ms",
                times.size(), s.min, s.max);
  rows.push_back(
      {"exec -> pill mapped", fixed(s.median, "ms", 0), "400 ms", s.median / 400.0, note});
}

void listening_figures(const Options& options, lirra::testing::PulseServer& pulse,
                       std::vector<Row>& rows) {
  Home home(options.program, options.speech_server);
  MapWatch watch;
  Running running(home.executable());
  const pid_t program = running.pid();
  if (!watch.wait_mapped(kPillTitle, 30s)) throw std::runtime_error("no pill");
  // The launch routine has started dictation once the program records from the microphone.
  if (!pulse.wait_for_recording_client(lirra::testing::kRoomMic, 60s)) {
    throw std::runtime_error("the program did not start listening");
  }
  pause_for(10s);  // the pill's intro and the pages' start are over
  const auto processes = [&] { return program_processes(program); };
  const CpuWindow window = idle_window(processes, options.seconds);
  const double rss_mib =
      static_cast<double>(status_number(proc_dir(program) / "status", "VmRSS")) / 1024.0;
  const MemoryUse pss = pss_of(processes());
  running.end();

  rows.push_back(
      cpu_row(options, "CPU, listening in silence, pill showing (program + web)", window, 0.5));
  rows.push_back({"memory: program resident (VmRSS)", fixed(rss_mib, "MiB", 0), "100 MiB",
                  rss_mib / 100.0, ""});
  rows.push_back({"memory: program + web processes (PSS)", fixed(pss.total_mib, "MiB", 0),
                  "250 MiB", pss.total_mib / 250.0, pss.parts});
}

// Listening off: the speech server still runs, the pill shows "Ready" with resting bars.
void off_figure(const Options& options, AutomatedProgram& program, std::vector<Row>& rows) {
  program.automation().invoke("stop_listening");
  pause_for(10s);
  const CpuWindow window =
      idle_window([&] { return program_processes(program.pid()); }, options.seconds);
  rows.push_back(cpu_row(options, "CPU, listening off, pill showing (program + web)", window, 0.2));
  program.automation().invoke("start_listening");
  if (!program.automation().wait_for_status(AutomatedProgram::listening)) {
    throw std::runtime_error("no listening");
  }
  pause_for(2s);
}

void release_figure(const Options& options, AutomatedProgram& program, std::vector<Row>& rows) {
  PhraseSayer sayer(program);
  std::vector<double> times;
  for (int i = 0; i < options.phrases; ++i) {
    if (auto ms = sayer.say_with_command()) times.push_back(*ms);
  }
  rows.push_back(
      release_row("release -> speech-server request start (max)", times, "released with ptt_set"));
}

// The hotkey itself, in push-to-talk mode.
void hotkey_figure(const Options& options, AutomatedProgram& program, std::vector<Row>& rows) {
  Json config = program.automation().invoke("get_config")["ok"];
  config["mode"] = "push_to_talk";
  program.automation().invoke("set_config", {{"config", config}});
  Keyboard keyboard;
  PhraseSayer sayer(program);
  std::vector<double> times;
  for (int i = 0; i < std::max(1, options.phrases / 2); ++i) {
    if (auto ms = sayer.say([&](bool down) { keyboard.key(XK_F4, down); })) times.push_back(*ms);
  }
  rows.push_back(release_row("key release (F4) -> speech-server request start (max)", times,
                             "with F4 through XTest, push-to-talk"));
}

// The hotkey on a Wayland desktop, whose portal hands the program its presses and releases: the
// test desktop's backend (test_portal.h) behind the real portal frontend, the release its
// Deactivated signal, sent from just before the signal leaves the backend.
void portal_hotkey_figure(const Options& options, std::vector<Row>& rows) {
  lirra::testing::TempDir logs;
  lirra::testing::TestPortal portal(logs.path() / "portal.log");
  ScopedEnv wayland("WAYLAND_DISPLAY", "lirra-no-compositor");
  AutomatedProgram program(options.automation_program, options.speech_server);
  if (!eventually([&] { return !portal.bindings().empty(); }, 30s)) {
    std::fprintf(stderr, "  the program bound no hotkey through the portal\n");
    return;
  }
  Json config = program.automation().invoke("get_config")["ok"];
  config["mode"] = "push_to_talk";
  program.automation().invoke("set_config", {{"config", config}});
  PhraseSayer sayer(program);
  std::vector<double> times;
  for (int i = 0; i < std::max(1, options.phrases / 2); ++i) {
    const auto hold = [&](bool down) { down ? portal.press() : portal.release(); };
    if (auto ms = sayer.say(hold)) times.push_back(*ms);
  }
  rows.push_back(release_row("Deactivated (portal) -> speech-server request start (max)", times,
                             "with the portal's Activated/Deactivated, push-to-talk"));
}

// Private memory of the program and of its web process.
struct PrivateMemory {
  double program_mib = 0, web_mib = 0;
};

PrivateMemory private_memory(pid_t program, const std::vector<pid_t>& processes) {
  PrivateMemory memory;
  for (const pid_t pid : processes) {
    const double mib = static_cast<double>(private_kib(pid)) / 1024.0;
    const auto stat = proc_stat(pid);
    if (pid == program) {
      memory.program_mib = mib;
    } else if (stat && stat->name.starts_with("WebKitWebProc")) {
      memory.web_mib = mib;
    }
  }
  return memory;
}

// The automation build's heap probe (heap_probe_extension.cpp): a full collection of the pages'
// JavaScript heap, the allocator's free memory handed back, and JavaScriptCore's statistics.
// Null when the probe is not loaded.
Json probe_heap(AutomatedProgram& program) {
  const Json answer = program.automation().request(
      {{"eval", "overlay"},
       {"script",
        "return typeof __LIRRA_HEAP_PROBE__ === 'function' ? __LIRRA_HEAP_PROBE__() : null;"}});
  pause_for(1s);  // the freed pages leave the process's private memory
  return answer.is_object() ? answer.value("ok", Json()) : Json();
}

// The object types whose counts grew most between two probes.
std::string grown_types(const Json& before, const Json& after) {
  if (!before.is_object() || !after.is_object()) return "";
  const Json empty = Json::object();
  const Json was = before.value("objectTypeCounts", empty);
  const Json now = after.value("objectTypeCounts", empty);
  std::vector<std::pair<long long, std::string>> growth;
  for (const auto& [type, count] : now.items()) {
    const long long change = count.get<long long>() - was.value(type, 0LL);
    if (change != 0) growth.emplace_back(change, type);
  }
  std::sort(growth.begin(), growth.end(), std::greater<>());
  std::string out;
  for (std::size_t i = 0; i < growth.size() && i < 12; ++i) {
    out += (out.empty() ? "" : ", ") + growth[i].second + " " + std::to_string(growth[i].first);
  }
  return out;
}

// A block's memory: its lowest sample (the JavaScript heap is collected every hundred phrases
// or so, and between collections holds tens of MiB that the next one gives back) and, with the
// heap probe, what stays after a full collection at its end.
struct BlockMemory {
  int phrases_after = 0;
  PrivateMemory low{1e9, 1e9};
  std::optional<PrivateMemory> collected;
  Json heap;
  void sample(const PrivateMemory& now) {
    low.program_mib = std::min(low.program_mib, now.program_mib);
    low.web_mib = std::min(low.web_mib, now.web_mib);
  }
  const PrivateMemory& settled() const { return collected ? *collected : low; }
};

constexpr int kSoakSampleEvery = 10;
// Program and web process together while dictating, on a quiet machine.
constexpr double kDictatingGoalPercent = 15.0;

void print_soak_summary(const std::vector<BlockMemory>& blocks, double cpu_percent, double seconds,
                        int failed) {
  if (blocks.empty()) return;
  // The first block warms up: the pages' first collection, caches filling once.
  const std::size_t first = blocks.size() > 1 ? 1 : 0;
  const auto span = [&](std::size_t i) {
    return std::to_string(i == 0 ? 1 : blocks[i - 1].phrases_after + 1) + "-" +
           std::to_string(blocks[i].phrases_after);
  };
  const PrivateMemory& from = blocks[first].settled();
  const PrivateMemory& to = blocks.back().settled();
  const char* how = blocks.back().collected ? "after a full collection at the block's end"
                                            : "each block's lowest sample";
  std::printf(
      "soak: web process private %.1f MiB in phrases %s -> %.1f MiB in phrases %s (%+.1f MiB), "
      "program %.1f -> %.1f MiB (%s); CPU %.1f %% of a core on average over %.0f s (goal "
      "%.0f %%); %d phrases reached no server\n",
      from.web_mib, span(first).c_str(), to.web_mib, span(blocks.size() - 1).c_str(),
      to.web_mib - from.web_mib, from.program_mib, to.program_mib, how, cpu_percent, seconds,
      kDictatingGoalPercent, failed);
  if (const std::string grown = grown_types(blocks[first].heap, blocks.back().heap);
      !grown.empty()) {
    std::printf("soak: JavaScript objects that grew in number over the same phrases: %s\n",
                grown.c_str());
  }
}

// Phrases back to back: the CPU of every block of phrases, each process's PSS after it, and
// the web process's private memory every few phrases. Only the average CPU has a goal; the
// rest shows where dictating's cost goes and whether memory settles.
void soak_figures(const Options& options) {
  AutomatedProgram program(options.automation_program, options.speech_server);
  pause_for(10s);
  const auto processes = [&] { return program_processes(program.pid()); };
  PhraseSayer sayer(program);
  std::printf("\nsoak: %d push-to-talk phrases through ptt_set (load average %s)\n",
              options.soak_phrases, load_average().c_str());
  std::printf("  after %4d phrases: PSS %s\n", 0, pss_of(processes()).parts.c_str());
  int failed = 0;
  double busy_seconds = 0, cpu_seconds = 0;
  std::vector<BlockMemory> blocks;
  for (int done = 0; done < options.soak_phrases && !interrupted; done += options.soak_every) {
    const int block = std::min(options.soak_every, options.soak_phrases - done);
    BlockMemory memory;
    memory.phrases_after = done + block;
    const CpuWindow window = cpu_window(processes, [&] {
      for (int i = 1; i <= block && !interrupted; ++i) {
        failed += sayer.say_with_command() ? 0 : 1;
        if (i % kSoakSampleEvery == 0) memory.sample(private_memory(program.pid(), processes()));
      }
    });
    // The block's end is always sampled, also when it was cut short.
    memory.sample(private_memory(program.pid(), processes()));
    const std::string pss = pss_of(processes()).parts;
    if (options.heap_probe) {
      memory.heap = probe_heap(program);
      if (memory.heap.is_null()) throw std::runtime_error("the heap probe did not answer");
      memory.collected = private_memory(program.pid(), processes());
    }
    busy_seconds += window.seconds;
    cpu_seconds += total_percent(window) * window.seconds / 100.0;
    std::printf("  after %4d phrases: PSS %s; web private at least %.1f MiB", done + block,
                pss.c_str(), memory.low.web_mib);
    if (memory.collected) {
      std::printf(", %.1f MiB after a full collection (JavaScript heap %.1f MiB, %lld objects)",
                  memory.collected->web_mib, memory.heap.value("heapSize", 0.0) / (1024.0 * 1024.0),
                  memory.heap.value("objectCount", 0LL));
    }
    std::printf("; CPU %s (load average %s)\n", parts_text(window).c_str(), load_average().c_str());
    std::fflush(stdout);
    blocks.push_back(std::move(memory));
    if (options.profile) print_thread_profile(window, "dictating");
  }
  print_soak_summary(blocks, 100.0 * cpu_seconds / std::max(busy_seconds, 1.0), busy_seconds,
                     failed);
}

Options parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--profile") {
      options.profile = true;
      continue;
    }
    if (flag == "--heap-probe") {
      options.heap_probe = true;
      continue;
    }
    if (i + 1 == argc) throw std::invalid_argument(flag + " needs a value");
    const std::string value = argv[++i];
    if (flag == "--program") {
      options.program = value;
    } else if (flag == "--automation-program") {
      options.automation_program = value;
    } else if (flag == "--speech-server") {
      options.speech_server = value;
    } else if (flag == "--seconds") {
      options.seconds = std::stoi(value);
    } else if (flag == "--phrases") {
      options.phrases = std::stoi(value);
    } else if (flag == "--starts") {
      options.starts = std::stoi(value);
    } else if (flag == "--only") {
      options.only = value;
    } else if (flag == "--soak-phrases") {
      options.soak_phrases = std::stoi(value);
    } else if (flag == "--soak-every") {
      options.soak_every = std::max(1, std::stoi(value));
    } else {
      throw std::invalid_argument("unknown option " + flag);
    }
  }
  if (options.program.empty() || options.automation_program.empty() ||
      options.speech_server.empty()) {
    throw std::invalid_argument(
        "usage: bench-figures --program P --automation-program A --speech-server S "
        "[--seconds N] [--phrases N] [--starts N] [--only LIST] [--profile] "
        "[--soak-phrases N] [--soak-every N] [--heap-probe]");
  }
  return options;
}

// Room noise at about -66 dBFS: the level events carry small, changing values, as they do from
// a real microphone in a quiet room.
std::vector<std::int16_t> quiet_room(std::chrono::seconds length) {
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 16.0);
  std::vector<std::int16_t> samples(static_cast<std::size_t>(length.count()) *
                                    lirra::testing::kMicRate);
  for (auto& sample : samples) sample = static_cast<std::int16_t>(noise(random));
  return samples;
}

// The heap probe's folder, beside this program (tests/bench/CMakeLists.txt).
std::filesystem::path heap_probe_folder() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "web-extensions";
}

void run_figures(const Options& options) {
  std::fprintf(stderr, "load average before: %s (%u cores)\n", load_average().c_str(),
               std::thread::hardware_concurrency());
  ScopedEnv bridge("NO_AT_BRIDGE", "1");
  std::optional<ScopedEnv> probe;
  if (options.heap_probe)
    probe.emplace("LIRRA_AUTOMATION_WEB_EXTENSIONS", heap_probe_folder().string());
  lirra::testing::XvfbServer xvfb;
  SessionBus bus;
  lirra::testing::PulseServer pulse;
  lirra::testing::RoomMicrophone room(pulse);
  room.play(quiet_room(std::chrono::seconds(options.wants("soak") ? 40 * 60 : 20 * 60)));
  std::vector<Row> rows;
  if (options.wants("startup")) {
    std::fprintf(stderr, "exec -> pill mapped ...\n");
    startup_figure(options, rows);
  }
  if (options.wants("listening")) {
    std::fprintf(stderr, "listening: CPU over %d s, memory ...\n", options.seconds);
    listening_figures(options, pulse, rows);
  }
  if (options.wants("automation")) {
    std::fprintf(stderr, "listening off, then phrases ...\n");
    AutomatedProgram program(options.automation_program, options.speech_server);
    off_figure(options, program, rows);
    release_figure(options, program, rows);
    hotkey_figure(options, program, rows);
  }
  if (options.wants("automation")) {
    std::fprintf(stderr, "the hotkey through the desktop portal ...\n");
    portal_hotkey_figure(options, rows);
  }
  if (options.wants("soak")) {
    std::fprintf(stderr, "soak: %d phrases ...\n", options.soak_phrases);
    soak_figures(options);
  }
  print_table(rows);
  std::printf("\nload average after: %s\n", load_average().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, [](int) { interrupted = 1; });
  std::signal(SIGTERM, [](int) { interrupted = 1; });
  try {
    run_figures(parse_options(argc, argv));
  } catch (const std::invalid_argument& error) {
    std::fprintf(stderr, "bench-figures: %s\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench-figures: %s\n", error.what());
    return 1;
  }
  return 0;
}
