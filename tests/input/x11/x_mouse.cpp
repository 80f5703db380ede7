// Moves the pointer of the X server in DISPLAY with its own mouse device (real motion, not made
// through XTEST): COUNT steps of (DX, DY) pixels, INTERVAL_MS apart.
//   tarn-x-mouse DX DY COUNT INTERVAL_MS
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "xtest_support.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s DX DY COUNT INTERVAL_MS\n", argv[0]);
    return 2;
  }
  const int dx = std::atoi(argv[1]);
  const int dy = std::atoi(argv[2]);
  const int count = std::atoi(argv[3]);
  const int interval = std::atoi(argv[4]);
  tarn::input::x11test::Driver driver;
  if (!driver.connect()) {
    std::fprintf(stderr, "tarn-x-mouse: no X server with the Xvfb mouse and XTEST\n");
    return 1;
  }
  for (int i = 0; i < count; ++i) {
    driver.move(dx, dy);
    std::this_thread::sleep_for(std::chrono::milliseconds(interval));
  }
  return 0;
}
