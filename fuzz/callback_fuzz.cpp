// The sign-in callback's query parser on arbitrary request targets: it never
// fails to answer, and a success always carries a code.
#include "kestrovan/oauth.hpp"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    auto result = kestrovan::oauth::parse_callback_query(target);
    if (result && result->code.empty())
        std::abort();
    if (!result)
        (void)result.error().to_string();
    return 0;
}
