// Presses or releases one key on the Xvfb keyboard device of $DISPLAY (real input, as a player's
// key press is), for the tests of the real program:  tarn-xkey KeyV press|release|tap
#include <cstdio>
#include <string_view>

#include "xtest_support.hpp"

int main(int argc, char** argv) {
  using namespace tarn;
  if (argc != 3) {
    std::fprintf(stderr, "usage: tarn-xkey WEB_KEY_CODE press|release|tap\n");
    return 2;
  }
  const auto key = platform::key_from_web_code(argv[1]);
  const std::string_view what = argv[2];
  if (!key || (what != "press" && what != "release" && what != "tap")) {
    std::fprintf(stderr, "tarn-xkey: unknown key or action\n");
    return 2;
  }
  input::x11test::Driver driver;
  if (!driver.connect() || driver.keycode(*key) == 0) {
    std::fprintf(stderr, "tarn-xkey: cannot drive the Xvfb keyboard\n");
    return 1;
  }
  if (what == "tap") driver.tap(*key);
  else driver.key(*key, what == "press");
  return 0;
}
