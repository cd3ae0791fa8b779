#pragma once
// Enrollment from the application side: a fresh device key, the broker's two
// enrollment calls, and storing key, device token and metadata in the active
// session pack in one keychain write.
#include "enroll_record.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace kestrovan::app {

class SecureStore;
class TransportFactory;

std::expected<EnrollRecord, std::string>
enroll_with_token(SecureStore& store, TransportFactory& transports, std::string_view origin,
                  std::string_view user_token, std::string_view label);

} // namespace kestrovan::app
