// The keychain's session pack and the stored device metadata on arbitrary
// bytes. What decodes must survive being written and read again.
#include "enroll_record.hpp"
#include "kestrovan/app/secure_store.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Both decoders get the same whole input, one after the other, and input that either refuses is no
// failure. An accepted value is written, read again and compared.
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
        // Last, because the comparison above still needs the pack's contents.
        pack->wipe();
    }
    if (auto meta = enroll_record_from_json_text(text)) {
        auto again = enroll_record_from_json_text(enroll_record_json(*meta).dump());
        // Compared through the JSON each record writes, so the check covers what is stored rather
        // than the record's fields directly.
        if (!again || enroll_record_json(*again) != enroll_record_json(*meta)) {
            std::fprintf(stderr, "device metadata: does not survive a write\n");
            std::abort();
        }
    }
    return 0;
}
