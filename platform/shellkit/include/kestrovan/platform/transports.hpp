#pragma once
// The product's transport factory: a fresh libcurl transport per broker call.
#include "kestrovan/app/platform.hpp"
#include "kestrovan/http.hpp"

#include <memory>

namespace kestrovan::platform {

class HttpTransportFactory final : public app::TransportFactory {
public:
    std::unique_ptr<http::Transport> make() override {
        return std::make_unique<http::HttpTransport>();
    }
};

} // namespace kestrovan::platform
