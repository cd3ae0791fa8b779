#pragma once
// The transports both shells give the application: libcurl transports that
// borrow their handles from one pool, so that successive commands reuse the
// open connection to the broker (and its DNS answer and TLS session) instead
// of opening a new one for every call.
#include "kestrovan/app/platform.hpp"
#include "kestrovan/http.hpp"

#include <memory>

namespace kestrovan::app {

class HttpTransports final : public TransportFactory {
public:
    std::unique_ptr<http::Transport> make() override {
        return std::make_unique<http::HttpTransport>(pool_);
    }
    void shut_down() override { pool_.shut_down(); }

private:
    http::ConnectionPool pool_;
};

} // namespace kestrovan::app
