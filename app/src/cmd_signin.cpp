// Browser sign-in, enrollment and user-session commands.
#include "cmd_signin.hpp"

#include "enroll_record.hpp"
#include "enrollment.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/endpoints.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/oauth.hpp"
#include "kestrovan/records.hpp"
#include "kestrovan/text.hpp"
#include "oauth_loopback.hpp"
#include "oneshot.hpp"
#include "page_records.hpp"
#include "state.hpp"

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <utility>

namespace kestrovan::app {

OauthInFlight::OauthInFlight(OneShotReceiver<OauthOutcome> rx, std::string origin_,
                             std::string verifier_, std::string redirect_uri_, std::uint16_t port_)
    : result_rx(std::move(rx)), origin(std::move(origin_)), verifier(std::move(verifier_)),
      redirect_uri(std::move(redirect_uri_)), port(port_) {}

OauthInFlight::~OauthInFlight() {
    text::wipe(verifier);
}

void cancel_sign_in(Application::State& state) {
    // The port of a record still in its slot, else the port of a sign-in whose
    // record a waiting finish has taken. A poisoned lock holds nothing.
    std::optional<std::uint16_t> port;
    auto from_record = state.sign_in.oauth_in_flight.with([](std::optional<OauthInFlight>& slot) {
        return slot ? std::optional<std::uint16_t>(slot->port) : std::nullopt;
    });
    if (from_record && *from_record)
        port = *from_record;
    if (!port) {
        auto from_slot =
            state.sign_in.oauth_port.with([](std::optional<std::uint16_t>& p) { return p; });
        if (from_slot)
            port = *from_slot;
    }
    if (port)
        cancel_listener(*port);
    (void)state.sign_in.oauth_in_flight.with(
        [](std::optional<OauthInFlight>& slot) { slot.reset(); });
    (void)state.sign_in.oauth_port.with([](std::optional<std::uint16_t>& p) { p.reset(); });
}

namespace cmd {

namespace {

std::expected<EnrollRecord, std::string>
finish_sign_in(Application::State& state, OauthInFlight& record, const std::string& label) {
    auto message = record.result_rx.recv_for(state.oauth_timings.finish_wait);
    if (!message) {
        if (message.error() == RecvError::Timeout) {
            // Nobody came back: release the listener that still waits for a
            // connection, so its port does not stay open.
            cancel_listener(record.port);
        }
        return std::unexpected(std::string("OAuth timed out waiting for sign-in (3 min)"));
    }
    if (!*message)
        return std::unexpected(std::move(message->error()));
    std::string code = std::move(**message);

    auto transport = state.platform.transports.make();
    auto token = oauth::exchange_code_with_transport(*transport, record.origin, code,
                                                     record.redirect_uri, record.verifier);
    text::wipe(code);
    if (!token)
        return std::unexpected(token.error().to_string());
    return enroll_with_token(state.store, state.platform.transports, record.origin,
                             token->access_token, label);
}

} // namespace

CommandResult oauth_start_cmd(const Invocation& call) {
    auto& state = call.state;
    const std::string& typed = call.args.string("origin");
    auto origin = oauth::origin_from_broker_url(typed);
    if (!origin)
        return std::unexpected(origin.error().to_string());

    oauth::PkcePair pkce = oauth::PkcePair::generate();
    std::string expected_state = oauth::generate_state();

    auto socket = LoopbackSocket::bind_any_port();
    if (!socket)
        return std::unexpected(std::move(socket.error()));
    const std::uint16_t port = socket->port();
    std::string redirect_uri = oauth::loopback_redirect_uri(port);
    auto url = oauth::authorize_url(typed, pkce, expected_state, redirect_uri);
    if (!url)
        return std::unexpected(url.error().to_string());

    auto [tx, rx] = make_oneshot<OauthOutcome>();
    auto listening = start_listener(std::move(*socket), std::move(tx), expected_state,
                                    state.oauth_timings.read_timeout);
    text::wipe(expected_state);
    if (!listening)
        return std::unexpected(std::move(listening.error()));

    // The listener of an earlier sign-in, still waiting, is released once the
    // new one is recorded: that of its record, else that of a waiting finish.
    std::optional<std::uint16_t> earlier;
    auto stored = state.sign_in.oauth_in_flight.with([&](std::optional<OauthInFlight>& slot) {
        if (slot)
            earlier = slot->port;
        slot.emplace(std::move(rx), *origin, pkce.verifier, redirect_uri, port);
        return state.sign_in.oauth_port.with([&](std::optional<std::uint16_t>& p) {
            if (!earlier)
                earlier = p;
            p = port;
        });
    });
    if (earlier && *earlier != port)
        cancel_listener(*earlier);
    if (!stored || !*stored) {
        // The sign-in cannot be recorded, so nothing could cancel it later:
        // release its listener now.
        cancel_listener(port);
        return std::unexpected(!stored ? stored.error() : stored->error());
    }

    if (auto opened = state.platform.shell.open_url(*url); !opened)
        return std::unexpected("open browser: " + opened.error());

    // The page adopts the origin as read here, not the text typed.
    return OauthStart{*url, redirect_uri, *origin}.to_json();
}

CommandResult oauth_finish_cmd(const Invocation& call) {
    auto& state = call.state;
    auto taken = state.sign_in.oauth_in_flight.with(
        [](std::optional<OauthInFlight>& slot) { return std::exchange(slot, std::nullopt); });
    if (!taken)
        return std::unexpected(std::move(taken.error()));
    if (!*taken)
        return std::unexpected(std::string("no OAuth session in progress; call oauth_start first"));

    std::expected<EnrollRecord, std::string> result;
    try {
        result = finish_sign_in(state, **taken, call.args.string("label"));
    } catch (const std::exception& e) {
        result = std::unexpected(std::string("oauth finish task: ") + e.what());
    }
    // The slot is cleared only while it still names this sign-in's port: a
    // newer sign-in may have replaced it.
    const std::uint16_t own_port = (*taken)->port;
    (void)state.sign_in.oauth_port.with([own_port](std::optional<std::uint16_t>& p) {
        if (p == own_port)
            p.reset();
    });
    if (!result)
        return std::unexpected(std::move(result.error()));
    state.watcher.restart();
    return page_enrollment_json(*result);
}

CommandResult oauth_cancel_cmd(const Invocation& call) {
    cancel_sign_in(call.state);
    return nlohmann::ordered_json(nullptr);
}

CommandResult enroll_device_cmd(const Invocation& call) {
    auto origin = oauth::origin_from_broker_url(call.args.string("origin"));
    if (!origin)
        return std::unexpected(origin.error().to_string());
    // `stepUp` is decoded but not used: enrollment always asks for "password_totp".
    auto result = enroll_with_token(call.state.store, call.state.platform.transports, *origin,
                                    text::trim(call.args.secret("userToken").str()),
                                    call.args.string("label"));
    if (!result)
        return std::unexpected(std::move(result.error()));
    call.state.watcher.restart();
    return page_enrollment_json(*result);
}

CommandResult user_session(const Invocation& call) {
    // The page's own token to the page's origin, read as the sign-in reads it.
    auto origin = oauth::origin_from_broker_url(call.args.string("origin"));
    if (!origin)
        return std::unexpected(origin.error().to_string());
    http::DesktopClient client(*origin, call.state.platform.transports.make());
    auto session = client.get_json<records::UserSession>(endpoints::kUserSession,
                                                         call.args.secret("userToken").str());
    if (!session)
        return std::unexpected(session.error().to_string());
    return session->to_json();
}

} // namespace cmd

} // namespace kestrovan::app
