// At exit the map asset server's thread is stopped before the process-wide state it uses goes away.
//
// A client asks for a cached layer without pause while the program returns from main. A sentinel
// whose destructor runs during exit after every handler registered later (stopping the asset
// server is one) and before older statics are destroyed marks the moment: if a thread of the
// server still runs then, or the server still answers after it, the program ends with status 1
// (and a sanitizer build reports the use of the freed statics that the file-name rule read: the
// first request makes them, after the server started, as in the program).
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "busy_server.hpp"
#include "tarn/minimap/server.hpp"

namespace {

using namespace tarn;

std::atomic<int> answered{0};

struct Sentinel {
  ~Sentinel() { test::check_stopped_at_exit("asset server", "map-assets", answered); }
};

}  // namespace

int main() {
  static Sentinel sentinel;  // destroyed after handlers registered from here on, before older statics
  const auto dir = std::filesystem::temp_directory_path() / ("tarn-map-exit-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "base.png") << "not really a picture";
  auto port = minimap::start_map_asset_server(dir);
  if (!port) {
    std::fputs("the asset server did not start\n", stderr);
    return 2;
  }
  // Asks until the process ends; once the folder is gone, the answers are 404.
  test::keep_asking(*port, "GET /base.png HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) + "\r\n\r\n",
                    answered, false);
  const int status = test::exit_while_busy("asset server", "map-assets", answered);
  std::filesystem::remove_all(dir);
  return status;  // exit while the server is busy
}
