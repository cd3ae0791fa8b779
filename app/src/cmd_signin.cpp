// Browser sign-in, enrollment and user-session commands.
#include "kestrovan/app/cmd_signin.hpp"

#include "kestrovan/app/state.hpp"

namespace kestrovan::app {

void send_cancel_request(std::uint16_t) {}

void cancel_sign_in(Application::State&) {}

namespace cmd {

CommandResult oauth_start_cmd(const Invocation& call) {
    return not_implemented(call);
}
CommandResult oauth_finish_cmd(const Invocation& call) {
    return not_implemented(call);
}
CommandResult oauth_cancel_cmd(const Invocation& call) {
    return not_implemented(call);
}
CommandResult enroll_device_cmd(const Invocation& call) {
    return not_implemented(call);
}
CommandResult user_session(const Invocation& call) {
    return not_implemented(call);
}

} // namespace cmd

OauthInFlight::OauthInFlight(OneShotReceiver<OauthOutcome> rx, std::string origin_,
                             std::string verifier_, std::string redirect_uri_, std::uint16_t port_)
    : result_rx(std::move(rx)), origin(std::move(origin_)), verifier(std::move(verifier_)),
      redirect_uri(std::move(redirect_uri_)), port(port_) {}

OauthInFlight::~OauthInFlight() {
    crypto::secure_wipe(verifier.data(), verifier.size());
}

} // namespace kestrovan::app
