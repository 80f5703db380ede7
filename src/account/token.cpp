#include "tarn/account/token.hpp"

#include "tarn/account/build_info.hpp"
#include "tarn/account/services.hpp"

namespace tarn::account {

std::mutex TOKEN_LOCK;

std::optional<std::string> load_session_token() {
  auto stored = credential_store()->get_password(app_identifier(), kSessionTokenAccount);
  if (!stored) return std::nullopt;
  return *stored;
}

Status save_session_token(std::string_view token) {
  std::lock_guard lock(TOKEN_LOCK);
  return credential_store()->set_password(app_identifier(), kSessionTokenAccount, token);
}

void forget_rejected_token(platform::App& app, std::string_view sent_token) {
  std::lock_guard lock(TOKEN_LOCK);
  auto store = credential_store();
  auto stored = store->get_password(app_identifier(), kSessionTokenAccount);
  if (!stored || !*stored) return;
  if (**stored != sent_token) return;  // a newer sign-in replaced it: keep it
  (void)store->delete_password(app_identifier(), kSessionTokenAccount);
  app.emit_event("auth-changed", nullptr);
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
    (void)credential_store()->delete_password(app_identifier(), kSessionTokenAccount);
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
