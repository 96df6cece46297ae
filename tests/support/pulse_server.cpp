/*
 * Runs a PulseAudio daemon of the test's own, with a null sink and a microphone source fed from a
 * fifo, and offers ways to feed, record and query it. The constructor points XDG_RUNTIME_DIR, the
 * PULSE_* variables and the daemon's HOME at a temporary folder, starts the daemon, and waits
 * until the microphone source is listed before it starts the writer thread. feed() queues sample
 * blocks under mutex_, and that thread writes them into the fifo in 10 ms pieces. pactl carries
 * control and queries, and Recording captures a source with parec into a file.
 */
#include "pulse_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace lirra::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// If kMicRate is 16000, matching the pipe source's rate, a piece is 160 samples or 320 bytes.
constexpr std::size_t kBlockSamples = kMicRate / 100;  // 10 ms

std::string mic_module_args(const std::filesystem::path& fifo) {
  return "source_name=" + std::string(kMic) + " file=" + fifo.string() +
         " format=s16le rate=16000 channels=1"
         " source_properties=\"device.description='" +
         kMicDescription + "'\"";
}

// Without rewinds a null sink acknowledges a drain as soon as it has played the stream's end;
// with them it waits a further 2 s (its rewind window), which would slow every sound test.
std::string sink_module_args(const std::string& name, const std::string& description) {
  return "sink_name=" + name + " norewinds=1 sink_properties=\"device.description='" + description +
         "'\"";
}

// The byte count is halved and rounded down, so an odd trailing byte is dropped.
std::vector<std::int16_t> read_samples(const std::filesystem::path& file) {
  const std::string bytes = read_file(file);
  std::vector<std::int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// The index of `name` in the first column of a `pactl list short ...` listing, or "".
std::string index_in_listing(const std::string& listing, const std::string& name) {
  // Lines look like "3\tname\t..."; the column between the first two tabs is compared, and "3" is
  // returned on a match.
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const auto end = line.find('\t', tab + 1);
    if (line.substr(tab + 1, end - tab - 1) == name) return line.substr(0, tab);
  }
  return "";
}

// A sound file converted by sox to 16 kHz mono signed 16-bit samples.
std::vector<std::int16_t> pcm_from_file(const std::filesystem::path& file) {
  TempDir dir;
  const auto raw = dir.path() / "pcm.raw";
  const auto converted = run_command({"sox", file.string(), "-t", "raw", "-r", "16000", "-c", "1",
                                      "-b", "16", "-e", "signed-integer", "-L", raw.string()});
  // A sox that cannot be run gives status -1 and ends up here too.
  if (converted.status != 0) throw std::runtime_error("sox could not convert " + file.string());
  return read_samples(raw);
}

}  // namespace

std::vector<std::int16_t> speak(const std::string& text) {
  TempDir dir;
  const auto wav = dir.path() / "say.wav";
  if (run_command({"espeak-ng", "-w", wav.string(), text}).status != 0) {
    throw std::runtime_error("espeak-ng could not say \"" + text + "\"");
  }
  return pcm_from_file(wav);
}

PulseServer::PulseServer() {
  // With SIGPIPE ignored, a write to a fifo that has lost its reader fails with an error, which
  // write_block handles, instead of ending the test program.
  signal(SIGPIPE, SIG_IGN);
  // The runtime folder is made accessible to its owner only, as XDG_RUNTIME_DIR requires.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
  const auto runtime = dir_.path() / "pulse";
  env_.push_back(std::make_unique<ScopedEnv>("XDG_RUNTIME_DIR", dir_.path().string()));
  env_.push_back(std::make_unique<ScopedEnv>("PULSE_RUNTIME_PATH", runtime.string()));
  env_.push_back(
      std::make_unique<ScopedEnv>("PULSE_SERVER", "unix:" + (runtime / "native").string()));
  env_.push_back(std::make_unique<ScopedEnv>(
      "PULSE_COOKIE", (dir_.path() / ".config" / "pulse" / "cookie").string()));
  start_server();
  wait_until_ready();
  writer_ = std::thread([this] { write_blocks(); });
}

PulseServer::~PulseServer() { stop(); }

