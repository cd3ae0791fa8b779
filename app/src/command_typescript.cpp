// The command and event tables as a TypeScript module, so that the pages call
// commands by names, with arguments and for results the type checker knows,
// and listen to events by names whose payloads it knows.
#include "event_table.hpp"
#include "kestrovan/app/commands.hpp"
#include "record_table.hpp"

#include <cctype>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>

namespace kestrovan::app {

namespace {

// Gives only the base type: an Opt type maps to the same text as its plain form, and the writer
// adds the "?" and "| null" with the help of is_optional. Secrets reach the page side as plain
// strings.
std::string_view typescript_type(ArgType type) {
    switch (type) {
    case ArgType::String:
    case ArgType::OptString:
    case ArgType::Secret:
    case ArgType::OptSecret:
        return "string";
    case ArgType::Boolean:
    case ArgType::OptBoolean:
        return "boolean";
    case ArgType::U32:
    case ArgType::OptU32:
        return "number";
    case ArgType::Array:
        return "unknown[]";
    case ArgType::ToastPayload:
        return "ToastPayload";
    }
    // Reached only by a value outside the cases above. Leaving out a default lets the compiler
    // warn when a new ArgType is not handled.
    return "unknown";
}

// Must name each Opt type. One that is missing here would be written as a required argument.
bool is_optional(ArgType type) {
    return type == ArgType::OptString || type == ArgType::OptBoolean || type == ArgType::OptU32 ||
           type == ArgType::OptSecret;
}

// The record names a TypeScript type text refers to.
void add_record_names(std::string_view type, std::set<std::string_view>& names) {
    // Splits the text into words that start with a letter and go on with letters or digits.
    // "ToastPayload | null" gives "ToastPayload" and "null", and "ConnectApplyResult[]" gives the
    // name without its brackets.
    std::size_t i = 0;
    while (i < type.size()) {
        // The cast is needed because isalpha is undefined for negative char values.
        if (std::isalpha(static_cast<unsigned char>(type[i])) == 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < type.size() && std::isalnum(static_cast<unsigned char>(type[end])) != 0)
            ++end;
        // The set keeps views, not copies, so the text passed in must outlive it; here that text
        // comes from literals and the static tables.
        const auto word = type.substr(i, end - i);
        if (find_record(word) != nullptr)
            names.insert(word);
        i = end;
    }
}

} // namespace

// Runs over the tables twice: first to collect the records to import, since the import line comes
// before their use, then to write each section. The set is sorted and the tables have a fixed
// order, so equal tables give equal text, which the comparison in the tests needs.
std::string command_table_typescript() {
    std::set<std::string_view> used;
    for (const auto& spec : command_table()) {
        for (const auto& arg : spec.args)
            add_record_names(typescript_type(arg.type), used);
        add_record_names(spec.result, used);
    }
    for (const auto& spec : kEventTable)
        add_record_names(spec.payload, used);

    std::string out = "// Generated from the core's command and event tables\n"
                      "// (app/src/command_table.cpp, app/src/event_table.hpp) by\n"
                      "// `make command-types`; the app tests fail when the two differ.\n"
                      "\n"
                      "import type {";
    for (auto name : used) {
        // The first name follows the brace after a space, the others after a comma.
        out += name == *used.begin() ? " " : ", ";
        out += name;
    }
    out += " } from \"./records\";\n"
           "\n"
           "/** The argument object of each command, by command name. */\n"
           "export interface CommandArgs {\n";
    for (const auto& spec : command_table()) {
        out += "  ";
        out += spec.name;
        out += ": {";
        for (std::size_t i = 0; i < spec.args.size(); ++i) {
            const auto& arg = spec.args[i];
            out += i == 0 ? " " : "; ";
            out += arg.key;
            // An optional key may be missing or null: approvalMethod with OptString becomes
            // "approvalMethod?: string | null".
            out += is_optional(arg.type) ? "?: " : ": ";
            out += typescript_type(arg.type);
            if (is_optional(arg.type))
                out += " | null";
        }
        // Without arguments the brace closes at once, as in "load_session: {};".
        out += spec.args.empty() ? "};\n" : " };\n";
    }
    out += "}\n"
           "\n"
           "/** The result of each command, by command name. */\n"
           "export interface CommandResults {\n";
    for (const auto& spec : command_table()) {
        out += "  ";
        out += spec.name;
        out += ": ";
        out += spec.result;
        out += ";\n";
    }
    out += "}\n"
           "\n"
           "/** The payload of each event the core sends, by event name. */\n"
           "export interface EventPayloads {\n";
    for (const auto& spec : kEventTable) {
        // Event names are quoted, so they need not be identifiers; command names above are written
        // bare and must be.
        out += "  \"";
        out += spec.name;
        out += "\": ";
        out += spec.payload;
        out += ";\n";
    }
    out += "}\n"
           "\n"
           "export type CommandName = keyof CommandArgs;\n"
           "export type EventName = keyof EventPayloads;\n"
           "\n"
           "/** Every command name, in the order of the table. */\n"
           "export const COMMAND_NAMES: readonly CommandName[] = [\n";
    for (const auto& spec : command_table()) {
        out += "  \"";
        out += spec.name;
        out += "\",\n";
    }
    out += "];\n"
           "\n"
           "/** The text the core answers a name that is not in the table with. */\n"
           "export function unknownCommandText(name: string): string {\n"
           "  return `";
    // The core's own wording is used, with "${name}" in place of a name, so the template literal
    // fills it in on the page.
    out += unknown_command_text("${name}");
    out += "`;\n"
           "}\n";
    return out;
}

} // namespace kestrovan::app
