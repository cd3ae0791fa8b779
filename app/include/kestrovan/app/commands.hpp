#pragma once
// The command surface: one declarative table of every named command the pages
// may call (name, argument keys with their types, result type, how it runs,
// its handler).
// The dispatcher, argument decoding and where each command runs are all
// derived from it.
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/secret_text.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrovan::app {

enum class ArgType {
    String,       // a JSON string; absent or null fails
    OptString,    // a JSON string; absent or null is "absent"
    Boolean,      // true or false
    OptBoolean,   //
    U32,          // an integer in 0..4294967295 (no fraction)
    OptU32,       //
    Array,        // a JSON array of any values
    ToastPayload, // an object of the approval toast payload's shape
    Secret,       // a JSON string held as `SecretText` (tokens, passwords); absent or null fails
    OptSecret,    // the same; absent or null is "absent"
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// The decoded arguments of one call. Handlers read only keys their row
// declares; reading an undeclared key is a programming error (it throws, and
// the dispatcher turns that into the command's error).
class Args {
public:
    using Value = std::variant<std::monostate, std::string, bool, std::uint32_t,
                               nlohmann::ordered_json, SecretText>;

    const std::string& string(std::string_view key) const;
    std::optional<std::string> opt_string(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_boolean(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    std::optional<std::uint32_t> opt_u32(std::string_view key) const;
    // Array arguments and the toast payload (members in the record's order).
    const nlohmann::ordered_json& json(std::string_view key) const;
    // Secret arguments are only lent out: no copy of their text is made.
    const SecretText& secret(std::string_view key) const;
    const SecretText* opt_secret(std::string_view key) const; // null when absent

    void set(std::string_view key, Value value);
    Args() = default;
    Args(Args&&) = default;
    Args& operator=(Args&&) = default;
    // Plain text arguments are wiped on release too (secret ones wipe themselves).
    ~Args();

private:
    const Value& at(std::string_view key) const;
    std::map<std::string, Value, std::less<>> values_;
};

// What a handler is given: the application context, its decoded arguments and
// the label of the calling window.
struct Invocation {
    Application::State& state;
    const Args& args;
    std::string_view window;
};

using Handler = CommandResult (*)(const Invocation&);

// Where and in what order a command runs. Only quick work that never waits
// on I/O runs on the dispatching (main) thread; whatever may wait for the
// broker, the keychain, the user's confirmation or the file system runs on a
// worker and replies from there. app/README.md lists the threads.
enum class Runs {
    Main,    // at once on the dispatching thread, one at a time
    Worker,  // on a worker of its own, beside everything else
    Session, // on a worker, after every earlier session command: they replace the stored session
    Poll,    // on a worker; a call while one of the same account is in flight joins it
    Verdict, // on a worker, after every earlier verdict for the same request
    Files,   // on a worker, after every earlier command that writes local files
};

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    // The TypeScript type of its result, written with the record names of
    // app/src/record_table.hpp ("MeResponse", "ConnectApplyResult[]", "null").
    std::string_view result;
    Runs runs;
    Handler handler;
};

// Every command, in the order of the command index.
std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

// Decodes `args` for `spec` in table order; the first failure is the error.
// Undeclared keys are ignored.
std::expected<Args, std::string> decode_args(const CommandSpec& spec, const nlohmann::json& args);

// The text a page receives for a name that is not in the table.
std::string unknown_command_text(std::string_view name);

// The command and event tables as a TypeScript module for the web UI: the
// argument object and result of every command, the payload of every event,
// the list of names and the unknown-command text.
std::string command_table_typescript();

} // namespace kestrovan::app
