#pragma once
// Every record a command answers with or an event carries, with its member
// table: the names the command and event tables give as result and payload
// types. `ui/src/records.ts` declares each for the page; a test checks those
// declarations and each record's JSON against these tables.
#include "page_records.hpp"

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

namespace kestrovan::app {

struct RecordSpec {
    std::string_view name;
    // Empty for a value passed on as the broker sent it: the page reads
    // what it knows of it and checks the rest.
    std::span<const MemberSpec> members;
    // The record as the native side writes it, its optional members present;
    // null for a value passed on.
    nlohmann::ordered_json (*sample)();
};

std::span<const RecordSpec> record_table();
const RecordSpec* find_record(std::string_view name);

} // namespace kestrovan::app
