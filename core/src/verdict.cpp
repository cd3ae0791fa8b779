/*
 * Turns one verdict input into the bytes a device key signs and into the JSON body that carries
 * the signature. The signature covers a separate canonical document, not the body as sent, so a
 * field changed in one must be changed in the other too. The two differ on purpose in one optional
 * field, which is explained where the body adds it.
 */
#include "kestrovan/verdict.hpp"

#include "kestrovan/canonical.hpp"
#include "kestrovan/crypto.hpp"

#include <string>
#include <string_view>

namespace kestrovan::verdict {

std::string_view to_string(VerdictDecision decision) {
    // Any value other than Approved reads as "denied".
    return decision == VerdictDecision::Approved ? "approved" : "denied";
}

std::string verdict_signing_bytes(const VerdictInput& input) {
    nlohmann::json doc = {
        {"decided_at", input.decided_at}, {"decision", to_string(input.decision)},
        {"device_id", input.device_id},   {"host_instance", input.host_instance},
        {"nonce", input.nonce},           {"payload_hash", input.payload_hash},
        {"profile_id", input.profile_id}, {"reason", nullptr},
        {"request_id", input.request_id}, {"schema_version", 2},
        {"verdict_id", input.verdict_id},
    };
    // The key stays in the signed document as null when there is no reason.
    if (input.reason)
        doc["reason"] = *input.reason;
    // A flat document always has a canonical form.
    return *canonical::canonical_json(doc);
}

nlohmann::json build_mobile_verdict_body(const crypto::DeviceKey& key, const VerdictInput& input) {
    const std::string signature = key.sign_raw(verdict_signing_bytes(input));
    nlohmann::json body = {
        {"schema_version", 2},
        {"verdict_id", input.verdict_id},
        {"request_id", input.request_id},
        {"decision", to_string(input.decision)},
        {"device_id", input.device_id},
        {"profile_id", input.profile_id},
        {"host_instance", input.host_instance},
        {"nonce", input.nonce},
        {"payload_hash", input.payload_hash},
        {"decided_at", input.decided_at},
        {"signature", signature},
        {"signature_alg", "ES256"},
    };
    // Here the key is left out when there is no reason. Whoever rebuilds the signed bytes from
    // this body has to put "reason": null back, and leave out signature and signature_alg.
    if (input.reason)
        body["reason"] = *input.reason;
    return body;
}

} // namespace kestrovan::verdict
