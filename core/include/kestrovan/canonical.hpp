#pragma once
// Canonical JSON: the one byte form of a JSON value that device signatures
// cover. The same value gives the same bytes however it was built:
// - strings and object keys are normalised to Unicode NFC;
// - object members are sorted by the UTF-8 bytes of their (normalised) keys,
//   stably, so keys that only become equal after normalisation keep the
//   order in which the source object held them;
// - `"` and `\` are escaped, \b \t \n \f \r are used for those controls,
//   other bytes below 0x20 become \u00XX (lowercase hex), everything else
//   (including DEL, `/` and non-ASCII) is written as raw UTF-8;
// - integers in plain decimal, floating-point numbers in the shortest form
//   that reads back to the same double, exactly as the JSON writer writes them;
// - no white space anywhere.
// Values nested deeper than json_text::kMaxDepth have no canonical form.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrovan::canonical {

// The canonical bytes of `value`, or "JSON nested deeper than 128 levels".
std::expected<std::string, std::string> canonical_json(const nlohmann::json& value);
std::expected<std::string, std::string> canonical_json(const nlohmann::ordered_json& value);

// Appends the canonical bytes of `value` to `out`; on error `out` holds a
// partial form and must be discarded.
std::expected<void, std::string> write_canonical(const nlohmann::json& value, std::string& out);
std::expected<void, std::string> write_canonical(const nlohmann::ordered_json& value,
                                                 std::string& out);

// `text` in Unicode Normalization Form C. Text that is not valid UTF-8 is
// returned unchanged.
std::string normalize_nfc(std::string_view text);

} // namespace kestrovan::canonical
