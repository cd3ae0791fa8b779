// The keychain's session pack and the stored device metadata on arbitrary
// bytes. What decodes must survive being written and read again.
#include "enrollment.hpp"
#include "kestrovan/app/secure_store.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace kestrovan::app;
    if (auto pack = pack_from_json(text)) {
        auto written = pack_to_json(*pack);
        if (!written) {
            std::fprintf(stderr, "session pack: a decoded pack cannot be written\n");
            std::abort();
        }
        auto again = pack_from_json(*written);
        if (!again || !(*again == *pack)) {
            std::fprintf(stderr, "session pack: does not survive a write\n");
            std::abort();
        }
        pack->wipe();
    }
    if (auto meta = EnrollUiResult::from_json_text(text)) {
        auto again = EnrollUiResult::from_json_text(meta->to_json().dump());
        if (!again || again->to_json() != meta->to_json()) {
            std::fprintf(stderr, "device metadata: does not survive a write\n");
            std::abort();
        }
    }
    return 0;
}
