#include "tarn/account/token.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>

#include "tarn/account/build_info.hpp"
#include "tarn/account/services.hpp"
#include "tarn/platform/tasks.hpp"

namespace tarn::account {

// Never destroyed: a save held up in the keyring may still hold it while exit destroys the statics.
std::mutex& TOKEN_LOCK = *new std::mutex;

namespace {

// The session token as the credential store last gave or took it. Every request reads it, so it is
// read from the store once and then changed only by the operations below, which write the store
// themselves. A snapshot replaced whole: readers never wait, not even behind a save or a logout
// that a keyring prompt holds up under TOKEN_LOCK.
struct TokenMemory {
  bool known = false;  // false: the next read asks the store
  std::optional<std::string> token;
};
using TokenSnapshot = std::shared_ptr<const TokenMemory>;

std::atomic<TokenSnapshot>& token_memory() {
  // Never destroyed: a task worker may still be inside a request while exit() destroys the statics.
  static auto* memory = new std::atomic<TokenSnapshot>(std::make_shared<const TokenMemory>());
  return *memory;
}

void remember(std::optional<std::string> token) {
  token_memory().store(std::make_shared<const TokenMemory>(TokenMemory{true, std::move(token)}));
}

void ask_store_again() { token_memory().store(std::make_shared<const TokenMemory>()); }

// Reads the store once into the memory. A store that cannot be read leaves it unknown: counted as
// signed out, and asked again next time.
void read_store_into_memory() {
  TokenSnapshot seen = token_memory().load();
  if (seen->known) return;
  auto stored = credential_store()->get_password(app_identifier(), kSessionTokenAccount);
  if (!stored) return;
  // Kept only when no save, logout or 401 replaced the memory meanwhile: theirs is newer.
  token_memory().compare_exchange_strong(seen, std::make_shared<const TokenMemory>(TokenMemory{true, *stored}));
}

// TOKEN_READ: the one read of the credential store under way, on a thread of its own. A Secret
// Service may hold a read for as long as its unlock prompt is up, or until the bus gives up on a
// service that never answers (25 s or more): that holds the reading thread, never the caller,
// which waits at most `kTokenReadDeadline` and meanwhile counts as signed out.
struct TokenRead {
  std::mutex mutex;
  std::condition_variable done;
  bool running = false;
  std::uint64_t finished = 0;  // reads finished so far
  bool overdue = false;        // a caller stopped waiting for the read under way
  std::weak_ptr<platform::App> announce_to;
};

TokenRead& token_read() {
  // Never destroyed: the reading thread may outlive exit().
  static auto* read = new TokenRead();
  return *read;
}

void finish_read() {
  auto& r = token_read();
  bool announce = false;
  std::shared_ptr<platform::App> app;
  {
    std::lock_guard lock(r.mutex);
    r.running = false;
    ++r.finished;
    // Someone was answered "signed out" while this read was under way: a token found since changes that.
    announce = r.overdue && token_memory().load()->token.has_value();
    r.overdue = false;
    app = r.announce_to.lock();
  }
  r.done.notify_all();
  if (announce && app) app->emit_event("auth-changed", nullptr);
}

// Starts the read unless one is under way; the number of reads finished before it.
std::uint64_t start_read() {
  auto& r = token_read();
  std::uint64_t before;
  {
    std::lock_guard lock(r.mutex);
    before = r.finished;
    if (r.running) return before;
    r.running = true;
  }
  if (!platform::spawn_thread("token-read", [] {
        read_store_into_memory();
        finish_read();
      })) {
    read_store_into_memory();  // no thread to spare: read here
    finish_read();
  }
  return before;
}

}  // namespace

std::optional<std::string> load_session_token() {
  TokenSnapshot seen = token_memory().load();
  if (seen->known) return seen->token;
  const std::uint64_t before = start_read();
  auto& r = token_read();
  {
    std::unique_lock lock(r.mutex);
    if (!r.done.wait_for(lock, kTokenReadDeadline, [&] { return r.finished != before; })) {
      r.overdue = true;
      return std::nullopt;
    }
  }
  seen = token_memory().load();
  return seen->known ? seen->token : std::nullopt;
}

void begin_session_token_read(platform::AppHandle app) {
  {
    std::lock_guard lock(token_read().mutex);
    token_read().announce_to = app;
  }
  if (!token_memory().load()->known) (void)start_read();
}

Status save_session_token(std::string_view token) {
  std::lock_guard lock(TOKEN_LOCK);
  Status saved = credential_store()->set_password(app_identifier(), kSessionTokenAccount, token);
  if (saved) remember(std::string(token));
  else ask_store_again();  // whatever the store kept is read again
  return saved;
}

void forget_rejected_token(platform::App& app, std::string_view sent_token) {
  std::lock_guard lock(TOKEN_LOCK);
  auto store = credential_store();
  auto stored = store->get_password(app_identifier(), kSessionTokenAccount);
  if (!stored) return;
  remember(*stored);
  if (!*stored) return;
  if (**stored != sent_token) return;  // a newer sign-in replaced it: keep it
  Status deleted = store->delete_password(app_identifier(), kSessionTokenAccount);
  if (deleted) remember(std::nullopt);
  else ask_store_again();
  app.emit_event("auth-changed", nullptr);
}

void reload_session_token() {
  std::lock_guard lock(TOKEN_LOCK);
  ask_store_again();
}

std::optional<std::string> base64url_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;  // non-zero leftover bits
  return out;
}

std::optional<std::string> steam_id_from_token(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  auto value = json_from_slice<SortedJson>(*bytes);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find("steamId64");
  if (it == value->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void logout(platform::App& app) {
  {
    std::lock_guard lock(TOKEN_LOCK);
    Status deleted = credential_store()->delete_password(app_identifier(), kSessionTokenAccount);
    if (deleted) remember(std::nullopt);
    else ask_store_again();
  }
  app.emit_event("auth-changed", nullptr);
}

Json auth_status() {
  Json status = Json::object();
  auto token = load_session_token();
  if (!token) {
    status["loggedIn"] = false;
    return status;
  }
  status["loggedIn"] = true;
  auto steam_id = steam_id_from_token(*token);
  status["steamId"] = steam_id ? Json(*steam_id) : Json(nullptr);
  return status;
}

}  // namespace tarn::account
