// The desktop window's start and memory, measured on the real program under
// an X server (bench/window/run.sh provides Xvfb and a session bus).
//
// Each run starts `lunvar-desk` (which hands over to `lunvar-desk-window`)
// with a configuration of its own, polls the screen until the dashboard is
// painted, reads the program's start-up marks (LUNVAR_STARTUP_MARKS), waits
// until the window is idle and sums the memory of the program and its web
// engine processes. The dashboard counts as painted from the first screen
// that matches the settled screen at the end of the run (all but a few
// changing pixels such as the clock).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Ends the process through std::exit, which skips the clean-up at the end of main. The temporary
// folder therefore stays, and a program log named in the message can still be read.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "window_bench: %s\n", why.c_str());
  std::exit(1);
}

// Filled by Parse and constant afterwards. An empty shots or frames path switches that output off.
struct Options {
  fs::path program;  // lunvar-desk
  fs::path config;   // the configuration the program gets
  fs::path shots;    // where the settled screens go (PNG via ImageMagick)
  fs::path frames;   // where every distinct screen of the first run goes
  int runs = 5;
  double idleSeconds = 8;        // from the start to the memory figures
  std::vector<std::string> env;  // NAME=VALUE for the program
  std::string label = "run";
  bool markdown = false;
};

// ---- the screen --------------------------------------------------------------

struct Frame {
  // Taken just before the grab begins, so the time spent copying the screen does not count against
  // the program.
  double at = 0;  // seconds since the start
  int width = 0, height = 0;
  // One 0xRRGGBB value per pixel, row by row. Empty when the grab failed.
  std::vector<uint32_t> pixels;
};

// Keeps one X connection for all runs. The screen size is read once, so full frames have equal
// pixel counts and can be compared index by index.
class ScreenGrabber {
 public:
  ScreenGrabber() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) Fail("cannot open the display (run it through bench/window/run.sh)");
    root_ = DefaultRootWindow(display_);
    XWindowAttributes attrs{};
    XGetWindowAttributes(display_, root_, &attrs);
    width_ = attrs.width;
    height_ = attrs.height;
  }
  ~ScreenGrabber() { XCloseDisplay(display_); }

  Frame Grab(double at) {
    Frame f;
    f.at = at;
    f.width = width_;
    f.height = height_;
    XImage* image = XGetImage(display_, root_, 0, 0, width_, height_, AllPlanes, ZPixmap);
    // A failed grab gives a frame without pixels, which Differing reports as unlike any full
    // frame.
    if (!image) return f;
    f.pixels.resize(static_cast<size_t>(width_) * height_);
    for (int y = 0; y < height_; ++y) {
      uint32_t* row = f.pixels.data() + static_cast<size_t>(y) * width_;
      if (image->bits_per_pixel == 32) {
        // Rows are copied one at a time because bytes_per_line may include padding that the packed
        // destination does not have.
        std::memcpy(row, image->data + static_cast<size_t>(y) * image->bytes_per_line,
                    static_cast<size_t>(width_) * 4);
        // The top byte carries no colour and its content is not fixed. Without the mask, equal
        // colours could count as different pixels.
        for (int x = 0; x < width_; ++x) row[x] &= 0xFFFFFF;
      } else {
        // XGetPixel copes with the other pixel layouts, at the price of a call per pixel.
        for (int x = 0; x < width_; ++x)
          row[x] = static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF);
      }
    }
    // Frees the pixel data along with the XImage. Without it, a loop that grabs every few
    // milliseconds would soon fill the memory.
    XDestroyImage(image);
    return f;
  }

 private:
  Display* display_ = nullptr;
  Window root_{};
  int width_ = 0, height_ = 0;
};

size_t Differing(const Frame& a, const Frame& b) {
  // Frames of different size have no pixel pairs to compare. SIZE_MAX lies above any tolerance, so
  // they never pass as similar.
  if (a.pixels.size() != b.pixels.size()) return SIZE_MAX;
  size_t n = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) n += a.pixels[i] != b.pixels[i];
  return n;
}

// Writes a PPM next to the target and lets ImageMagick convert it. The PPM is deleted only after a
// successful conversion, so without the tool the picture remains in that form.
void WritePNG(const Frame& f, const fs::path& png) {
  const fs::path ppm = fs::path(png).replace_extension(".ppm");
  {
    // The inner block closes the stream, and so flushes it, before convert reads the file.
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << f.width << " " << f.height << "\n255\n";
    for (uint32_t p : f.pixels) {
      // Red, green, blue in that order: 0x336699 becomes the bytes 33 66 99.
      const char rgb[3] = {static_cast<char>(p >> 16), static_cast<char>(p >> 8),
                           static_cast<char>(p)};
      out.write(rgb, 3);
    }
  }
  const std::string cmd = "convert '" + ppm.string() + "' '" + png.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) == 0) fs::remove(ppm);
}

