// At exit the task pool's workers touch nothing that exit destroys.
//
// Service commands are dispatched without pause to the task pool's workers, each answered by a
// service that alternately fails and answers, so that a worker is always inside a command: the
// command table, the session token, the record of service failures. The program then calls exit()
// with the application still alive, as a library does on a fatal error of its own (Xlib on a
// broken connection). A worker may wait on the network for many seconds, so exit does not wait
// for it; instead nothing it reaches may be destroyed. A function that runs after every static
// destructor keeps the workers going for a while: a sanitizer build reports any use of what exit
// freed, and any answer then that is not the service's own ends the program with status 1.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "memory_credentials.hpp"
#include "tarn/account/build_info.hpp"
#include "tarn/account/services.hpp"
#include "tarn/account/token.hpp"
#include "tarn/platform/http.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/platform/tasks.hpp"
#include "tarn/shell/app_state.hpp"
#include "tarn/shell/dispatcher.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tarn;

std::atomic<int> g_answers{0};
std::atomic<int> g_wrong{0};
std::atomic<bool> exiting{false};

// Fails every other request, so that each request is written down as a failure or as answering again.
class FlakyService final : public platform::HttpClient {
 public:
  Result<platform::HttpResponse> execute(const platform::HttpRequest&, const platform::HttpStream*) override {
    std::this_thread::sleep_for(200us);
    if (calls_.fetch_add(1) % 2 == 0) return fail("Connection refused after 1 ms");
    platform::HttpResponse response;
    response.status = 200;
    response.body = R"({"friends":[]})";
    return response;
  }

 private:
  std::atomic<unsigned> calls_{0};
};

class CountingResponder final : public platform::CommandResponder {
 protected:
  void deliver(bool accepted, Json answer) override {
    static constexpr std::string_view kAnswers[] = {
        R"({"friends":[]})", R"("request failed: Connection refused after 1 ms")",
        R"("command `friends_list` is busy: too many earlier calls are still waiting for an answer")"};
    const std::string text = answer.dump();
    if (std::find(std::begin(kAnswers), std::end(kAnswers), text) == std::end(kAnswers) ||
        accepted != (text == kAnswers[0]))
      ++g_wrong;
    ++g_answers;
  }
};

// Runs after every static destructor and every exit handler (it is one of the program's own ELF
// destructors, which exit runs last).
__attribute__((destructor)) void workers_run_on() {
  if (!exiting) return;
  const int before = g_answers.load();
  std::this_thread::sleep_for(1000ms);  // long enough for a sanitizer report to be written whole
  if (g_answers.load() == before) {
    std::fputs("no worker answered after exit: the test saw nothing\n", stderr);
    std::_Exit(2);
  }
  if (g_wrong.load() != 0) {
    std::fprintf(stderr, "%d answers were not the service's own\n", g_wrong.load());
    std::_Exit(1);
  }
}

}  // namespace

int main() {
  // Left alive as the real program's is when a library calls exit().
  auto* app = new std::shared_ptr<platform::MemoryApp>(platform::MemoryApp::create());
  (*app)->manage_app_state(std::make_shared<shell::AppState>());
  (*app)->task_pool = std::make_shared<platform::TaskPool>(shell::task_workers_needed());
  account::set_credential_store(std::make_shared<tarn::test::MemoryCredentials>());
  account::set_http_client(std::make_shared<FlakyService>());
  account::set_service_base_url("https://127.0.0.1:9");
  if (!account::save_session_token("header.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.sig")) {
    std::fputs("the session token was not saved\n", stderr);
    return 2;
  }
  // Calls until the process ends; never joined.
  std::thread([app] {
    for (;;) {
      platform::CommandCall call{"friends_list", Json::object(), "hud", *app, std::make_shared<CountingResponder>()};
      shell::dispatch_command(call);
      std::this_thread::sleep_for(50us);
    }
  }).detach();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (g_answers < 200 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  if (g_answers < 200) {
    std::fputs("the workers answered no calls\n", stderr);
    return 2;
  }
  exiting = true;
  std::exit(0);  // as a library does, with the workers busy
}
