#pragma once
// The product's transport factory: a fresh libcurl transport per broker call.
#include "kestrovan/app/platform.hpp"

namespace kestrovan::app {

class CurlTransportFactory final : public TransportFactory {
public:
    std::unique_ptr<http::Transport> make() override;
};

} // namespace kestrovan::app
