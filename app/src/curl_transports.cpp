/*
 * Gives the caller sole ownership of a new transport per call.
 */
#include "kestrovan/app/curl_transports.hpp"

namespace kestrovan::app {

std::unique_ptr<http::Transport> CurlTransportFactory::make() {
    return std::make_unique<http::HttpTransport>();
}

} // namespace kestrovan::app
