#pragma once
// The enrollment record: what the broker answers to an enrollment, what the
// pages receive, and what the stored device metadata is read back into. One
// type for all three, core's, whose device token wipes itself on release.
#include "kestrovan/enroll.hpp"

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kestrovan::app {

using EnrollRecord = enroll::DeviceEnrollResponse;

// Keys in record order; `device_token` only when not empty.
nlohmann::ordered_json enroll_record_json(const EnrollRecord& record);
// What a page receives of an enrollment: the record without its device
// token, which only the core sends with (pages read `has_device_token`).
nlohmann::ordered_json page_enrollment_json(const EnrollRecord& record);
// Every key but `device_token` is required; a missing token reads as empty.
std::expected<EnrollRecord, std::string> enroll_record_from_json_text(std::string_view text);

// The stored device metadata: the six members without the device token,
// compact, members sorted by name.
std::string device_meta_json(const EnrollRecord& record);

} // namespace kestrovan::app
