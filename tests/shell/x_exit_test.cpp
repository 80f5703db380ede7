// The X server goes away while the task pool's workers are inside TLS exchanges.
//
// Qt's X11 platform calls exit() when its connection to the X server breaks, with the workers in
// the middle of HTTPS requests to the service (here the local companion service, in a process of
// its own, each request on a new connection so that handshakes never stop). Nothing that exit()
// tears down may be in use by them: TLS state freed under a worker crashes the program (or, in a
// sanitizer build, is reported). A function that runs after every exit handler and static
// destructor keeps the workers going for a while and then ends the process with status 0 only when
// they still completed exchanges; a crash or a sanitizer report ends it otherwise.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "private_display.hpp"
#include "tarn/fake/fake_service.hpp"
#include "tarn/platform/curl_http.hpp"
#include "tarn/platform/tasks.hpp"
#include "tarn/shell/dispatcher.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarn;

std::atomic<int> g_exchanges{0};  // TLS exchanges answered by the service
std::atomic<bool> g_x_killed{false};
char g_work[4096];  // the service's certificate folder, removed at the end

void finish(int status) {
  std::error_code ignored;
  std::filesystem::remove_all(g_work, ignored);
  std::_Exit(status);
}

// Runs after every exit handler and static destructor (one of the program's own ELF destructors,
// which exit runs last), only when the X server's end brought the program here.
__attribute__((destructor)) void workers_run_on() {
  if (!g_x_killed) return;
  const int before = g_exchanges.load();
  std::this_thread::sleep_for(1500ms);  // long enough for a sanitizer report to be written whole
  if (g_exchanges.load() == before) {
    std::fputs("no TLS exchange completed after exit: the test saw nothing\n", stderr);
    finish(2);
  }
  std::fprintf(stderr, "%d TLS exchanges completed after exit; none crashed\n", g_exchanges.load() - before);
  finish(0);
}

// The local companion service in a child process (before any thread starts): its port, or 0.
std::uint16_t start_service(const std::filesystem::path& cert_dir) {
  int ready[2];
  if (::pipe(ready) != 0) return 0;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return 0;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
    ::close(ready[0]);
    fake::FakeServiceOptions options;
    options.cert_dir = cert_dir;
    auto service = fake::FakeService::start(options);
    std::uint16_t port = service ? (*service)->port() : 0;
    (void)!::write(ready[1], &port, sizeof port);
    ::close(ready[1]);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  std::uint16_t port = 0;
  if (::read(ready[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(ready[0]);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  std::snprintf(g_work, sizeof g_work, "%s", (std::filesystem::temp_directory_path() / "tarn-x-exit-XXXXXX").c_str());
  if (!::mkdtemp(g_work)) return 2;
  const std::filesystem::path work = g_work;
  const std::uint16_t port = start_service(work);
  if (port == 0) {
    std::fputs("the local companion service did not start\n", stderr);
    finish(2);
  }
  // Left alive as the real program leaves its display and pool when a library calls exit().
  auto* display = new tarn::testing::PrivateDisplay();
  if (!display->ok()) {
    std::fputs("no private X server (Xvfb)\n", stderr);
    finish(77);
  }
  ::setenv("DISPLAY", display->name().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  auto* app = new QGuiApplication(argc, argv);

  platform::CurlOptions options;
  options.extra_ca_file = (work / "ca.pem").string();
  options.connect_timeout = 5s;
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/api/map/assets";
  const std::size_t workers = tarn::shell::task_workers_needed();
  auto* pool = new platform::TaskPool(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    pool->spawn([options, url] {
      for (;;) {
        platform::HttpRequest request;
        request.url = url;
        request.timeout = 5000ms;
        // A client of its own each time: a new connection, a new handshake.
        auto answer = platform::make_curl_http_client(options)->execute(request);
        if (answer && answer->status > 0) ++g_exchanges;
      }
    });
  }

  // Once the workers are busy, the X server ends; Qt then calls exit().
  const pid_t xvfb = display->server_pid();
  auto* poll = new QTimer();
  const auto until = std::chrono::steady_clock::now() + 30s;
  QObject::connect(poll, &QTimer::timeout, [xvfb, until] {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "%s\n", g_x_killed ? "the X server's end did not end the program"
                                                : "the workers completed no TLS exchange");
      finish(3);
    }
    if (!g_x_killed && g_exchanges.load() >= 40) {
      g_x_killed = true;
      ::kill(xvfb, SIGKILL);
    }
  });
  poll->start(5);
  app->exec();
  std::fputs("the event loop ended without exit()\n", stderr);
  finish(3);
}
