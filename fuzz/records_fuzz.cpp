// Every broker record decoder on arbitrary answer bytes, the way the client
// decodes answers. The first byte picks the record. A record that decodes
// must come back unchanged from its own JSON form.
#include "kestrovan/connect.hpp"
#include "kestrovan/enroll.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/oauth.hpp"
#include "kestrovan/records.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

template <class T> void decode(std::string_view body) {
    auto record = kestrovan::http::decode_body<T>(body);
    if (!record)
        return;
    if constexpr (requires(const T& r) {
                      r.to_json();
                      r == r;
                  }) {
        auto again = kestrovan::http::decode_body<T>(record->to_json().dump());
        if (!again || !(*again == *record)) {
            std::fprintf(stderr, "records: a decoded record does not survive its JSON form\n");
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    using namespace kestrovan;
    switch (data[0] % 9) {
    case 0:
        decode<records::UserSession>(body);
        break;
    case 1:
        decode<records::PendingList>(body);
        break;
    case 2:
        decode<records::VerdictAck>(body);
        break;
    case 3:
        decode<records::MeResponse>(body);
        break;
    case 4:
        decode<connect::ConnectRecipe>(body);
        break;
    case 5:
        decode<oauth::TokenResponse>(body);
        break;
    case 6:
        decode<enroll::DeviceEnrollResponse>(body);
        break;
    case 7:
        decode<records::PendingItem>(body);
        break;
    default:
        decode<nlohmann::json>(body);
        break;
    }
    return 0;
}
