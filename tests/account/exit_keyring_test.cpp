// Exit while the sign-in callback thread is held up in a keyring call that does not come back.
//
// A credential store whose save waits until it is let go stands in for a keyring that shows a
// prompt nobody answers. A sign-in is started and a valid callback sent: the callback thread goes
// into the save and stays there. The program then returns from main. Exit must not wait for that
// thread beyond its bound: a watchdog ends the program with status 1 when exit still runs long after
// it. At the very end of exit, once every static has been destroyed, the save is let go with an
// error, as a keyring that gives up would; the thread must then touch nothing that exit destroyed
// (a sanitizer build reports the use of the freed answer pages) and end by itself (status 1
// otherwise).
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "eventually.hpp"
#include "raw_http.hpp"
#include "tarn/account/login.hpp"
#include "tarn/account/services.hpp"
#include "tarn/platform/credentials.hpp"
#include "tarn/platform/memory_app.hpp"

namespace {

using namespace tarn;
using namespace std::chrono_literals;

// Far beyond the bound that exit keeps, so that only a wait without a bound trips it.
constexpr auto kExitLimit = 30s;

class StuckKeyring : public platform::CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(std::string_view, std::string_view) override {
    return std::optional<std::string>();
  }
  Status set_password(std::string_view, std::string_view, std::string_view) override {
    std::unique_lock lock(mutex_);
    saver_ = static_cast<pid_t>(::syscall(SYS_gettid));
    entered_.notify_all();
    released_.wait(lock, [this] { return let_go_; });
    return fail("the keyring gave up");
  }
  Status delete_password(std::string_view, std::string_view) override { return ok(); }

  // The thread inside the save, once one is.
  pid_t wait_for_saver(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    entered_.wait_for(lock, limit, [this] { return saver_ != 0; });
    return saver_;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    let_go_ = true;
    released_.notify_all();
  }
  pid_t saver() {
    std::lock_guard lock(mutex_);
    return saver_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable entered_, released_;
  pid_t saver_ = 0;
  bool let_go_ = false;
};

// Made once and never destroyed: it is used at the very end of exit.
StuckKeyring* keyring = new StuckKeyring;

// Runs after every static destructor and exit handler (the executable's own finalisers run last).
__attribute__((destructor)) void let_the_keyring_go() {
  const pid_t saver = keyring->saver();
  if (saver == 0) return;  // main ended before the callback came
  keyring->let_go();
  const auto task = std::filesystem::path("/proc/self/task") / std::to_string(saver);
  if (!test::eventually([&] { return !std::filesystem::exists(task); }, 10s, 1ms)) {
    std::fputs("the callback thread did not end once the keyring let it go\n", stderr);
    std::_Exit(1);
  }
}

std::uint16_t port_of(const std::string& login_url) {
  auto at = login_url.find("127.0.0.1%3A");
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(login_url.substr(at + 12)));
}

}  // namespace

int main() {
  account::set_credential_store(std::shared_ptr<platform::CredentialStore>(keyring, [](auto*) {}));
  auto app = platform::MemoryApp::create();
  if (auto started = account::start_login(*app); !started || app->opened_urls().empty()) {
    std::fputs("the sign-in did not start\n", stderr);
    return 2;
  }
  const std::string url = app->opened_urls().back();
  const std::uint16_t port = port_of(url);
  const std::string state = url.substr(url.find("&state=") + 7);
  // Kept open until the process ends: its answer never comes.
  auto* browser = new test::Raw(port);
  if (!browser->connected() ||
      !browser->send("GET /callback?token=a.b.c&state=" + state + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                     std::to_string(port) + "\r\n\r\n")) {
    std::fputs("the callback could not be sent\n", stderr);
    return 2;
  }
  if (keyring->wait_for_saver(10s) == 0) {
    std::fputs("the callback thread never reached the keyring\n", stderr);
    return 2;
  }
  std::thread([] {
    std::this_thread::sleep_for(kExitLimit);
    std::fputs("exit still waits for the callback thread held up in the keyring\n", stderr);
    std::_Exit(1);
  }).detach();
  return 0;  // exit while the callback thread waits in the keyring
}