// ---- processes ---------------------------------------------------------------

pid_t Start(const Options& o, const fs::path& marks, const fs::path& log) {
  // The flags' variables first: the first of a name is the one that counts.
  std::vector<std::string> env(o.env.begin(), o.env.end());
  // Stands before the inherited variables, so a marks path already set in the benchmark's own
  // environment does not take precedence over this run's file.
  env.push_back("LUNVAR_STARTUP_MARKS=" + marks.string());
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  // These pointers lead into the strings of env, so env must not grow or change from here until
  // the spawn is done.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = o.program.string(), flag = "--config", config = o.config.string();
  char* argv[] = {program.data(), flag.data(), config.data(), nullptr};

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added, so descriptor 1 is already the log here. Both
  // outputs then share one file offset and do not overwrite each other.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  // Takes argv[0] as a path without searching PATH, and returns the error number itself, which is
  // why err and not errno goes to strerror.
  const int err = posix_spawn(&pid, argv[0], &files, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) Fail("cannot start " + program + ": " + std::strerror(err));
  return pid;
}

// Reads to the end rather than asking for the size, since /proc files report a size of 0. A file
// that cannot be opened gives an empty string, which the callers treat as a process without
// figures.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Parent of every process, from /proc/PID/stat.
std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = Slurp(entry.path() / "stat");
    // The command name stands in parentheses and may hold spaces or ')' itself, so the last ')'
    // ends it. From "42 (a) b) S 7" the rest is "S 7": state S, parent 7.
    const auto close = stat.rfind(')');
    // A process can end between the directory listing and the read; its empty text is skipped
    // here.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    out.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Walks one snapshot of the process table with a stack, root first. A process whose parent has
// already exited hangs under another parent by then and is not found through root.
std::vector<pid_t> WithDescendants(pid_t root) {
  const auto children = ChildrenByParent();
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    out.push_back(p);
    auto [lo, hi] = children.equal_range(p);
    for (auto it = lo; it != hi; ++it) todo.push_back(it->second);
  }
  return out;
}

// "Key: value" fields of a /proc file, first number of each.
std::map<std::string, long> Fields(const fs::path& file) {
  std::map<std::string, long> out;
  std::istringstream in(Slurp(file));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // atol skips the blanks and stops at the unit, so "VmRSS:  2048 kB" gives 2048. A value that
    // is not a number gives 0.
    out[line.substr(0, colon)] = std::atol(line.c_str() + colon + 1);
  }
  return out;
}

// RSS counts a shared page fully in each process, while PSS splits it among the processes that map
// it. Sums over several processes are therefore only free of double counting with PSS.
struct ProcessMemory {
  std::string name;
  double rss = 0, pss = 0, anon = 0, file = 0;  // MiB
  long threads = 0;
};

std::vector<ProcessMemory> Memory(pid_t root) {
  std::vector<ProcessMemory> out;
  for (pid_t p : WithDescendants(root)) {
    const fs::path dir = "/proc/" + std::to_string(p);
    // The maps are not const because operator[] adds a 0 for an absent field, so a process that
    // has just ended yields zeros instead of an error.
    auto status = Fields(dir / "status");
    auto rollup = Fields(dir / "smaps_rollup");
    ProcessMemory m;
    m.name = Slurp(dir / "comm");
    if (!m.name.empty() && m.name.back() == '\n') m.name.pop_back();
    // The kernel gives these fields in kB; 2048 becomes 2.0 MiB.
    m.rss = status["VmRSS"] / 1024.0;
    m.anon = status["RssAnon"] / 1024.0;
    // Shared memory is added to the file-backed part, so that anon and file together make up the
    // RSS.
    m.file = (status["RssFile"] + status["RssShmem"]) / 1024.0;
    m.threads = status["Threads"];
    m.pss = rollup["Pss"] / 1024.0;
    out.push_back(m);
  }
  return out;
}

// Asks with SIGTERM and waits up to 10 s, then kills the whole tree. Either way the child is
// reaped before the next run starts.
void Stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto until = Clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      // The tree is collected while the root still lives, because its children could no longer be
      // found through it afterwards. The list includes the root, so the blocking wait that follows
      // comes to an end.
      for (pid_t p : WithDescendants(pid)) ::kill(p, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The web engine's processes end with their parent; give them the moment.
  std::this_thread::sleep_for(300ms);
}

