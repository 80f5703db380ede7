// The credential store: one secret per (service, account) pair in the user's keyring.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tarn/platform/result.hpp"

namespace tarn::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // nullopt when no secret is stored; an error text when the store cannot be reached.
  virtual Result<std::optional<std::string>> get_password(std::string_view service, std::string_view account) = 0;
  virtual Status set_password(std::string_view service, std::string_view account, std::string_view secret) = 0;
  // Deleting an absent entry is not an error.
  virtual Status delete_password(std::string_view service, std::string_view account) = 0;
};

}  // namespace tarn::platform
