/*
 * Reads, stores and deletes passwords with libsecret's blocking calls, all under one schema. Each
 * operation holds the store's single mutex for its whole duration, copies its string views into
 * terminated strings, makes one call and turns a GError into a failed result through take_error. A
 * missing item is not an error: reading gives an empty optional and deleting succeeds.
 */
#include "tarn/platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <mutex>
#include <string>

namespace tarn::platform {

namespace {

// Items are matched on their two attributes alone, because the flag leaves the schema name out of
// the search. The static keeps the schema at one address for the life of the program.
const SecretSchema* schema() {
  static const SecretSchema value = {
      "gg.tarn.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &value;
}

// Takes ownership of the error and frees it, so the text is copied out first. A null error, or one
// without a message, gives the fallback.
std::string take_error(GError* error, const char* fallback) {
  std::string text = (error && error->message) ? error->message : fallback;
  if (error) g_error_free(error);
  return text;
}

// Calls are serialised: libsecret's blocking calls share one Secret Service connection, and
// the program reads the token from many workers at once.
class SecretCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    std::string s(service), a(account);
    GError* error = nullptr;
    // The attribute list is variadic and ends at the null pointer. The copies are needed because a
    // string_view need not be null-terminated.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    // Tested before the secret, since a null secret comes back both on failure and when no item
    // matches.
    if (error) return fail(take_error(error, "the Secret Service could not be read"));
    if (!secret) return std::optional<std::string>();
    std::string value(secret);
    // libsecret's own free function wipes the memory before releasing it.
    secret_password_free(secret);
    return std::optional<std::string>(std::move(value));
  }

  Status set_password(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    std::string s(service), a(account), value(secret);
    std::string label = s + " (" + a + ")";
    GError* error = nullptr;
    // An item with the same attributes is replaced, so setting a password twice leaves one item.
    gboolean stored = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                                 &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error || !stored) return fail(take_error(error, "the Secret Service refused to store the secret"));
    return ok();
  }

  Status delete_password(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    std::string s(service), a(account);
    GError* error = nullptr;
    // The return value only tells whether something was removed, so it is ignored and the error
    // alone decides.
    secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return fail(take_error(error, "the Secret Service could not delete the secret"));
    return ok();
  }

 private:
  std::mutex mutex_;
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_credential_store() { return std::make_shared<SecretCredentialStore>(); }

}  // namespace tarn::platform
