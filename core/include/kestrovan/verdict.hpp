#pragma once
// The signed verdict: the document the device key signs over its canonical
// bytes, and the body posted to the broker, which carries the same field
// values plus the signature so the broker can rebuild and check the document.
#include "kestrovan/crypto.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::verdict {

enum class VerdictDecision { Approved, Denied };

// "approved" or "denied".
std::string_view to_string(VerdictDecision decision);

// The fields of one verdict. The views must outlive the call they are passed to.
struct VerdictInput {
    std::string_view request_id;
    std::string_view payload_hash;
    std::string_view device_id;
    std::string_view profile_id;
    std::string_view host_instance;
    std::string_view nonce;      // trimmed by the caller
    std::string_view verdict_id; // "vrd_" + request id
    std::string_view decided_at; // clock::iso_now()
    std::optional<std::string_view> reason;
    VerdictDecision decision = VerdictDecision::Denied;
};

// Canonical bytes of the eleven-member signed document (`reason` null when
// absent, `schema_version` the integer 2).
std::string verdict_signing_bytes(const VerdictInput& input);

// The body to post: the ten field values as given (not normalised),
// `schema_version` 2, `signature` over `verdict_signing_bytes`,
// `signature_alg` "ES256", and `reason` only when present.
nlohmann::json build_mobile_verdict_body(const crypto::DeviceKey& key, const VerdictInput& input);

} // namespace kestrovan::verdict
