// Argument decoding of the command table on arbitrary page messages: the
// first byte picks the command, the rest is the JSON of its arguments.
// Decoding answers with arguments or an error, and never throws.
#include "kestrovan/app/commands.hpp"
#include "kestrovan/json_text.hpp"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const auto table = kestrovan::app::command_table();
    const auto& spec = table[data[0] % table.size()];
    auto args = kestrovan::json_text::parse(
        std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    if (!args)
        return 0;
    auto decoded = kestrovan::app::decode_args(spec, *args);
    if (!decoded)
        (void)decoded.error().size();
    return 0;
}
