// The credential store over the Secret Service (libsecret): each secret is an item of the default
// collection with the attributes "service" and "account". Calls block on D-Bus; when the Secret
// Service cannot be reached every call answers an error, and nothing is ever written elsewhere.
#pragma once

#include <memory>

#include "tarn/platform/credentials.hpp"

namespace tarn::platform {

std::shared_ptr<CredentialStore> make_secret_credential_store();

}  // namespace tarn::platform
