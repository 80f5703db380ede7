// The hook thread's cost of mouse motion on a private Xvfb: real moves (XTest on the Xvfb mouse)
// at 1,000 a second over a stand-in for the game with its cursor hidden, twice for some seconds
// (5 by default): first the hook thread's CPU time per move, the "mouse-delta" events and their
// sum against the moves made; then, traced with strace (which slows the thread), the X requests
// it wrote per second (one write per request, as a request that waits for its reply is sent at
// once). Last, the round trip of one pointer query on this server, for comparison.
//   tarn_input_motion_requests [seconds]
#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <array>
#include <memory>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tarn/input/actions.hpp"
#include "tarn/input/hook.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/platform/x11/x11.hpp"
#include "tarn/shell/app_state.hpp"
#include "xtest_support.hpp"

extern char** environ;

namespace {

using namespace tarn;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int thread_named(const std::string& name) {
  int found = 0;
  DIR* dir = opendir("/proc/self/task");
  while (auto* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    auto comm = read_file(std::string("/proc/self/task/") + entry->d_name + "/comm");
    if (comm == name + "\n") found = std::atoi(entry->d_name);
  }
  closedir(dir);
  return found;
}

// Time one thread has run on a CPU, in nanoseconds.
double thread_cpu_ns(int tid) {
  return std::atof(read_file("/proc/self/task/" + std::to_string(tid) + "/schedstat").c_str());
}

double pointer_query_micros() {
  auto* c = xcb_connect(nullptr, nullptr);
  const auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::vector<double> micros;
  for (int i = 0; i < 5000; ++i) {
    const auto start = Clock::now();
    std::free(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  xcb_disconnect(c);
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto xvfb = std::make_unique<input::x11test::Xvfb>();
  if (!xvfb->start()) {
    std::fprintf(stderr, "could not start Xvfb\n");
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  QGuiApplication qt(argc, argv);
  auto game = std::make_unique<input::x11test::Process>();
  if (!game->spawn(THEISLE_FAKE_PATH)) return 1;
  if (auto ready = game->read_line(5s); !ready || !ready->starts_with("ready ")) return 1;
  input::x11test::Driver driver;
  if (!driver.connect()) return 1;

  auto app = platform::MemoryApp::create();
  app->manage_app_state(std::make_shared<shell::AppState>());
  input::start_global_input(app, platform::x11::make_hook_backend());
  std::this_thread::sleep_for(200ms);
  const int tid = thread_named("global-input-ho");
  if (tid == 0) return 1;

  // Moves to and fro (the pointer stays away from the screen's edges), at 1,000 a second.
  const int moves = seconds * 1000;
  auto move_for = [&](bool traced) {
    std::array<long, 2> made{0, 0};
    const auto start = Clock::now();
    for (int i = 0; i < moves; ++i) {
      const int dx = (i / 100) % 2 ? -2 : 2, dy = (i / 150) % 2 ? -1 : 1;
      driver.move(dx, dy);
      made[0] += dx;
      made[1] += dy;
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000) * (i + 1));
      if (i % 50 == 0) QCoreApplication::processEvents();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: %d moves in %.2f s (%.0f/s)\n", traced ? "traced" : "untraced", moves, elapsed, moves / elapsed);
    std::this_thread::sleep_for(100ms);
    return std::make_pair(made, elapsed);
  };

  const double cpu_before = thread_cpu_ns(tid);
  app->clear_events();
  const auto [made, elapsed_untraced] = move_for(false);
  const double cpu_ns = thread_cpu_ns(tid) - cpu_before;
  long dx = 0, dy = 0;
  const auto events = app->events_named("mouse-delta");
  for (const auto& e : events) {
    dx += e.payload["dx"].get<long>();
    dy += e.payload["dy"].get<long>();
  }
  std::printf("hook thread CPU: %.1f us per move\n", cpu_ns / 1000 / moves);
  std::printf("mouse-delta: %zu events (%.0f/s), sum (%ld, %ld), moves made (%ld, %ld)\n", events.size(),
              events.size() / elapsed_untraced, dx, dy, made[0], made[1]);

  const auto trace = "/tmp/tarn-motion-requests-" + std::to_string(getpid()) + ".strace";
  const std::string tid_text = std::to_string(tid);
  const char* strace_argv[] = {"strace", "-qq", "-e", "trace=write,writev,sendmsg,sendto", "-o", trace.c_str(),
                               "-p", tid_text.c_str(), nullptr};
  pid_t strace_pid = -1;
  if (posix_spawnp(&strace_pid, "strace", nullptr, nullptr, const_cast<char**>(strace_argv), environ) != 0) {
    std::fprintf(stderr, "could not start strace\n");
    return 1;
  }
  std::this_thread::sleep_for(500ms);  // attached
  const auto [made_traced, elapsed] = move_for(true);
  (void)made_traced;
  kill(strace_pid, SIGINT);
  waitpid(strace_pid, nullptr, 0);
  std::size_t writes = 0;
  {
    std::ifstream lines(trace);
    for (std::string line; std::getline(lines, line);) ++writes;
  }
  std::remove(trace.c_str());
  std::printf("hook thread X requests: %zu in all, %.1f per second, %.3f per move\n", writes, writes / elapsed,
              static_cast<double>(writes) / moves);
  std::printf("one pointer query round trip: %.1f us (median of 5,000)\n", pointer_query_micros());
  std::fflush(stdout);
  // The hook thread keeps running: end without tearing anything down under it.
  game.reset();
  xvfb.reset();
  std::_Exit(0);
}
