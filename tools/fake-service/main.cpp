// tarn-fake-service [--port N] [--cert-dir DIR] [--steam-id ID]
// Serves the companion's web service on https://127.0.0.1:N until interrupted. The companion must
// be built with TARN_SERVICE_BASE_URL=https://127.0.0.1:N and TARN_EXTRA_CA_FILE=DIR/ca.pem.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tarn/fake/fake_service.hpp"

namespace {
volatile std::sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  tarn::fake::FakeServiceOptions options;
  options.cert_dir = "fake-service-certs";
  options.port = 8443;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--port") {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    } else if (flag == "--cert-dir") {
      options.cert_dir = argv[i + 1];
    } else if (flag == "--steam-id") {
      options.steam_id = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--cert-dir DIR] [--steam-id ID]\n", argv[0]);
      return 2;
    }
  }
  auto service = tarn::fake::FakeService::start(options);
  if (!service) {
    std::fprintf(stderr, "[fake-service] %s\n", service.error().c_str());
    return 1;
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "[fake-service] listening on %s (test authority %s)\n", (*service)->base_url().c_str(),
               (*service)->ca_file().c_str());
  while (!stop) {
    struct timespec t{0, 100'000'000};
    nanosleep(&t, nullptr);
  }
  return 0;
}
