#include "tarn/fake/fake_service.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tarn/platform/clock.hpp"
#include "tarn/platform/json.hpp"
#include "tarn/platform/text.hpp"

namespace tarn::fake {

namespace {

// The result is a view into the argument and lives no longer than the text behind it. A text of
// blanks alone gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The phrase is only for the status line. A code outside the list, which a fault may carry, still
// gets a well-formed line with the word "Status".
const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Three bytes become four characters of six bits each, and a rest of one or two bytes becomes two
// or three characters without "=" padding, as tokens need it. For example "Ma" is 0x4D 0x61: v is
// 0x4D6100, its top three groups are 19, 22 and 4, and the result is "TWE".
std::string base64url(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
  }
  return out;
}

// Collects six bits per character and gives out a byte as soon as eight are there. "TWE" brings 18
// bits, so two bytes come out and the last two bits are dropped. A character outside the alphabet,
// "=" included, makes the whole result nullopt.
std::optional<std::string> base64url_decode(std::string_view in) {
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    int v = c >= 'A' && c <= 'Z'   ? c - 'A'
            : c >= 'a' && c <= 'z' ? c - 'a' + 26
            : c >= '0' && c <= '9' ? c - '0' + 52
            : c == '-'             ? 62
            : c == '_'             ? 63
                                   : -1;
    if (v < 0) return std::nullopt;
    // Old bits shifted out at the top do no harm: at most six are left over from before, so only
    // the low twelve still count.
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  return out;
}

std::string hex_of(const unsigned char* data, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

// A room access token in LiveKit's format: HS256, issuer the API key, subject the identity, and a
// grant to join the room, publish, subscribe and update its own attributes.
std::string voice_room_token(const VoiceRoomOptions& room, const std::string& identity, const std::string& name,
                             std::int64_t now_ms) {
  // Token times are whole seconds, while the clock of this program gives milliseconds.
  const std::int64_t now = now_ms / 1000;
  SortedJson claims = {{"iss", room.api_key},
                       {"sub", identity},
                       {"name", name},
                       {"nbf", now - 10},
                       {"iat", now},
                       {"exp", now + 6 * 3600},
                       {"video",
                        {{"room", room.room},
                         {"roomJoin", true},
                         {"canPublish", true},
                         {"canSubscribe", true},
                         {"canPublishData", true},
                         {"canUpdateOwnMetadata", true}}}};
  // The signature covers the encoded header and payload with the dot between them, so this text
  // must go into the token exactly as it was signed. The mac is added as raw bytes in base64url,
  // not as hex: 32 bytes give 43 characters.
  std::string signing = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_size = 0;
  HMAC(EVP_sha256(), room.api_secret.data(), static_cast<int>(room.api_secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &mac_size);
  return signing + "." + base64url(std::string_view(reinterpret_cast<const char*>(mac), mac_size));
}

// The player a session token belongs to: the `sub` of its payload, else the fake service's own user.
std::string identity_of_session(const std::string& token) {
  // With no first dot the second search starts at 0 and finds none either, so a token without two
  // dots falls through to the default. The same happens when the payload does not decode, is not a
  // JSON object, or has a `sub` that is missing, empty or not a string. The signature is not
  // looked at, so a test can make a session for another player by writing its own payload.
  auto first = token.find('.');
  auto second = token.find('.', first == std::string::npos ? 0 : first + 1);
  if (first != std::string::npos && second != std::string::npos) {
    if (auto payload = base64url_decode(std::string_view(token).substr(first + 1, second - first - 1))) {
      auto claims = json_from_slice<SortedJson>(*payload);
      if (claims && claims->is_object() && claims->contains("sub") && (*claims)["sub"].is_string() &&
          !(*claims)["sub"].get<std::string>().empty())
        return (*claims)["sub"].get<std::string>();
    }
  }
  return "fake-user-1";
}

// Letters, digits and "-._~" stay as they are and each other byte becomes "%" with two hex digits,
// so "&" turns into "%26" and cannot end the parameter it stands in. The loop variable is unsigned
// because its upper half is used as an index.
std::string percent_encode(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// -1 marks a character that is no hex digit; form_decode() relies on it to leave a broken escape
// alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: "+" is a space and "%41" is "A". An escape that is cut short or has a
// wrong digit is kept letter by letter, so "a%2" stays "a%2" and nothing is read past the end.
std::string form_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 &&
               hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

// Splits at "&" before decoding, so an encoded "&" or "=" stays part of its value. When a name
// comes twice the last value wins, a name without "=" gets an empty value, and "a=b=c" gives "b=c"
// because only the first "=" separates. A target without "?" gives an empty map.
std::map<std::string, std::string> query_of(std::string_view target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    out[form_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// What route() decides and handle() writes out. An empty content_type leaves that header out, and
// the length is taken from `body`, so neither belongs in `headers`.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Answer json_answer(int status, const SortedJson& value) { return Answer{status, "application/json", value.dump(), {}}; }

// Packs red, green and blue from the top byte down, with 0xFF in the lowest. On the 512 by 512
// picture red reaches 40 + 119 = 159 and green 70 + 159 + 10 = 239, so no colour runs over into
// its neighbour's byte; a much larger picture would break that. The added 10 draws a checkerboard
// of 32-pixel squares, which makes scaling and shifts visible.
std::uint32_t base_pixel(std::uint32_t x, std::uint32_t y) {
  std::uint32_t r = 40 + (x * 60) / 256, g = 70 + (y * 80) / 256, b = 45;
  if ((x / 32 + y / 32) % 2 == 0) g += 10;
  return (r << 24) | (g << 16) | (b << 8) | 0xFF;
}
// A slanted band ten pixels wide that repeats each 96 pixels and moves one pixel left for two rows
// down, plus a level band over rows 181 to 195. The rest is zero in all four bytes, so the base
// map shows through.
std::uint32_t water_pixel(std::uint32_t x, std::uint32_t y) {
  bool river = (x + y / 2) % 96 < 10 || (y > 180 && y < 196);
  return river ? 0x3A78B8FFu : 0x00000000u;
}
// Short dashes, 20 by 4 pixels, at the corner of each 64-pixel square stand in for lettering.
std::uint32_t names_pixel(std::uint32_t x, std::uint32_t y) {
  bool mark = (x % 64 < 20 && y % 64 < 4);
  return mark ? 0xECE2C9FFu : 0x00000000u;
}
// Dashes 30 pixels wide on rows 61 to 63 of each 128-pixel square. They stay clear of the dashes
// of names_pixel(), which lie on rows 0 to 3 of each 64, so both layers can be told apart when
// stacked.
std::uint32_t regions_pixel(std::uint32_t x, std::uint32_t y) {
  bool mark = (x % 128 < 30 && y % 128 > 60 && y % 128 < 64);
  return mark ? 0xF2CA77FFu : 0x00000000u;
}

// The players of the default live map: the signed-in player and eleven others, each walking a
// slow circle of its own, so that the map views have something moving.
SortedJson walking_players(std::int64_t now_ms) {
  static const char* species[] = {"Allosaurus", "Pteranodon", "Carnotaurus", "Stegosaurus", "Tyrannosaurus", "Utahraptor"};
  SortedJson list = SortedJson::array();
  // Positions follow from the time alone, with no state between requests: two requests for the
  // same millisecond get the same map. The time starts again from 0 each hour, and the players
  // jump to their starting points then.
  const double t = static_cast<double>(now_ms % 3'600'000) / 1000.0;
  for (int i = 0; i < 12; ++i) {
    // Each player has its own pace and starting angle: player 0 needs about 113 seconds for a
    // round (18 times 2 pi), player 11 about 182.
    const double a = t / (18.0 + i) + i;
    // The remainders spread the centres over 30 to 69 on both axes; i = 1 gives 67 and 43. With a
    // radius of at most 3 the walkers stay between 27 and 72.
    const double cx = i == 0 ? 48.5 : 30.0 + (i * 37) % 40;
    const double cy = i == 0 ? 52.25 : 30.0 + (i * 53) % 40;
    const double r = i == 0 ? 2.0 : 1.0 + (i % 3);
    // Ids run from "u-2" to "u-12", so the first few are the same ids as in kKnownPlayers, though
    // the names here are different. The signed-in player is "self" and not its session identity.
    SortedJson m = {{"id", i == 0 ? std::string("self") : "u-" + std::to_string(i + 1)},
                    {"x", std::round((cx + r * std::cos(a)) * 1000) / 1000},
                    {"y", std::round((cy + r * std::sin(a)) * 1000) / 1000},
                    {"yaw", std::fmod(a * 180.0 / M_PI + 90.0 + 360.0, 360.0)},
                    {"self", i == 0},
                    {"online", i % 5 != 4},
                    {"species", species[i % 6]},
                    {"name", i == 0 ? std::string("You") : "Player " + std::to_string(i + 1)}};
    list.push_back(std::move(m));
  }
  return list;
}

struct Layer {
  std::string id, file, alt, label;
  double opacity;
  std::string png;
};

}  // namespace

// Names match without regard to case and the first match wins when a header was sent twice.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (ascii_iequals(key, name)) return value;
  return std::nullopt;
}

// Gives the names in the order and spelling they arrived in, repeats included, so a test can check
// exactly what a client sent.
std::vector<std::string> RecordedRequest::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// A fault of this kind replaces route() entirely: the path gets this status and body even without
// a session.
Fault Fault::answer(int status, std::string body, std::string content_type) {
  Fault f;
  f.kind = Kind::answer;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}
// The request is logged and then waits until release() is called for its path or the service
// stops. After a release it is answered normally.
Fault Fault::hang() {
  Fault f;
  f.kind = Kind::hang;
  return f;
}
Fault Fault::reset_mid_body() {
  Fault f;
  f.kind = Kind::reset_mid_body;
  // The markers come first and are complete within the half that is sent, which breaks off inside
  // the padding. A client that used what it had received so far would therefore show a marker from
  // a broken answer.
  f.body = R"({"markers":[{"id":"a","x":10,"y":20}],"padding":")" + std::string(4000, 'x') + "\"}";
  return f;
}
// Promises a long body and sends one space per interval, so data keeps arriving while the answer
// never becomes complete in any usual time. It tests limits on the whole request as opposed to
// limits on silence.
Fault Fault::trickle(std::chrono::milliseconds interval) {
  Fault f;
  f.kind = Kind::trickle;
  f.interval = interval;
  return f;
}
// The answer has no body and no content type, only the Location header, which is sent as given.
Fault Fault::redirect(std::string location, int status) {
  Fault f;
  f.kind = Kind::redirect;
  f.status = status;
  f.location = std::move(location);
  return f;
}

// The players the service knows, for friends lists and searches.
struct KnownPlayer {
  const char* id;
  const char* name;
  bool online;
  const char* species;
  bool map_hidden;
  double distance;  // metres; negative: unknown
};
constexpr KnownPlayer kKnownPlayers[] = {
    {"u-4", "Carno Carl", true, "Carnotaurus", false, 1250.0},
    {"u-5", "Utah Ursula", false, "Utahraptor", false, -1},
    {"u-2", "Pterra", true, "Pteranodon", false, 412.5},
    {"u-3", "Stego Steve", false, "Stegosaurus", true, -1},
    {"u-6", "Rex", true, "Tyrannosaurus", false, 180.0},
};

// The pointer leads into the constant table and stays valid for the whole run. An id that is not
// listed gives nullptr, which callers use as "no such player".
const KnownPlayer* known_player(std::string_view id) {
  for (const auto& p : kKnownPlayers)
    if (id == p.id) return &p;
  return nullptr;
}

// A negative distance is the table's mark for unknown and becomes null, so that -1 never reaches
// the client as a distance.
SortedJson friend_entry(const KnownPlayer& p) {
  return {{"id", p.id},         {"name", p.name},           {"avatarUrl", ""},
          {"online", p.online}, {"species", p.species},     {"mapHidden", p.map_hidden},
          {"distance", p.distance < 0 ? SortedJson(nullptr) : SortedJson(p.distance)}};
}

// One player's friends and requests. A request's `id` is the other player's user id (an incoming
// friend request from Rex excepted, which keeps the id it always had).
struct FriendsBook {
  // The starting friends cover both cases of a teleport request: u-2 is online and visible, u-3 is
  // offline and hidden on the map.
  std::vector<std::string> friends = {"u-2", "u-3"};
  std::vector<std::pair<std::string, std::string>> incoming = {{"fr-1", "u-6"}};  // request id, from
  std::vector<std::string> outgoing;
  // The second text is a display name and not a user id as in `incoming`, so list() passes it on
  // without a lookup.
  std::vector<std::pair<std::string, std::string>> incoming_teleports = {{"tp-1", "Pterra"}};  // id, from
  std::optional<std::pair<std::string, std::string>> sent_teleport;  // id, to
  // Only counts up, also after a withdrawal, so an old id such as "tp-out-1" cannot match a later
  // request.
  int next_teleport = 1;

  bool is_friend(std::string_view id) const { return std::find(friends.begin(), friends.end(), id) != friends.end(); }

  // Builds the friends answer from the ids in the book, looking up names and states in
  // kKnownPlayers. An id the table does not have is left out. The five members are there even when
  // empty, with null for a teleport request that was not sent.
  SortedJson list() const {
    SortedJson out = {{"friends", SortedJson::array()},
                      {"incoming", SortedJson::array()},
                      {"outgoing", SortedJson::array()},
                      {"incomingTeleports", SortedJson::array()},
                      {"sentTeleport", nullptr}};
    for (const auto& id : friends)
      if (auto* p = known_player(id)) out["friends"].push_back(friend_entry(*p));
    for (const auto& [request, from] : incoming)
      if (auto* p = known_player(from)) out["incoming"].push_back({{"id", request}, {"name", p->name}, {"avatarUrl", ""}});
    for (const auto& id : outgoing)
      if (auto* p = known_player(id)) out["outgoing"].push_back({{"id", id}, {"name", p->name}, {"avatarUrl", ""}});
    for (const auto& [id, from] : incoming_teleports) out["incomingTeleports"].push_back({{"id", id}, {"requesterName", from}});
    if (sent_teleport) out["sentTeleport"] = {{"id", sent_teleport->first}, {"targetId", sent_teleport->second}};
    return out;
  }
};

// Erases the first entry for which `key` is true and tells whether there was one. It returns right
// after the erase because the iterator is no longer valid then. `key` may also copy something out
// of the entry, since it runs before the entry goes.
template <class List, class Key>
bool erase_first(List& list, Key key) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (key(*it)) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

struct FakeService::Impl {
  FakeServiceOptions options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  SSL_CTX* ctx = nullptr;
  std::thread acceptor;
  // Atomic because the accept loop and the connection threads read it without the mutex.
  std::atomic<bool> stopping{false};
  std::atomic<int> connection_count{0};

  // Guards the members that change while the service runs, apart from the atomic ones. It is not
  // recursive: scripted_answer() and bearer() lock it themselves and must be called without it,
  // while voice_player() expects the caller to hold it.
  mutable std::mutex mutex;
  // Shared by threads waiting for different things: a log entry, a release, the stop. Each wait
  // therefore has a condition of its own, and wakers use notify_all, since notify_one could wake
  // the wrong thread.
  mutable std::condition_variable changed;
  // Keyed by path without the query. A fault is not used up by a request; it stays until it is
  // replaced or cleared.
  std::map<std::string, Fault, std::less<>> faults;
  // Counts the releases per path. A waiting request compares the count with the one it saw on
  // arrival, so a release frees the requests that were there before it and not those that come
  // later.
  std::map<std::string, int, std::less<>> releases;
  // Requests now held by a hang or trickle fault, so that a test can wait until its request is
  // really stuck.
  int hanging = 0;
  std::vector<RecordedRequest> log;
  std::set<std::string, std::less<>> revoked;
  // Sockets of the running connections, kept so that the destructor can wake threads blocked in a
  // read or write.
  std::set<int> open_fds;
  // `done` is shared with the thread, because the Connection itself moves when the vector grows or
  // an entry before it is erased.
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Connection> connections;

  // The layers and the token are set before the accept thread starts and do not change after that,
  // so route() reads them without the mutex.
  std::vector<Layer> layers;
  std::string token;
  // Answers scripted through the control paths, by name ("live", "prime-zones", "annotations").
  std::map<std::string, SortedJson, std::less<>> scripted;

  // Returns a copy, so the caller can add to it and the script stays as it was set.
  std::optional<SortedJson> scripted_answer(std::string_view name) {
    std::lock_guard lock(mutex);
    if (auto it = scripted.find(name); it != scripted.end()) return it->second;
    return std::nullopt;
  }
  // True when start() made the folder itself. Only then does the destructor delete it; a folder
  // given by the caller is left in place.
  bool own_cert_dir = false;

  // Each player's friends and teleport requests (under `mutex`), by session identity; made on
  // first use from the same starting lists, and changed by the friends and teleport commands.
  std::map<std::string, FriendsBook, std::less<>> friends_books;

  // The voice world (under `mutex`).
  std::vector<VoicePlayer> voice_players;
  bool voice_available = true;
  bool voice_debug_allowed = true;
  std::string control_key;

  // Finds the player or adds one at the origin with a radius of 100. The reference is good only
  // until the next change of voice_players, since adding or removing players can move them.
  VoicePlayer& voice_player(const std::string& id) {
    for (auto& p : voice_players)
      if (p.user_id == id) return p;
    voice_players.push_back(VoicePlayer{id, "You", 0, 0, 0, 100, false, false});
    return voice_players.back();
  }

  // A player's members under the records' names; a record keeps those it lists (all: none listed).
  static SortedJson player_record(const VoicePlayer& p, std::initializer_list<const char*> members) {
    // The complete record is built first and the wanted members are copied from it, so the names
    // asked for must be among those listed here.
    const SortedJson all = {{"userId", p.user_id},
                            {"displayName", p.display_name},
                            {"x", p.x},
                            {"y", p.y},
                            {"yaw", p.yaw},
                            {"audibleRadiusUnits", p.audible_radius_units},
                            {"canBroadcastAll", p.can_broadcast_all},
                            {"vcMuted", p.vc_muted}};
    if (members.size() == 0) return all;
    SortedJson out = SortedJson::object();
    for (const char* member : members) out[member] = all[member];
    return out;
  }

  // The voice records, answered for the signed-in player `identity`.
  Answer voice_answer(const std::string& path, const std::string& identity, std::int64_t now) {
    std::lock_guard lock(mutex);
    // Without a room URL the voice world counts as unavailable, whatever the switch says, since
    // there would be no room to join.
    const bool available = voice_available && !options.voice.url.empty();
    if (!available) {
      if (path == "/api/voice/token") return json_answer(200, {{"connected", false}, {"canUseVoiceDebug", false}});
      return json_answer(200, {{"connected", false}});
    }
    // This adds the signed-in player on its first voice request. It also means that a player taken
    // out through a control path comes back with its next request while voice is available.
    VoicePlayer& self = voice_player(identity);
    if (path == "/api/voice/token")
      return json_answer(200, {{"connected", true},
                               {"canUseVoiceDebug", voice_debug_allowed},
                               {"url", options.voice.url},
                               {"token", voice_room_token(options.voice, identity, self.display_name, now)}});
    if (path == "/api/voice/positions") {
      // The peers leave out the asking player, whose own position goes into "self" with the yaw
      // that peers do not get.
      SortedJson peers = SortedJson::array();
      for (const auto& p : voice_players)
        if (p.user_id != identity)
          peers.push_back(player_record(p, {"userId", "x", "y", "audibleRadiusUnits", "canBroadcastAll"}));
      return json_answer(200, {{"connected", true}, {"self", player_record(self, {"x", "y", "yaw"})}, {"peers", peers}});
    }
    // route() lets three voice paths through and two are handled above, so this is
    // /api/voice/debug. Its list includes the asking player.
    SortedJson participants = SortedJson::array();
    for (const auto& p : voice_players)
      participants.push_back(player_record(p, {"userId", "x", "y", "audibleRadiusUnits", "displayName", "vcMuted"}));
    return json_answer(200, {{"connected", true}, {"participants", participants}});
  }

  // The control paths: tests and the local second player script the voice world over HTTPS.
  //   POST /control/voice/player  {"userId", "displayName"?, "x"?, "y"?, "yaw"?, "audibleRadiusUnits"?,
  //                                "canBroadcastAll"?, "vcMuted"?}   adds or changes one player
  //   POST /control/voice/remove  {"userId"}
  //   POST /control/voice/state   {"available"?, "debugAllowed"?}
  //   GET  /control/voice         the world
  //   POST /control/answer/{live,prime-zones,annotations}  the JSON answer that path gives from
  //        then on (for "live" the service adds "sampledAtEpochMs" unless the answer has it)
  //   POST /control/outage/{live,prime-zones,annotations}  {"down"}: while down that path answers
  //        503, as a service that is failing
  Answer control(const RecordedRequest& req) {
    auto auth = req.header("Authorization");
    {
      // The inner block gives the mutex back before the branches below lock it again; holding it
      // on would block the thread for good. The lengths are compared first because CRYPTO_memcmp
      // reads expected.size() bytes from both sides, and it takes equally long wherever the first
      // difference is.
      std::lock_guard lock(mutex);
      const std::string expected = "Bearer " + control_key;
      if (!auth || auth->size() != expected.size() || CRYPTO_memcmp(auth->data(), expected.data(), expected.size()) != 0)
        return json_answer(401, {{"error", "unauthorized"}});
    }
    // The caller must hold the mutex. The answer shows the world after the change, so a script
    // needs no second request to check it.
    auto world = [this] {
      SortedJson players = SortedJson::array();
      for (const auto& p : voice_players)
        players.push_back(player_record(p, {}));
      return json_answer(200, {{"available", voice_available}, {"debugAllowed", voice_debug_allowed}, {"players", players}});
    };
    if (req.method == "GET" && req.path == "/control/voice") {
      std::lock_guard lock(mutex);
      return world();
    }
    if (req.method != "POST") return json_answer(405, {{"error", "method not allowed"}});
    auto body = json_from_slice<SortedJson>(req.body);
    if (!body || !body->is_object()) return json_answer(400, {{"error", "Invalid request body."}});
    if (req.path.starts_with("/control/outage/")) {
      static const std::map<std::string, std::string, std::less<>> paths = {
          {"live", "/api/desktop/live"}, {"prime-zones", "/api/map/prime-zones"}, {"annotations", "/api/map/annotations"}};
      // "/control/outage/" has 16 characters, so what is left is the short name of the path.
      auto path = paths.find(std::string_view(req.path).substr(16));
      if (path == paths.end()) return json_answer(404, {{"error", "not found"}});
      if (!body->contains("down") || !(*body)["down"].is_boolean()) return json_answer(400, {{"error", "down is a boolean"}});
      std::lock_guard lock(mutex);
      // An outage is an ordinary fault under the real path. It replaces one that a test injected
      // there, ends with clear() or clear_all() too, and comes before the session check.
      if ((*body)["down"].get<bool>())
        faults[path->second] = Fault::answer(503, R"({"error":"Service Unavailable"})");
      else
        faults.erase(path->second);
      return json_answer(200, {{"down", (*body)["down"]}});
    }
    if (req.path.starts_with("/control/answer/")) {
      const std::string name = req.path.substr(16);
      if (name != "live" && name != "prime-zones" && name != "annotations") return json_answer(404, {{"error", "not found"}});
      std::lock_guard lock(mutex);
      // The answer is checked only for being a JSON object; its members reach the client
      // unchanged, which allows scripting answers that are malformed in content.
      scripted[name] = std::move(*body);
      return json_answer(200, {{"scripted", name}});
    }
    // A member that is absent leaves the value as it is and counts as success; false means that it
    // is there with the wrong type. flag() below works the same way.
    auto number = [&](const char* key, double& into) {
      if (!body->contains(key)) return true;
      if (!(*body)[key].is_number()) return false;
      into = (*body)[key].get<double>();
      return true;
    };
    auto flag = [&](const char* key, bool& into) {
      if (!body->contains(key)) return true;
      if (!(*body)[key].is_boolean()) return false;
      into = (*body)[key].get<bool>();
      return true;
    };
    std::lock_guard lock(mutex);
    if (req.path == "/control/voice/state") {
      if (!flag("available", voice_available) || !flag("debugAllowed", voice_debug_allowed))
        return json_answer(400, {{"error", "available and debugAllowed are booleans"}});
      return world();
    }
    // The state path above names no player, so the user id is required only from here on.
    if (!body->contains("userId") || !(*body)["userId"].is_string() || (*body)["userId"].get<std::string>().empty())
      return json_answer(400, {{"error", "Missing userId."}});
    const std::string id = (*body)["userId"].get<std::string>();
    if (req.path == "/control/voice/remove") {
      std::erase_if(voice_players, [&](const VoicePlayer& p) { return p.user_id == id; });
      return world();
    }
    if (req.path == "/control/voice/player") {
      // The members are applied to a copy that is stored once they have all been accepted, so a
      // wrong type in one of them does not leave an existing player half changed.
      VoicePlayer changed = voice_player(id);
      if (body->contains("displayName")) {
        if (!(*body)["displayName"].is_string()) return json_answer(400, {{"error", "displayName is a text"}});
        changed.display_name = (*body)["displayName"].get<std::string>();
      }
      if (!number("x", changed.x) || !number("y", changed.y) || !number("yaw", changed.yaw) ||
          !number("audibleRadiusUnits", changed.audible_radius_units) || !flag("canBroadcastAll", changed.can_broadcast_all) ||
          !flag("vcMuted", changed.vc_muted))
        return json_answer(400, {{"error", "x, y, yaw and audibleRadiusUnits are numbers; canBroadcastAll and vcMuted booleans"}});
      voice_player(id) = changed;
      return world();
    }
    return json_answer(404, {{"error", "not found"}});
  }

  // Stops in an order that cannot deadlock: raise the flag, wake what is blocked, join the
  // acceptor so that no connection is added any more, and then join the connections. The socket
  // and the TLS context go last because the threads use them.
  ~Impl() {
    stopping = true;
    {
      std::lock_guard lock(mutex);
      // A shutdown wakes a thread blocked on its socket but leaves the number open, so that
      // serve() remains the one that closes it. Taking the mutex after setting `stopping` also
      // ensures that a thread which has just found its condition false is really waiting when
      // notify_all comes.
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    changed.notify_all();
    if (acceptor.joinable()) acceptor.join();
    std::vector<Connection> threads;
    {
      std::lock_guard lock(mutex);
      // The threads are joined outside the mutex because serve() needs it to take its socket off
      // the list.
      threads.swap(connections);
    }
    for (auto& c : threads) c.thread.join();
    if (listen_fd >= 0) ::close(listen_fd);
    if (ctx) SSL_CTX_free(ctx);
    if (own_cert_dir) {
      // The error code form keeps a failed deletion from throwing out of the destructor.
      std::error_code ec;
      std::filesystem::remove_all(options.cert_dir, ec);
    }
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listen_fd, POLLIN, 0};
      // Waiting at most 100 ms at a time lets the loop notice the stop without a connection coming
      // in.
      if (::poll(&p, 1, 100) <= 0) continue;
      int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) continue;
      // Reads and writes give up after ten seconds, so a client that stays silent does not keep
      // its thread forever.
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::vector<Connection> finished;
      std::lock_guard lock(mutex);
      // Join the connections that are done, so that a long run does not pile up threads.
      for (auto it = connections.begin(); it != connections.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = connections.erase(it);
        } else {
          ++it;
        }
      }
      // Joining under the mutex is possible here because `done` is set after serve() has returned:
      // such a thread no longer needs the mutex and is about to end.
      for (auto& c : finished) c.thread.join();
      // The socket is listed before the thread can take it off again, since serve() needs the
      // mutex that is still held here.
      open_fds.insert(fd);
      auto done = std::make_shared<std::atomic<bool>>(false);
      connections.push_back({std::thread([this, fd, done] {
                               serve(fd);
                               *done = true;
                             }),
                             done});
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    bool reset = false;
    if (SSL_accept(ssl) == 1) {
      // Counts finished TLS handshakes, starting at 1. The number goes into each logged request,
      // so a test can see whether two requests shared a connection.
      const int connection = ++connection_count;
      bool keep_alive = true;
      while (keep_alive && !reset && !stopping) reset = handle(ssl, fd, connection, keep_alive);
    }
    // After a deliberate break the client gets no TLS closing message, so it can tell the cut from
    // an orderly end.
    if (!reset) SSL_shutdown(ssl);
    SSL_free(ssl);
    {
      std::lock_guard lock(mutex);
      // The number is taken off the list before the close. The other way round, the system could
      // give it to a new connection and the destructor would shut down, or this line would remove,
      // the wrong one.
      open_fds.erase(fd);
    }
    ::close(fd);
  }

  // False means that the peer is gone or that the send timeout passed. Callers then stop using the
  // connection.
  static bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // `length` is what the client is told, not something measured here: the trickle and reset faults
  // promise more than they send, and an answer to HEAD names the size of a body that does not
  // follow.
  static std::string head(int status, const std::string& content_type, std::size_t length,
                          const std::vector<std::pair<std::string, std::string>>& headers, bool keep_alive = false) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
  }

