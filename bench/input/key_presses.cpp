// Presses and releases one key on the Xvfb keyboard device of $DISPLAY (real input, as a player's
// key press is) COUNT times, INTERVAL_MS apart plus up to half that again at random (so the presses
// do not keep step with the page's frames), holding each press 5 ms. Before each press it prints
// "press " and the time on the monotonic clock in nanoseconds (the clock of the web engine's
// performance.now and of Node's process.hrtime), for the key-to-page latency benchmark:
//   tarn-key-presses WEB_KEY_CODE COUNT INTERVAL_MS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "xtest_support.hpp"

int main(int argc, char** argv) {
  using namespace tarn;
  using namespace std::chrono;
  if (argc != 4) {
    std::fprintf(stderr, "usage: tarn-key-presses WEB_KEY_CODE COUNT INTERVAL_MS\n");
    return 2;
  }
  const auto key = platform::key_from_web_code(argv[1]);
  const int count = std::atoi(argv[2]);
  const int interval = std::atoi(argv[3]);
  if (!key || count < 0 || interval < 10) {
    std::fprintf(stderr, "tarn-key-presses: unknown key, or a count or interval out of range\n");
    return 2;
  }
  input::x11test::Driver driver;
  if (!driver.connect() || driver.keycode(*key) == 0) {
    std::fprintf(stderr, "tarn-key-presses: cannot drive the Xvfb keyboard\n");
    return 1;
  }
  std::minstd_rand random(12345);
  std::uniform_int_distribution<int> jitter(0, interval / 2);
  for (int i = 0; i < count; ++i) {
    const auto at = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
    driver.key(*key, true);
    std::printf("press %lld\n", static_cast<long long>(at));
    std::fflush(stdout);
    std::this_thread::sleep_for(milliseconds(5));
    driver.key(*key, false);
    std::this_thread::sleep_for(milliseconds(interval - 5 + jitter(random)));
  }
  return 0;
}
