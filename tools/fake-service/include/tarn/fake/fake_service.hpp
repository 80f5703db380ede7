// A fake of the companion's web service for tests and local runs: HTTPS on 127.0.0.1, answers
// for every path the companion uses, a request log and per-path fault injection.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarn/platform/result.hpp"

namespace tarn::fake {

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target up to "?"
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  int connection = 0;  // which connection carried it (numbered from 1 in order of arrival)

  // First header with this name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // Every header name, in the order sent.
  std::vector<std::string> header_names() const;
};

// What a path answers instead of its normal answer.
struct Fault {
  enum class Kind { answer, hang, reset_mid_body, redirect, trickle };
  Kind kind = Kind::answer;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;
  std::chrono::milliseconds interval{0};

  // A fixed answer: any status, any body (non-JSON and empty bodies included).
  static Fault answer(int status, std::string body, std::string content_type = "application/json");
  static Fault non_json(int status = 200) { return answer(status, "<html><body>oops</body></html>", "text/html"); }
  static Fault empty(int status = 200) { return answer(status, "", "application/json"); }
  // Accepts the request and sends nothing until `release` (or the service stops).
  static Fault hang();
  // Sends the head and half of a JSON body, then resets the connection.
  static Fault reset_mid_body();
  static Fault redirect(std::string location, int status = 302);
  // Sends a 200 head announcing a large JSON body, then one blank of it every `interval`, until
  // `release` (or the service stops) closes the connection: a service that never finishes.
  static Fault trickle(std::chrono::milliseconds interval);
};

// One player of the voice world that the voice records describe (world units; `yaw` in degrees).
struct VoicePlayer {
  std::string user_id;  // the player's identity in the voice room
  std::string display_name;
  double x = 0, y = 0, yaw = 0;
  double audible_radius_units = 100;  // within this distance the player, speaking, is heard
  bool can_broadcast_all = false;
  bool vc_muted = false;  // muted by staff
};

// The local voice room that the voice token points at.
struct VoiceRoomOptions {
  std::string url;  // "wss://127.0.0.1:PORT"; empty: no room, the voice records say not connected
  std::string api_key;
  std::string api_secret;
  std::string room = "tarn";
};

struct FakeServiceOptions {
  // Where the test authority ("ca.pem") and the server's certificate and key are kept. Empty: a
  // new temporary folder. Existing files there are reused when they are still valid.
  std::filesystem::path cert_dir;
  std::uint16_t port = 0;  // 0: chosen by the system
  // The Steam ID carried in the session tokens that the sign-in page issues.
  std::string steam_id = "76561198000000001";
  VoiceRoomOptions voice;
};

class FakeService {
 public:
  static Result<std::unique_ptr<FakeService>> start(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  std::uint16_t port() const;
  std::string base_url() const;  // "https://127.0.0.1:PORT"
  std::filesystem::path ca_file() const;

  // Fault injection by path (the target without its query); a fault stays until cleared.
  void inject(std::string path, Fault fault);
  void clear(std::string_view path);
  void clear_all();
  // Lets every request hanging on this path go on (they then get their normal answer).
  void release(std::string_view path);
  // Requests that hang right now.
  int hanging() const;

  // Tokens that the service rejects with 401.
  void revoke_token(std::string token);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(std::string_view path) const;
  void clear_log();
  // Waits until `count` requests to `path` have been logged; false on time-out.
  bool wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const;

  // The voice world. With a voice room configured, the signed-in player (the `sub` of the session
  // token) is in the game with voice available, at the origin from its first voice request on, and
  // a second player, "fake-user-2" ("Pterra"), stands 30 units away. Tests move players, change radii and broadcast rights here,
  // or over HTTPS through the control paths (see the README).
  void set_voice_player(VoicePlayer player);
  bool remove_voice_player(std::string_view user_id);
  std::vector<VoicePlayer> voice_players() const;
  // Whether the service finds the player in the game with voice available (the token's and the
  // positions' `connected`), and whether voice debugging is allowed.
  void set_voice_available(bool available);
  void set_voice_debug_allowed(bool allowed);
  // The key that the control paths ask for ("Authorization: Bearer <key>").
  std::string control_key() const;

  // The session token that the sign-in page hands out (a three-segment token whose payload
  // carries "steamId64").
  std::string issued_token() const;

  struct Impl;

 private:
  explicit FakeService(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A test certificate authority and a server certificate for 127.0.0.1 and localhost signed by it,
// written as "ca.pem", "server.pem" and "server.key" into `dir` (made if missing). Files already
// there are kept when they still parse and are valid for another day.
Status ensure_test_certificates(const std::filesystem::path& dir);

// A PNG image of `width` × `height` RGBA pixels filled by `pixel(x, y)` → 0xRRGGBBAA.
std::string make_png(std::uint32_t width, std::uint32_t height,
                     const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& pixel);

}  // namespace tarn::fake