  // Answers one request; true when the connection was reset on purpose. `keep_alive` tells
  // whether the connection stays open for another request.
  bool handle(SSL* ssl, int fd, int connection, bool& keep_alive) {
    // Starts out false so that the early returns below, for a closed connection or an unreadable
    // request, end the loop in serve().
    keep_alive = false;
    std::string buffer;
    char chunk[4096];
    std::size_t end = std::string::npos;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Limits the memory a request head can take when its closing blank line never comes.
      if (buffer.size() > 65536) return false;
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    RecordedRequest req;
    std::string_view head_text(buffer.data(), end);
    auto line_end = head_text.find("\r\n");
    std::string_view request_line = head_text.substr(0, line_end);
    // The target lies between the first and the last space. A line with a single space makes both
    // positions equal and is turned down; the version after the last space is not checked.
    auto s1 = request_line.find(' '), s2 = request_line.rfind(' ');
    if (s1 == std::string_view::npos || s2 == s1) return false;
    req.method = std::string(request_line.substr(0, s1));
    req.target = std::string(request_line.substr(s1 + 1, s2 - s1 - 1));
    // Faults, releases and routes go by the path without the query; `target` keeps the query for
    // those that need it.
    req.path = req.target.substr(0, req.target.find('?'));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head_text.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      auto colon = line.find(':');
      // A line without a colon is skipped and the rest of the request is still read.
      if (colon != std::string_view::npos)
        req.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
      if (e == std::string_view::npos) break;
      rest = rest.substr(e + 2);
    }
    std::size_t length = 0;
    if (auto cl = req.header("Content-Length")) length = static_cast<std::size_t>(std::strtoull(cl->c_str(), nullptr, 10));
    // Bodies over 1 MiB end the connection without an answer and without a log entry.
    if (length > (1u << 20)) return false;
    // The reads for the head may already have brought part of the body, so it starts with what
    // follows the blank line.
    req.body = buffer.substr(end + 4);
    while (req.body.size() < length) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return false;
      req.body.append(chunk, static_cast<std::size_t>(n));
    }
    // Bytes beyond the declared length are dropped and `buffer` does not outlive this call, so a
    // client must wait for an answer before it sends the next request. Without a Content-Length
    // the body is empty.
    req.body.resize(length);
    req.connection = connection;
    auto connection_header = req.header("Connection");
    const bool client_keeps = !(connection_header && ascii_iequals(*connection_header, "close"));

    std::optional<Fault> fault;
    int generation = 0;
    {
      // The release generation is read together with the log entry: a release that follows the
      // moment a test sees this request logged always frees it.
      std::lock_guard lock(mutex);
      // The older half goes when 10,000 entries are reached, so a long run does not grow without
      // end. Counts over the log can therefore fall.
      if (log.size() >= 10000) log.erase(log.begin(), log.begin() + 5000);
      log.push_back(req);
      // The fault is copied, so a later inject() or clear() does not affect a request already
      // under way.
      if (auto it = faults.find(req.path); it != faults.end()) fault = it->second;
      generation = releases[req.path];
    }
    changed.notify_all();

    if (fault && fault->kind == Fault::Kind::hang) {
      std::unique_lock lock(mutex);
      ++hanging;
      changed.notify_all();
      // The wait gives up the mutex, so other requests and the test go on meanwhile. The count is
      // compared for inequality because several releases may come before this thread wakes.
      changed.wait(lock, [&] { return stopping || releases[req.path] != generation; });
      --hanging;
      if (stopping) return false;
      // A released request is treated as one without a fault: route() answers it with the state of
      // this moment, and the connection may stay open.
      fault.reset();
    }

    Answer answer;
    if (!fault) {
      answer = route(req);
    } else if (fault->kind == Fault::Kind::answer) {
      answer = Answer{fault->status, fault->content_type, fault->body, {}};
    } else if (fault->kind == Fault::Kind::redirect) {
      answer = Answer{fault->status, "", "", {{"Location", fault->location}}};
    } else if (fault->kind == Fault::Kind::trickle) {
      // Spaces are valid before a JSON value, so the body is unfinished and not wrong. At one byte
      // per interval the promised 1 MiB would take 1,048,576 intervals.
      bool sent = write_all(ssl, head(200, "application/json", 1u << 20, {}));
      std::unique_lock lock(mutex);
      ++hanging;
      changed.notify_all();
      while (sent && !stopping && releases[req.path] == generation) {
        // The write happens without the mutex, since a client that does not read can block it for
        // up to ten seconds and would hold up the whole service.
        lock.unlock();
        sent = write_all(ssl, " ");
        lock.lock();
        changed.wait_for(lock, fault->interval, [&] { return stopping || releases[req.path] != generation; });
      }
      --hanging;
      changed.notify_all();
      // A release ends a trickle by breaking the connection, with the body still short, and not by
      // a normal answer.
      return true;
    } else if (fault->kind == Fault::Kind::reset_mid_body) {
      write_all(ssl, head(200, "application/json", fault->body.size(), {}));
      write_all(ssl, std::string_view(fault->body).substr(0, fault->body.size() / 2));
      // Let the client take in what was sent: a reset discards data it has not read yet.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      // Lingering for zero seconds turns the close in serve() into a reset.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return true;
    }
    bool is_head = req.method == "HEAD";
    // A scripted answer or redirect closes the connection, so the next request of the client comes
    // on a new one.
    keep_alive = client_keeps && !fault;
    bool sent = write_all(ssl, head(answer.status, answer.content_type, answer.body.size(), answer.headers, keep_alive));
    if (sent && !is_head && !answer.body.empty()) sent = write_all(ssl, answer.body);
    if (!sent) keep_alive = false;
    return false;
  }

  std::optional<std::string> bearer(const RecordedRequest& req) {
    auto auth = req.header("Authorization");
    // "Bearer " is seven characters long, so a header of exactly that size has an empty token.
    // Apart from revoked tokens, a non-empty one counts as a session, whether this service issued
    // it or not.
    if (!auth || !auth->starts_with("Bearer ") || auth->size() == 7) return std::nullopt;
    std::string t = auth->substr(7);
    std::lock_guard lock(mutex);
    if (revoked.contains(t)) return std::nullopt;
    return t;
  }

  Answer route(const RecordedRequest& req) {
    const std::string& path = req.path;
    const bool get = req.method == "GET" || req.method == "HEAD";
    const bool post = req.method == "POST";
    auto unauthorized = [] { return json_answer(401, {{"error", "unauthorized"}}); };
    const auto now = system_time_unix_ms();

    // Handled before the session check because this is where a client gets its token. It sends the
    // browser back to the client's own callback address on this machine, with the token and the
    // client's `state`.
    if (path == "/api/auth/desktop/start" && get) {
      auto q = query_of(req.target);
      // Looking up "state" later may add an entry to the map, but references into a std::map stay
      // valid through that.
      const std::string& redirect = q["redirect"];
      if (!redirect.starts_with("http://127.0.0.1:") || redirect.find("/callback") == std::string::npos ||
          q["state"].empty())
        return Answer{400, "text/html; charset=utf-8", "<!doctype html><p>Bad sign-in request.</p>", {}};
      std::string location = redirect + "?token=" + percent_encode(token) + "&state=" + percent_encode(q["state"]);
      return Answer{302, "text/html; charset=utf-8", "", {{"Location", location}}};
    }
    // Control paths have a key of their own and need no session, so they too come before the check
    // below.
    if (path.starts_with("/control/")) return control(req);
    if (path == "/api/desktop/updater" && get)
      return json_answer(200, {{"configured", true}, {"version", "0.2.25"}, {"downloadUrl", "https://127.0.0.1/download"},
                               {"notes", "Local fake service build."}});
    if (path == "/api/map/assets" && get) {
      SortedJson list = SortedJson::array();
      for (const auto& l : layers)
        list.push_back({{"id", l.id}, {"path", "/assets/map/" + l.file}, {"alt", l.alt}, {"opacity", l.opacity}, {"label", l.label}});
      return json_answer(200, {{"layers", list}});
    }
    if (path.starts_with("/assets/map/") && get) {
      // "/assets/map/" has twelve characters; the rest must equal a layer's file name exactly. The
      // pictures need no session.
      std::string_view name = std::string_view(path).substr(12);
      for (const auto& l : layers)
        if (l.file == name) return Answer{200, "image/png", l.png, {}};
      return Answer{404, "text/plain", "not found", {}};
    }

    // Under these prefixes the session is checked before the path, so an unknown path answers 401
    // without a token and 404 with one.
    const bool needs_session = path.starts_with("/api/desktop/") || path.starts_with("/api/voice/") ||
                               path == "/api/map/prime-zones" || path == "/api/map/annotations";
    if (!needs_session) return Answer{404, "application/json", R"({"error":"not found"})", {}};
    auto session = bearer(req);
    if (!session) return unauthorized();
    if (get && path.starts_with("/api/voice/")) {
      if (path == "/api/voice/token" || path == "/api/voice/positions" || path == "/api/voice/debug")
        return voice_answer(path, identity_of_session(*session), now);
    }

    if (get) {
      if (path == "/api/desktop/friends") {
        std::lock_guard lock(mutex);
        return json_answer(200, friends_books[identity_of_session(*session)].list());
      }
      if (path == "/api/desktop/live") {
        SortedJson live = scripted_answer("live").value_or(SortedJson{{"inGame", true}, {"markers", walking_players(now)}});
        // A script may fix its own sample time, for instance an old one. Otherwise each answer
        // gets the current time, since only this copy is changed.
        if (!live.contains("sampledAtEpochMs")) live["sampledAtEpochMs"] = now;
        return json_answer(200, live);
      }
      if (path == "/api/map/prime-zones") {
        if (auto scripted_zones = scripted_answer("prime-zones")) return json_answer(200, *scripted_zones);
        // The next refresh is always five minutes after the request, so a client never sees it
        // come due.
        return json_answer(200, {{"nextRefreshAt", now + 300000},
                                 {"zones", SortedJson::parse(R"([
                                   {"id":"z-1","category":"MIGRATION","shapes":[{"type":"circle","cx":30,"cy":35,"radius":6}]},
                                   {"id":"z-2","category":"SANCTUARY","shapes":[{"type":"polygon","points":[{"x":60,"y":60},{"x":70,"y":62},{"x":66,"y":72}]}]}])")}});
      }
      if (path == "/api/map/annotations") {
        if (auto scripted_annotations = scripted_answer("annotations")) return json_answer(200, *scripted_annotations);
        return json_answer(200, SortedJson::parse(R"({"annotations":[
          {"id":"a-1","type":"LABEL","data":{"x":40,"y":30,"text":"Gateway","size":"medium","color":"#ece2c9"}},
          {"id":"a-2","type":"PATH","data":{"points":[{"x":20,"y":20},{"x":35,"y":40}],"strokeWidth":"thin","color":"#f2ca77"}}]})"));
      }
      if (path == "/api/desktop/dinosaurs/live")
        return json_answer(200, {{"status", "live"},
                                 {"lastSyncedAt", now},
                                 {"pollMs", 5000},
                                 {"nickname", "Bramble"},
                                 {"species", "Allosaurus"},
                                 {"growthStage", "Adult"},
                                 {"aliveSeconds", 5400},
                                 {"vitals", {{"health", 92}, {"stamina", 64}, {"hunger", 18}, {"thirst", 55}, {"growth", 100}}},
                                 {"primeStatus", {{"isEligiblePrime", false}, {"conditions", {true, false, true}}}}});
    }
    if (post) {
      // The body is parsed before the path is known, so an unreadable body gives 400 even on a
      // path that does not exist.
      auto body = json_from_slice<SortedJson>(req.body);
      if (!body || !body->is_object()) return json_answer(400, {{"error", "Invalid request body."}});
      auto text = [&](const char* key) { return body->contains(key) && (*body)[key].is_string(); };
      auto flag = [&](const char* key) { return body->contains(key) && (*body)[key].is_boolean(); };
      if (path == "/api/desktop/friends/search") {
        if (!text("q")) return json_answer(400, {{"error", "Missing search text."}});
        SortedJson results = SortedJson::array();
        for (const auto& p : kKnownPlayers) {
          if (std::string_view(p.id) == "u-3") continue;  // not listed in searches
          // Both sides are put in lower case, so "REX" finds Rex. An empty search text is found at
          // the start of each name and lists everyone not skipped above.
          if (ascii_lower(p.name).find(ascii_lower((*body)["q"].get<std::string>())) != std::string::npos)
            results.push_back({{"userId", p.id}, {"personaName", p.name}});
        }
        return json_answer(200, {{"results", results}});
      }
      // Held until the answer is made, so two commands cannot both pass a check and then both
      // change the book. The search above needs only the constant table and the text helpers.
      std::lock_guard lock(mutex);
      // The first use makes the book with the starting lists, so each identity has friends of its
      // own and changes do not cross between sessions.
      FriendsBook& book = friends_books[identity_of_session(*session)];
      auto ok = [] { return json_answer(200, {{"ok", true}}); };
      auto refused = [](int status, const char* why) { return json_answer(status, {{"error", why}}); };
      if (path == "/api/desktop/friends/request") {
        if (!text("targetUserId")) return json_answer(400, {{"error", "Missing target user."}});
        const std::string target = (*body)["targetUserId"].get<std::string>();
        if (!known_player(target)) return refused(404, "No such player.");
        if (book.is_friend(target)) return refused(409, "Already friends.");
        if (std::find(book.outgoing.begin(), book.outgoing.end(), target) != book.outgoing.end())
          return refused(409, "Request already sent.");
        // The request stays in this list; no command here plays the other player's acceptance.
        book.outgoing.push_back(target);
        return ok();
      }
      if (path == "/api/desktop/friends/respond") {
        if (!text("requestId") || !flag("accept")) return json_answer(400, {{"error", "Missing request or answer."}});
        const std::string id = (*body)["requestId"].get<std::string>();
        std::string from;
        // The comma expression copies the sender only for the entry that matches, because && stops
        // at a different id, and does so before erase_first() removes that entry.
        if (!erase_first(book.incoming, [&](const auto& r) { return r.first == id && (from = r.second, true); }))
          return refused(404, "No such request.");
        // The request is gone either way; accepting also adds the sender, unless it is already a
        // friend, so the list has no duplicates.
        if ((*body)["accept"].get<bool>() && !book.is_friend(from)) book.friends.push_back(from);
        return ok();
      }
      if (path == "/api/desktop/friends/remove") {
        if (!text("friendUserId")) return json_answer(400, {{"error", "Missing friend."}});
        const std::string id = (*body)["friendUserId"].get<std::string>();
        if (!erase_first(book.friends, [&](const auto& f) { return f == id; })) return refused(404, "Not a friend.");
        // Without this a teleport request to the former friend would keep waiting, and since only
        // one may wait, it would block new ones.
        if (book.sent_teleport && book.sent_teleport->second == id) book.sent_teleport.reset();
        return ok();
      }
      if (path == "/api/desktop/teleport/request") {
        if (!text("targetUserId")) return json_answer(400, {{"error", "Missing target user."}});
        const std::string target = (*body)["targetUserId"].get<std::string>();
        const KnownPlayer* p = known_player(target);
        // An unknown player and a stranger get the same answer. The null check must stay ahead of
        // the next line, which reads the player's state.
        if (!p || !book.is_friend(target)) return refused(404, "Not a friend.");
        if (!p->online || p->map_hidden) return refused(409, "That friend can't be reached in game.");
        if (book.sent_teleport) return refused(409, "A teleport request is already waiting.");
        book.sent_teleport = std::pair{"tp-out-" + std::to_string(book.next_teleport++), target};
        return ok();
      }
      if (path == "/api/desktop/teleport/respond") {
        if (!text("requestId") || !flag("accept")) return json_answer(400, {{"error", "Missing request or answer."}});
        const std::string id = (*body)["requestId"].get<std::string>();
        if (!erase_first(book.incoming_teleports, [&](const auto& t) { return t.first == id; }))
          return refused(404, "No such teleport request.");
        return ok();
      }
      if (path == "/api/desktop/teleport/withdraw") {
        if (!text("requestId")) return json_answer(400, {{"error", "Missing request."}});
        // The id must match, so a late withdrawal of an earlier request does not take back the
        // present one.
        if (!book.sent_teleport || book.sent_teleport->first != (*body)["requestId"].get<std::string>())
          return refused(404, "No such teleport request.");
        book.sent_teleport.reset();
        return ok();
      }
    }
    return Answer{404, "application/json", R"({"error":"not found"})", {}};
  }
};

