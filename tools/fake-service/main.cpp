// tarn-fake-service [--port N] [--cert-dir DIR] [--steam-id ID]
//                   [--voice-url wss://127.0.0.1:P --voice-keys-file FILE [--voice-room NAME]]
// Serves the companion's web service on https://127.0.0.1:N until interrupted. The companion must
// be built with TARN_SERVICE_BASE_URL=https://127.0.0.1:N and TARN_EXTRA_CA_FILE=DIR/ca.pem.
// With a voice room, the voice token points at it (signed with the first key of the keys file,
// lines "KEY: SECRET"). The key of the control paths is written to DIR/control.key.
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tarn/fake/fake_service.hpp"

namespace {
volatile std::sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

// The first "KEY: SECRET" line of a keys file.
bool read_first_key(const std::string& file, std::string& key, std::string& secret) {
  std::ifstream in(file);
  std::string line;
  auto trim = [](std::string s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '"')) s.erase(s.begin());
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '"')) s.pop_back();
    return s;
  };
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    key = trim(line.substr(0, colon));
    secret = trim(line.substr(colon + 1));
    return !key.empty() && !secret.empty();
  }
  return false;
}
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
    } else if (flag == "--voice-url") {
      options.voice.url = argv[i + 1];
    } else if (flag == "--voice-keys-file") {
      if (!read_first_key(argv[i + 1], options.voice.api_key, options.voice.api_secret)) {
        std::fprintf(stderr, "[fake-service] no \"KEY: SECRET\" line in %s\n", argv[i + 1]);
        return 2;
      }
    } else if (flag == "--voice-room") {
      options.voice.room = argv[i + 1];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--port N] [--cert-dir DIR] [--steam-id ID] [--voice-url URL --voice-keys-file FILE "
                   "[--voice-room NAME]]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!options.voice.url.empty() && options.voice.api_key.empty()) {
    std::fprintf(stderr, "[fake-service] --voice-url needs --voice-keys-file\n");
    return 2;
  }
  auto service = tarn::fake::FakeService::start(options);
  if (!service) {
    std::fprintf(stderr, "[fake-service] %s\n", service.error().c_str());
    return 1;
  }
  {
    // Only the owner may read the control key.
    const auto key_file = options.cert_dir / "control.key";
    ::umask(077);
    std::ofstream out(key_file, std::ios::trunc);
    out << (*service)->control_key() << "\n";
    ::chmod(key_file.c_str(), 0600);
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