void PulseServer::start_server() {
  // HOME is replaced so that the daemon's configuration and cookie land in the temporary folder,
  // where PULSE_COOKIE points. Every other variable is copied.
  std::vector<std::string> environment{"HOME=" + dir_.path().string()};
  for (char** entry = environ; *entry; ++entry) {
    if (std::strncmp(*entry, "HOME=", 5) != 0) environment.emplace_back(*entry);
  }
  // SIGTERM also ends a write blocked on a full pipe; SIGKILL after 5 s.
  server_.emplace(
      std::vector<std::string>{
          "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
          "--load=module-native-protocol-unix",
          "--load=module-null-sink " + sink_module_args(kSink, kSinkDescription),
          "--load=module-pipe-source " + mic_module_args(fifo())},
      ChildOptions{.output = dir_.path() / "pulseaudio.log",
                   .errors = dir_.path() / "pulseaudio.log",
                   .environment = std::move(environment),
                   .end_signal = SIGTERM,
                   .end_grace = 5000ms});
}

void PulseServer::wait_until_ready() {
  const bool ready = eventually(
      [&] {
        // A daemon that has already exited ends the polling early, and the check below tells that
        // case apart from readiness.
        if (server_->ended()) return true;
        if (!std::filesystem::exists(dir_.path() / "pulse" / "native")) return false;
        const auto sources = pactl({"list", "short", "sources"});
        return sources.status == 0 && !index_in_listing(sources.out, kMic).empty();
      },
      15s);
  // ~PulseServer does not run when the constructor throws, so stop() ends the daemon here after
  // its log has been read.
  if (ready && !server_->ended()) return;
  const std::string log = read_file(dir_.path() / "pulseaudio.log");
  stop();
  throw std::runtime_error("the PulseAudio test server did not start:\n" + log);
}

void PulseServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Clearing the queue drops unwritten blocks, so wait_until_fed waiters can return once the
    // current block is done.
    queue_.clear();
  }
  changed_.notify_all();
  // The daemon is ended before the join: its end closes the fifo's reader, so a writer blocked on
  // a full pipe gets an error and returns. A second stop() finds nothing left to end.
  server_.reset();
  if (writer_.joinable()) writer_.join();
  env_.clear();
}

void PulseServer::feed(std::vector<std::int16_t> samples, bool real_time) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back({std::move(samples), real_time});
  }
  changed_.notify_all();
}

bool PulseServer::wait_until_fed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Returns true only when the queue is empty and no block is mid-write. Returns false on timeout.
  return changed_.wait_for(lock, timeout, [&] { return queue_.empty() && !writing_; });
}

void PulseServer::write_blocks() {
  int fd = -1;
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    Block block = std::move(queue_.front());
    queue_.pop_front();
    // writing_ covers the unlocked write, so wait_until_fed cannot return between the pop and the
    // end of the block. Releasing the lock lets feed() and stop() proceed meanwhile.
    writing_ = true;
    lock.unlock();
    write_block(block, fd);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
  if (fd >= 0) close(fd);
}

// The pipe source holds the fifo open for reading, so opening it for writing never blocks; after
// an unload the fifo is gone (or a new one replaced it) and the fd is opened again. Each write is a
// whole number of samples below PIPE_BUF, hence atomic: the pipe source aborts the whole server
// when it reads a split frame.
void PulseServer::write_block(const Block& block, int& fd) {
  const auto start = Clock::now();
  for (std::size_t offset = 0; offset < block.samples.size(); offset += kBlockSamples) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // O_NONBLOCK makes open fail, instead of wait, when no reader holds the fifo. The rest of the
    // block is then dropped.
    if (fd < 0) fd = open(fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    fcntl(fd, F_SETFL, 0);  // blocking writes from here on
    const std::size_t count = std::min(kBlockSamples, block.samples.size() - offset);
    const auto* bytes = reinterpret_cast<const char*>(block.samples.data() + offset);
    std::size_t done = 0;
    while (done < count * 2) {
      const ssize_t wrote = write(fd, bytes + done, count * 2 - done);
      if (wrote < 0 && errno == EINTR) continue;
      // A failed write closes the fd and drops the rest of the block. The next block opens the
      // fifo again.
      if (wrote <= 0) {
        close(fd);
        fd = -1;
        return;
      }
      done += static_cast<std::size_t>(wrote);
    }
    if (block.real_time) {
      // This keeps the pace of a live microphone. At 16000 Hz, after the third piece (offset 320,
      // count 160) it sleeps until 480 samples' worth, 30 ms, after the block's start.
      std::this_thread::sleep_until(
          start + std::chrono::microseconds((offset + count) * 1'000'000 / kMicRate));
    }
  }
}