FakeService::FakeService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because deleting the Impl runs its destructor, which stops
// the threads.
FakeService::~FakeService() = default;

Result<std::unique_ptr<FakeService>> FakeService::start(FakeServiceOptions options) {
  // A client that goes away mid-answer must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  bool own_cert_dir = options.cert_dir.empty();
  // An empty folder option means a temporary one for this service alone, so services running side
  // by side do not share certificate files.
  if (own_cert_dir) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarn-fake-service-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("could not make a folder for the test certificates");
    options.cert_dir = pattern;
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  // Set ahead of the steps that can fail: each early return below destroys `impl`, and its
  // destructor then removes the new folder and frees what was opened.
  impl->own_cert_dir = own_cert_dir;
  if (auto made = ensure_test_certificates(options.cert_dir); !made) return fail(made.error());
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl->ctx) return fail("could not create the TLS context");
  SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(impl->ctx, (options.cert_dir / "server.pem").c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl->ctx, (options.cert_dir / "server.key").c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("could not load the server certificate");

  impl->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return fail("could not create a socket");
  int one = 1;
  ::setsockopt(impl->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options.port);
  if (::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(impl->listen_fd, 64) != 0)
    return fail("could not listen on 127.0.0.1:" + std::to_string(options.port));
  // With port 0 the system picks a free port, so the real number is read back from the socket.
  socklen_t len = sizeof addr;
  ::getsockname(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl->port = ntohs(addr.sin_port);

  SortedJson claims = {{"sub", "fake-user-1"}, {"steamId64", options.steam_id}, {"name", "You"}};
  // The payload carries the same identity that identity_of_session() falls back to. The third part
  // is a fixed text and no real signature, since this service does not check it.
  impl->token = base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url(claims.dump()) + ".fake-signature";
  // The pictures are drawn once here and served from memory.
  impl->layers = {
      {"base", "fake-base.png", "Gateway map", "Base map", 1.0, make_png(512, 512, &base_pixel)},
      {"water", "fake-water.png", "Water", "Water", 0.8, make_png(512, 512, &water_pixel)},
      {"waterNames", "fake-water-names.png", "Water names", "Water names", 0.9, make_png(512, 512, &names_pixel)},
      {"locationNames", "fake-location-names.png", "Region names", "Region names", 0.95, make_png(512, 512, &regions_pixel)},
  };
  // Sixteen random bytes give a key of 32 hex digits, new for each start, so a script has to get
  // it from this run through control_key().
  unsigned char key[16];
  if (RAND_bytes(key, sizeof key) != 1) return fail("could not make the control key");
  impl->control_key = hex_of(key, sizeof key);
  if (!impl->options.voice.url.empty()) {
    // The signed-in player joins the world at the origin with its first voice request.
    impl->voice_players = {{"fake-user-2", "Pterra", 30, 0, 180, 100, false, false}};
  }
  // The thread gets the plain address because the unique_ptr moves into the FakeService below,
  // while the Impl itself stays where it is. The thread starts last, when everything it reads is
  // in place.
  Impl* raw = impl.get();
  impl->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<FakeService>(new FakeService(std::move(impl)));
}

// The port, certificate folder and token are fixed before the accept thread starts, so these four
// getters need no lock.
std::uint16_t FakeService::port() const { return impl_->port; }
std::string FakeService::base_url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::filesystem::path FakeService::ca_file() const { return impl_->options.cert_dir / "ca.pem"; }
std::string FakeService::issued_token() const { return impl_->token; }

// Replaces an earlier fault on the path and applies to requests logged from now on. `path` must be
// without a query.
void FakeService::inject(std::string path, Fault fault) {
  std::lock_guard lock(impl_->mutex);
  impl_->faults[std::move(path)] = std::move(fault);
}
// Requests already held stay held, because they wait for a release and carry a copy of the fault.
// To let them go and keep new ones from hanging, clear the path first and then release it.
void FakeService::clear(std::string_view path) {
  std::lock_guard lock(impl_->mutex);
  if (auto it = impl_->faults.find(path); it != impl_->faults.end()) impl_->faults.erase(it);
}
void FakeService::clear_all() {
  std::lock_guard lock(impl_->mutex);
  impl_->faults.clear();
}
// Counts even when nothing is waiting, but does not carry over: a request that arrives later sees
// the new count and hangs again while the fault is set.
void FakeService::release(std::string_view path) {
  {
    std::lock_guard lock(impl_->mutex);
    ++impl_->releases[std::string(path)];
  }
  impl_->changed.notify_all();
}
int FakeService::hanging() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->hanging;
}
void FakeService::set_voice_player(VoicePlayer player) {
  std::lock_guard lock(impl_->mutex);
  // The move is only a cast until the assignment runs, so user_id can still be read for the
  // lookup. The whole player is replaced, unlike the control path, which keeps members that are
  // not named.
  impl_->voice_player(player.user_id) = std::move(player);
}
// True when the player was there.
bool FakeService::remove_voice_player(std::string_view user_id) {
  std::lock_guard lock(impl_->mutex);
  return std::erase_if(impl_->voice_players, [&](const VoicePlayer& p) { return p.user_id == user_id; }) > 0;
}
std::vector<VoicePlayer> FakeService::voice_players() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->voice_players;
}
void FakeService::set_voice_available(bool available) {
  std::lock_guard lock(impl_->mutex);
  impl_->voice_available = available;
}
void FakeService::set_voice_debug_allowed(bool allowed) {
  std::lock_guard lock(impl_->mutex);
  impl_->voice_debug_allowed = allowed;
}
std::string FakeService::control_key() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->control_key;
}

// The token is turned down from the next session check on, also on connections that are already
// open.
void FakeService::revoke_token(std::string token) {
  std::lock_guard lock(impl_->mutex);
  impl_->revoked.insert(std::move(token));
}
// Returns a copy, so a test can look through it while further requests are being logged.
std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}
// Compares the path without the query, and exactly, so a longer path below it does not count.
std::vector<RecordedRequest> FakeService::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log)
    if (r.path == path) out.push_back(r);
  return out;
}
void FakeService::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}
// Counts the whole log, entries from before the call included; a test that waits for new requests
// clears the log first or asks for a higher count. The wait releases the mutex so that handle()
// can add entries, and false means that the time ran out.
bool FakeService::wait_for_requests(std::string_view path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& r : impl_->log) n += r.path == path;
    return n >= count;
  });
}

}  // namespace tarn::fake
