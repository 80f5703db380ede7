// The commands over a real task pool of the program's size, against a service that trickles one
// command's answers: that command's calls are bounded, every other command is still answered.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "memory_credentials.hpp"
#include "tarn/account/services.hpp"
#include "tarn/account/token.hpp"
#include "tarn/fake/fake_service.hpp"
#include "tarn/platform/curl_http.hpp"
#include "tarn/platform/memory_app.hpp"
#include "tarn/platform/tasks.hpp"
#include "tarn/shell/app_state.hpp"
#include "tarn/shell/dispatcher.hpp"

namespace tarn::shell {
namespace {

using namespace std::chrono_literals;

class WaitingResponder final : public platform::CommandResponder {
 public:
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return done_.wait_for(lock, limit, [&] { return answers_ > 0; });
  }
  int answers() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  std::optional<bool> ok() {
    std::lock_guard lock(mutex_);
    return ok_;
  }
  Json value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 protected:
  void deliver(bool accepted, Json answer) override {
    std::lock_guard lock(mutex_);
    ok_ = accepted;
    value_ = std::move(answer);
    ++answers_;
    done_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int answers_ = 0;
  std::optional<bool> ok_;
  Json value_;
};


TEST(CommandsOverASlowService, ATricklingServiceDoesNotStarveOtherCommands) {
  auto started = fake::FakeService::start();
  ASSERT_TRUE(started) << started.error();
  auto service = std::move(*started);
  platform::CurlOptions options;
  options.extra_ca_file = service->ca_file().string();
  account::set_http_client(platform::make_curl_http_client(options));
  account::set_service_base_url(service->base_url());
  account::set_credential_store(std::make_shared<tarn::test::MemoryCredentials>());
  ASSERT_TRUE(account::save_session_token("h.eyJzdGVhbUlkNjQiOiI3NjU2MTE5ODAwMDAwMDAwMSJ9.s"));

  auto app = platform::MemoryApp::create();
  app->manage_app_state(std::make_shared<AppState>());
  app->task_pool = std::make_shared<platform::TaskPool>(task_workers_needed());

  auto call = [&](std::string name, Json args = Json::object()) {
    auto responder = std::make_shared<WaitingResponder>();
    platform::CommandCall c{std::move(name), std::move(args), "hud", app, responder};
    EXPECT_TRUE(dispatch_command(c));
    return responder;
  };

  // The friends list trickles: one blank every 100 ms, for ever. Two minutes of the page's polls.
  service->inject("/api/desktop/friends", fake::Fault::trickle(100ms));
  std::vector<std::shared_ptr<WaitingResponder>> polls;
  for (int i = 0; i < 48; ++i) polls.push_back(call("friends_list"));
  ASSERT_TRUE(service->wait_for_requests("/api/desktop/friends", kCommandCallsAtOnce, 10s));

  // Every other command is still answered, at once.
  const std::vector<std::pair<std::string, Json>> others = {
      {"map_live", Json::object()},
      {"voice_token", Json::object()},
      {"voice_positions", Json::object()},
      {"dinosaur_live", Json::object()},
      {"map_prime_zones", Json::object()},
      {"map_annotations", Json::object()},
      {"friends_search", Json{{"q", "pter"}}},
      {"teleport_respond", Json{{"requestId", "tp-1"}, {"accept", false}}},
  };
  for (const auto& [name, args] : others) {
    SCOPED_TRACE(name);
    auto answer = call(name, args);
    ASSERT_TRUE(answer->wait(10s)) << "starved";
    EXPECT_EQ(answer->ok(), true) << answer->value().dump();
  }

  // The trickling command holds only its own bound of workers; the calls beyond its waiting line
  // are refused at once instead of piling up.
  EXPECT_EQ(service->hanging(), static_cast<int>(kCommandCallsAtOnce));
  std::size_t refused = 0;
  for (auto& poll : polls)
    if (poll->answers() == 1) {
      ++refused;
      EXPECT_EQ(poll->ok(), false);
      EXPECT_EQ(poll->value(),
                Json("command `friends_list` is busy: too many earlier calls are still waiting for an answer"));
    }
  EXPECT_EQ(refused, polls.size() - kCommandCallsAtOnce - kCommandCallsWaiting);

  // Once the service answers again, every waiting call is answered, each exactly once.
  service->clear("/api/desktop/friends");
  service->release("/api/desktop/friends");
  for (auto& poll : polls) {
    ASSERT_TRUE(poll->wait(30s));
    EXPECT_EQ(poll->answers(), 1);
  }

  app->task_pool.reset();  // waits for the workers
  account::set_http_client(nullptr);
  account::set_service_base_url("");
  account::set_credential_store(nullptr);
}

}  // namespace
}  // namespace tarn::shell