// ---- one run -----------------------------------------------------------------

struct Run {
  // Holds both the steps seen on the screen and the program's own marks, keyed by name. A step
  // that did not occur has no entry.
  std::map<std::string, double> steps;  // seconds since the start
  std::vector<ProcessMemory> memory;
};

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Measures one start from spawn to stop. The memory figures and the settled screen need the living
// program, so both are taken before Stop; the search for the painted dashboard has to wait until
// the settled screen is known.
Run RunOnce(const Options& o, ScreenGrabber& screen, const fs::path& work, int index) {
  const fs::path marks = work / ("marks-" + std::to_string(index));
  const fs::path log = work / ("program-" + std::to_string(index) + ".log");
  fs::remove(marks);
  // Grabbed before the start, so that the first change is measured against the screen without the
  // program.
  const Frame before = screen.Grab(0);
  const auto t0 = Clock::now();
  const pid_t pid = Start(o, marks, log);

  // Every screen that differs from the one before, until the idle point.
  std::vector<Frame> frames;
  const auto idle = t0 + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(o.idleSeconds));
  while (Clock::now() < idle) {
    Frame f = screen.Grab(Seconds(t0, Clock::now()));
    if (Differing(f, frames.empty() ? before : frames.back()) > 0) frames.push_back(std::move(f));
    int status = 0;
    // Returns pid only once the child has ended. The process started here must therefore live
    // until the idle point; a launcher that left the work to a child and exited would end the
    // benchmark.
    if (::waitpid(pid, &status, WNOHANG) == pid)
      Fail("the program ended early; see " + log.string());
    // This pause plus the duration of a grab is the resolution of the screen times.
    std::this_thread::sleep_for(5ms);
  }
  Run run;
  run.memory = Memory(pid);
  const Frame settled = screen.Grab(Seconds(t0, Clock::now()));
  Stop(pid);

  if (!o.shots.empty()) {
    fs::create_directories(o.shots);
    WritePNG(settled, o.shots / (o.label + "-" + std::to_string(index) + ".png"));
  }
  if (!o.frames.empty() && index == 0) {
    fs::create_directories(o.frames);
    for (const auto& f : frames) {
      char name[32];
      // Milliseconds padded to five digits, so names sort by time: 0.1234 s becomes 00123.png.
      std::snprintf(name, sizeof name, "%05.0f.png", f.at * 1e3);
      WritePNG(f, o.frames / name);
    }
  }
  // The dashboard: the first screen within 1 % of the settled one (the
  // chart's time labels and the scroll bar's fading change after it).
  const size_t tolerance = settled.pixels.size() / 100;
  if (!frames.empty()) run.steps["screen: first change"] = frames.front().at;
  for (const auto& f : frames) {
    // On a 1920x1080 screen, 2073600 pixels allow 20736 differing ones. The frames are in time
    // order, so the first hit is the earliest; without a hit the step is left out.
    if (Differing(f, settled) <= tolerance) {
      run.steps["screen: dashboard painted"] = f.at;
      break;
    }
  }
  // The program's marks are steady-clock microseconds, as is t0.
  const double start = std::chrono::duration<double>(t0.time_since_epoch()).count();
  std::istringstream in(Slurp(marks));
  for (std::string line; std::getline(in, line);) {
    // The last blank separates name and time, so names may contain blanks. With a start at 5.0 s,
    // "window shown 5250000" gives the step "window shown" at 0.25 s.
    const auto space = line.rfind(' ');
    if (space == std::string::npos) continue;
    run.steps[line.substr(0, space)] = std::atoll(line.c_str() + space + 1) / 1e6 - start;
  }
  return run;
}