CommandResult PulseServer::pactl(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  // pactl reaches this daemon through the PULSE_SERVER and PULSE_COOKIE values set in the
  // constructor.
  return run_command(argv);
}

std::string PulseServer::pactl_ok(const std::vector<std::string>& args) const {
  auto result = pactl(args);
  if (result.status != 0) {
    std::string command = "pactl";
    for (const auto& arg : args) command += " " + arg;
    throw std::runtime_error(command + " failed");
  }
  return result.out;
}

void PulseServer::unload_mic() { pactl_ok({"unload-module", "module-pipe-source"}); }

void PulseServer::load_mic() {
  // The source is loaded again on the same fifo path, so write_block reopens it after a write
  // fails.
  pactl_ok({"load-module", "module-pipe-source", mic_module_args(fifo())});
}

std::string PulseServer::add_sink(const std::string& name, const std::string& description) {
  std::string index =
      pactl_ok({"load-module", "module-null-sink", sink_module_args(name, description)});
  while (!index.empty() && std::isspace(static_cast<unsigned char>(index.back()))) index.pop_back();
  // load-module prints the new module's index and a newline. For "25\n" this returns "25", which
  // unload_module takes.
  return index;
}

void PulseServer::unload_module(const std::string& index) { pactl_ok({"unload-module", index}); }

void PulseServer::set_default_sink(const std::string& name) {
  pactl_ok({"set-default-sink", name});
}

// "Volume: front-left: 9830 /  15% / -49.44 dB,   front-right: 9830 /  15% / -49.44 dB ..."
void PulseServer::pause() const {
  // A stopped daemon reads nothing from the fifo, so the writer blocks once the pipe fills, until
  // resume().
  if (server_) kill(server_->pid(), SIGSTOP);
}

void PulseServer::resume() const {
  if (server_) kill(server_->pid(), SIGCONT);
}

std::vector<std::uint32_t> PulseServer::sink_volumes(const std::string& sink) const {
  const std::string out = pactl_ok({"get-sink-volume", sink});
  // Captures the raw value between a colon and a slash. The example above gives 9830 and 9830;
  // "Volume: front-left" does not match, since no digits follow its colon.
  static const std::regex raw_volume(R"(:\s*(\d+)\s*/)");
  std::vector<std::uint32_t> volumes;
  for (std::sregex_iterator it(out.begin(), out.end(), raw_volume), end; it != end; ++it) {
    volumes.push_back(static_cast<std::uint32_t>(std::stoul((*it)[1].str())));
  }
  return volumes;
}

bool PulseServer::sink_muted(const std::string& sink) const {
  return pactl_ok({"get-sink-mute", sink}).find("yes") != std::string::npos;
}

// A source output's short line: index, source index, client, driver, sample spec.
bool PulseServer::wait_for_recording_client(const std::string& source,
                                            std::chrono::milliseconds timeout) const {
  return eventually(
      [&] {
        // The source's index is looked up on each poll. An unlisted source gives "" and never
        // matches.
        const std::string index = index_in_listing(pactl_ok({"list", "short", "sources"}), source);
        std::istringstream lines(pactl_ok({"list", "short", "source-outputs"}));
        std::string line;
        while (std::getline(lines, line)) {
          std::istringstream fields(line);
          std::string output, source_index;
          fields >> output >> source_index;
          // For a line "7\t2\t..." the second field is "2", the index of the source being
          // recorded.
          if (!index.empty() && source_index == index) return true;
        }
        return false;
      },
      timeout);
}

Recording::Recording(const PulseServer& server, const std::string& source) {
  // Shared by every Recording in the process, so each gets its own file: recording-1.raw,
  // recording-2.raw, and so on.
  static std::atomic<int> count{0};
  file_ = server.folder() / ("recording-" + std::to_string(++count) + ".raw");
  parec_.emplace(
      std::vector<std::string>{"parec", "--device=" + source, "--format=s16le", "--rate=16000",
                               "--channels=1", "--raw", "--latency-msec=20"},
      ChildOptions{.output = file_, .end_signal = SIGTERM, .end_grace = 5000ms});
  if (!server.wait_for_recording_client(source)) {
    stop();
    throw std::runtime_error("parec did not start recording " + source);
  }
}

Recording::~Recording() { stop(); }

std::vector<std::int16_t> Recording::stop() {
  // A second stop(), such as the destructor's after an explicit one, returns nothing.
  if (!parec_) return {};
  // parec is ended and reaped before its file is read.
  parec_.reset();
  return read_samples(file_);
}

}  // namespace lirra::testing
