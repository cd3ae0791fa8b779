// The web UI's TypeScript description of the commands, events and records
// matches the tables, and each record's JSON matches its member table.
#include "event_table.hpp"
#include "kestrovan/app/commands.hpp"
#include "record_table.hpp"

#include <cctype>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <vector>

namespace kestrovan::app {
namespace {

std::string read_source(const std::string& relative) {
    const std::string path = KESTROVAN_SOURCE_DIR "/" + relative;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(CommandTypes, TheCheckedInModuleIsTheTableAsTypeScript) {
    EXPECT_EQ(read_source("ui/src/commands.ts"), command_table_typescript())
        << "ui/src/commands.ts differs from the command table: run `make command-types`";
}

// A member as records.ts declares it: "key: type" or "key?: type".
std::string declared(const MemberSpec& m) {
    return std::string(m.key) + (m.optional ? "?: " : ": ") + std::string(m.type);
}

struct Declarations {
    std::map<std::string, std::vector<std::string>> interfaces; // members in order
    std::set<std::string> aliases;                              // `export type X = ...`
};

// The top-level declarations of records.ts, one member a line, comments skipped.
Declarations parse_records_ts(const std::string& text) {
    Declarations out;
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string>* open = nullptr;
    while (std::getline(lines, line)) {
        const auto first = line.find_first_not_of(' ');
        if (first == std::string::npos || line.compare(first, 2, "//") == 0 ||
            line.compare(first, 2, "/*") == 0 || line.compare(first, 1, "*") == 0) {
            continue;
        }
        if (open != nullptr) {
            if (line == "}") {
                open = nullptr;
            } else {
                EXPECT_TRUE(line.starts_with("  ") && line.ends_with(";")) << line;
                open->push_back(line.substr(2, line.size() - 3));
            }
        } else if (line.starts_with("export interface ") && line.ends_with(" {")) {
            const auto name = line.substr(17, line.size() - 19);
            EXPECT_FALSE(out.interfaces.contains(name)) << name;
            open = &out.interfaces[name];
        } else if (line.starts_with("export type ")) {
            out.aliases.insert(line.substr(12, line.find(' ', 12) - 12));
        } else {
            ADD_FAILURE() << "records.ts: unexpected line " << line;
        }
    }
    return out;
}

TEST(RecordTypes, RecordsTsDeclaresEveryRecordWithItsMembers) {
    const auto ts = parse_records_ts(read_source("ui/src/records.ts"));
    for (const auto& record : record_table()) {
        const std::string name(record.name);
        if (record.members.empty()) {
            EXPECT_TRUE(ts.aliases.contains(name)) << name << " is not declared in records.ts";
            continue;
        }
        auto it = ts.interfaces.find(name);
        ASSERT_NE(it, ts.interfaces.end()) << name << " is not declared in records.ts";
        std::vector<std::string> expected;
        for (const auto& m : record.members)
            expected.push_back(declared(m));
        EXPECT_EQ(it->second, expected) << name;
    }
    // Nothing the page declares is unknown to the core.
    for (const auto& [name, members] : ts.interfaces)
        EXPECT_NE(find_record(name), nullptr) << name << " is only in records.ts";
    for (const auto& name : ts.aliases)
        EXPECT_NE(find_record(name), nullptr) << name << " is only in records.ts";
}

// The member table is what the native side writes: the keys of each record's
// JSON, optional members present, in order.
TEST(RecordTypes, EachRecordWritesTheKeysOfItsMemberTable) {
    for (const auto& record : record_table()) {
        if (record.sample == nullptr) {
            EXPECT_TRUE(record.members.empty()) << record.name;
            continue;
        }
        const auto written = record.sample();
        std::vector<std::string> keys;
        for (const auto& [key, value] : written.items())
            keys.push_back(key);
        std::vector<std::string> expected;
        for (const auto& m : record.members)
            expected.emplace_back(m.key);
        EXPECT_EQ(keys, expected) << record.name;
    }
}

// Every name a result, payload or member type uses is a record or a
// TypeScript built-in type; record and event names occur once.
TEST(RecordTypes, ResultsPayloadsAndMembersNameOnlyKnownTypes) {
    const std::set<std::string_view> builtin = {"null", "string", "number", "boolean", "unknown"};
    const auto check = [&](std::string_view type, std::string_view where) {
        std::size_t i = 0;
        while (i < type.size()) {
            if (type[i] == '"') { // a string literal type
                i = type.find('"', i + 1) + 1;
                continue;
            }
            if (std::isalpha(static_cast<unsigned char>(type[i])) == 0) {
                ++i;
                continue;
            }
            std::size_t end = i;
            while (end < type.size() && std::isalnum(static_cast<unsigned char>(type[end])) != 0)
                ++end;
            const auto word = type.substr(i, end - i);
            EXPECT_TRUE(builtin.contains(word) || find_record(word) != nullptr)
                << where << ": " << word;
            i = end;
        }
    };
    for (const auto& spec : command_table())
        check(spec.result, spec.name);
    std::set<std::string_view> events;
    for (const auto& spec : kEventTable) {
        EXPECT_TRUE(events.insert(spec.name).second) << spec.name;
        EXPECT_NE(find_record(spec.payload), nullptr) << spec.name;
    }
    std::set<std::string_view> records;
    for (const auto& record : record_table()) {
        EXPECT_TRUE(records.insert(record.name).second) << record.name;
        for (const auto& m : record.members)
            check(m.type, record.name);
    }
}

} // namespace
} // namespace kestrovan::app
