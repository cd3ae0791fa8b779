// The command table as a TypeScript module, so that the pages call commands
// by names and with arguments the type checker knows.
#include "kestrovan/app/commands.hpp"

namespace kestrovan::app {

namespace {

std::string_view typescript_type(ArgType type) {
    switch (type) {
    case ArgType::String:
    case ArgType::OptString:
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
        return "{ [key: string]: unknown }";
    }
    return "unknown";
}

bool is_optional(ArgType type) {
    return type == ArgType::OptString || type == ArgType::OptBoolean || type == ArgType::OptU32;
}

} // namespace

std::string command_table_typescript() {
    std::string out = "// Generated from the core's command table (app/src/command_table.cpp) by\n"
                      "// `make command-types`; the app tests fail when the two differ.\n"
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
            out += is_optional(arg.type) ? "?: " : ": ";
            out += typescript_type(arg.type);
            if (is_optional(arg.type))
                out += " | null";
        }
        out += spec.args.empty() ? "};\n" : " };\n";
    }
    out += "}\n"
           "\n"
           "export type CommandName = keyof CommandArgs;\n"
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
    out += unknown_command_text("${name}");
    out += "`;\n"
           "}\n";
    return out;
}

} // namespace kestrovan::app