// ---- the report --------------------------------------------------------------

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  // An even count averages the two middle values: 1, 2, 4, 10 gives 3.
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Needs at least one run, since the minimum and maximum of the totals are dereferenced; Parse
// ensures that.
void Report(const Options& o, const std::vector<Run>& runs) {
  // Steps in the order of their median time.
  std::map<std::string, std::vector<double>> steps;
  // A step missing from a run adds no sample, so its median covers only the runs that had it.
  for (const auto& r : runs)
    for (const auto& [name, at] : r.steps) steps[name].push_back(at);
  std::vector<std::pair<double, std::string>> order;
  for (const auto& [name, ats] : steps) order.emplace_back(Median(ats), name);
  std::sort(order.begin(), order.end());

  std::printf("%s: %zu runs, times in ms since the program started\n", o.label.c_str(),
              runs.size());
  if (o.markdown) std::printf("\n| step | median | min | max |\n|---|---:|---:|---:|\n");
  for (const auto& [median, name] : order) {
    const auto& v = steps[name];
    const double lo = *std::min_element(v.begin(), v.end());
    const double hi = *std::max_element(v.begin(), v.end());
    if (o.markdown)
      std::printf("| %s | %.0f | %.0f | %.0f |\n", name.c_str(), median * 1e3, lo * 1e3, hi * 1e3);
    else
      std::printf("  %-32s %7.0f  (%.0f-%.0f, %zu runs)\n", name.c_str(), median * 1e3, lo * 1e3,
                  hi * 1e3, v.size());
  }

  // Memory: per process name, medians over the runs.
  std::map<std::string, std::vector<ProcessMemory>> byName;
  std::vector<double> rss, pss, threads;
  for (const auto& r : runs) {
    double sr = 0, sp = 0, st = 0;
    for (const auto& m : r.memory) {
      // Processes of the same name are separate samples. Two with 40 and 60 MiB in a single run
      // show as 50 in their row, but add 100 to the total.
      byName[m.name].push_back(m);
      sr += m.rss;
      sp += m.pss;
      st += m.threads;
    }
    // Totals are summed per run before the median is taken, so the last row need not equal the sum
    // of the rows above it.
    rss.push_back(sr);
    pss.push_back(sp);
    threads.push_back(st);
  }
  std::printf("\nmemory %.0f s after the start (MiB, medians):\n", o.idleSeconds);
  if (o.markdown)
    std::printf(
        "\n| process | RSS | PSS | anonymous | file-backed | threads "
        "|\n|---|---:|---:|---:|---:|---:|\n");
  for (const auto& [name, ms] : byName) {
    auto med = [&](auto field) {
      std::vector<double> v;
      for (const auto& m : ms) v.push_back(static_cast<double>(field(m)));
      return Median(v);
    };
    const double r = med([](auto&m) { return m.rss; }), p = med([](auto&m) { return m.pss; }),
                 a = med([](auto&m) { return m.anon; }), f = med([](auto&m) { return m.file; }),
                 t = med([](auto&m) { return m.threads; });
    if (o.markdown)
      std::printf("| %s | %.1f | %.1f | %.1f | %.1f | %.0f |\n", name.c_str(), r, p, a, f, t);
    else
      std::printf("  %-20s RSS %6.1f  PSS %6.1f  anon %6.1f  file %6.1f  threads %3.0f\n",
                  name.c_str(), r, p, a, f, t);
  }
  if (o.markdown)
    std::printf("| together | %.1f | %.1f | | | %.0f |\n", Median(rss), Median(pss),
                Median(threads));
  else
    std::printf("  %-20s RSS %6.1f  PSS %6.1f  (min-max RSS %.1f-%.1f)  threads %3.0f\n",
                "together", Median(rss), Median(pss), *std::min_element(rss.begin(), rss.end()),
                *std::max_element(rss.begin(), rss.end()), Median(threads));
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it as a flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Fail(a + " needs a value");
      return argv[++i];
    };
    if (a == "--program")
      o.program = value();
    else if (a == "--config")
      o.config = value();
    else if (a == "--shots")
      o.shots = value();
    else if (a == "--frames")
      o.frames = value();
    else if (a == "--runs")
      o.runs = std::stoi(value());
    else if (a == "--idle")
      o.idleSeconds = std::stod(value());
    else if (a == "--env")
      o.env.push_back(value());
    else if (a == "--label")
      o.label = value();
    else if (a == "--markdown")
      o.markdown = true;
    else
      Fail("unknown flag " + a);
  }
  if (o.program.empty() || o.config.empty()) Fail("--program and --config are needed");
  // Report cannot work on an empty list of runs.
  if (o.runs < 1) Fail("--runs must be at least 1");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  ScreenGrabber screen;
  // mkdtemp replaces the X characters in place, so this must be a writable array and not a pointer
  // to a literal.
  char tmpl[] = "/tmp/window_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) Fail("cannot make a temporary folder");
  const fs::path work = tmpl;
  std::vector<Run> runs;
  for (int i = 0; i < o.runs; ++i) runs.push_back(RunOnce(o, screen, work, i));
  Report(o, runs);
  fs::remove_all(work);
  return 0;
}
