// Listing and deciding approval requests. A verdict the broker accepted stays
// accepted: the quiet grant and the remembered policy that may follow it only
// add notes to the returned status.
#include "cmd_approvals.hpp"

#include "approval_settings.hpp"
#include "cmd_account.hpp"
#include "kestrovan/app/application.hpp"
#include "kestrovan/app/commands.hpp"
#include "kestrovan/app/local_presence.hpp"
#include "kestrovan/app/secret_text.hpp"
#include "kestrovan/clock.hpp"
#include "kestrovan/diagnostics.hpp"
#include "kestrovan/endpoints.hpp"
#include "kestrovan/grant.hpp"
#include "kestrovan/http.hpp"
#include "kestrovan/records.hpp"
#include "kestrovan/self_service.hpp"
#include "kestrovan/text.hpp"
#include "kestrovan/verdict.hpp"
#include "page_records.hpp"
#include "pending_watcher.hpp"
#include "state.hpp"

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrovan::app {
namespace {

// Stands in for the raw grant error when `not_activated` recognises it. It ends up as a note
// inside the returned status, because by then the broker has already accepted the verdict.
constexpr std::string_view kH5Note =
    "session grant blocked: device_not_activated (H5). Single Approves still "
    "work; retry quiet "
    "after ~5 min activation";

// The match is exact: neither case nor surrounding blanks are adjusted, so "Approve" or "approve "
// is an unknown decision. `submit_verdict_cmd` calls this first, so a bad word ends the command
// before the store is read.
std::expected<verdict::VerdictDecision, std::string> parse_decision(const std::string& text) {
    if (text == "approve" || text == "approved") {
        return verdict::VerdictDecision::Approved;
    }
    if (text == "deny" || text == "denied") {
        return verdict::VerdictDecision::Denied;
    }
    return std::unexpected("unknown decision: " + text);
}

// Used in two places: as the command's error before the verdict is posted, and as the text of a
// note after it. "Nothing more was sent" holds in both, since the skipped send is the one about to
// happen.
constexpr std::string_view kSessionChanged =
    "the signed-in account changed while the verdict was being prepared; nothing more was sent";

// What identifies the stored session: the device key's public half, the
// tokens and the origin. Two equal reads around a command's reads show that
// they all came from one session; equal reads before each send, that it is
// still that session.
struct SessionMark {
    // Stays empty when no device key is stored, so a removed key shows up as a difference rather
    // than as a failed read.
    std::string key;
    std::optional<std::string> device_token;
    std::optional<std::string> user_token;
    std::optional<std::string> origin;
    bool operator==(const SessionMark&) const = default;
    // The marks hold the tokens as plain strings, so each mark wipes its own. Declaring the
    // destructor also suppresses the implicit move: returning a mark copies it, and source and
    // copy are each wiped when they die.
    ~SessionMark() {
        for (auto* t : {&device_token, &user_token}) {
            if (*t) {
                text::wipe(**t);
            }
        }
    }
};

// Reads the four values one after another, so a single mark can straddle a sign-in. That is why
// callers compare it with values read earlier or with another mark instead of relying on one read.
std::optional<SessionMark> session_mark(SecureStore& store) {
    auto key = store.load_device_key();
    auto device_token = store.load_device_token();
    auto user_token = store.load_user_token();
    auto origin = store.load_origin();
    // These test whether the reads failed, not whether a value is there. After a sign-out the
    // reads may succeed with nothing in them; that gives a mark with empty fields, which differs
    // from the earlier one.
    if (!key || !device_token || !user_token || !origin) {
        return std::nullopt;
    }
    SessionMark mark;
    if (*key) {
        mark.key = (*key)->public_key_spki_b64();
    }
    if (*device_token) {
        mark.device_token = (*device_token)->str();
    }
    if (*user_token) {
        mark.user_token = (*user_token)->str();
    }
    mark.origin = *origin;
    return mark;
}

// The device id of the stored enrollment; none when none is stored.
std::expected<std::optional<std::string>, std::string> stored_device_id(SecureStore& store) {
    auto meta = store.load_device_meta_json();
    if (!meta) {
        return std::unexpected(std::move(meta.error()));
    }
    if (!*meta) {
        return std::optional<std::string>{};
    }
    // With exceptions turned off, malformed text yields a discarded value, for which `is_object`
    // is false. Broken metadata therefore comes back as "no id", like a missing or non-string
    // `device_id`; only a failed store read is an error.
    auto parsed = nlohmann::json::parse(**meta, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("device_id") || !parsed["device_id"].is_string()) {
        return std::optional<std::string>{};
    }
    return std::optional<std::string>(parsed["device_id"].get<std::string>());
}

// Searches the error text, because `arm_quiet_grant` has already flattened the broker's error to a
// string. The match is case-sensitive and may sit anywhere in the text.
bool not_activated(std::string_view error) {
    for (std::string_view marker : {"device_not_activated", "not_activated", "not yet activated"}) {
        if (error.find(marker) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

} // namespace

// Settings are loaded on each call, so a change applies to the next approval. The risk comes from
// the table `list_pending` fills; a request that is not in it is passed on as having no known
// class.
std::string approval_method_for(Application::State& state, std::string_view request_id) {
    const auto risk = state.risks.find(request_id);
    return effective_method(state.settings.load(),
                            risk ? std::optional<std::string_view>(risk->risk_class)
                                 : std::nullopt);
}

std::expected<void, std::string> confirm_approval(Application::State& state,
                                                  std::string_view request_id) {
    if (approval_method_for(state, request_id) != kMethodSystem) {
        return {};
    }
    // The prompt text comes from the core's own risk table, not from the command's arguments, so
    // the caller of the command cannot word it. A request without an entry is named by its short
    // id instead.
    const auto risk = state.risks.find(request_id);
    const std::string reason =
        risk ? risk->prompt_reason
             : "confirm Kestrovan approval of request " + short_request_id(request_id);
    auto confirmed = local_biometric_confirm(state.platform.presence, reason);
    if (!confirmed) {
        return std::unexpected(std::move(confirmed.error()));
    }
    return {};
}

std::expected<void, std::string> arm_quiet_grant(TransportFactory& transports,
                                                 const clock::Clock& clock,
                                                 const QuietGrantRequest& request) {
    // Initialised by position: the order must follow the members of `GrantInput`. Five of the six
    // are text, so two swapped ones would still compile and be signed under the wrong names.
    const grant::GrantInput input{request.device_id, request.profile_id, request.host_instance,
                                  request.plugin,    request.tool,       request.minutes};
    // Signing comes before the client is created, so a grant that cannot be built costs no
    // connection and sends nothing.
    auto signed_grant = grant::build_signed_grant(request.device_key, input, clock);
    if (!signed_grant) {
        return std::unexpected(std::move(signed_grant.error()));
    }
    http::DesktopClient client(request.origin, transports.make());
    // Any decodable answer is success; its content is not used.
    auto posted = client.json_method("POST", endpoints::kAppGrants, request.device_token,
                                     nlohmann::ordered_json(signed_grant->body));
    if (!posted) {
        return std::unexpected(posted.error().to_string());
    }
    return {};
}

std::expected<void, std::string>
remember_tool_policy(const std::optional<SecretText>& user_token, TransportFactory& transports,
                     std::string_view origin, std::string_view plugin, std::string_view action,
                     std::string_view nonce) {
    // Both checks run before a client exists. The caller passes trimmed values, so a plug-in name
    // made of blanks arrives here empty and is refused too.
    if (plugin.empty() || action.empty()) {
        return std::unexpected(std::string("plugin/action required to remember"));
    }
    if (!user_token) {
        return std::unexpected(std::string("no user token; re-sign-in to remember policies"));
    }
    const SecretText& token = *user_token;
    http::DesktopClient client(origin, transports.make());
    // An empty nonce is passed as absent rather than as an empty string. From `submit_verdict_cmd`
    // it is always present, since that command refuses an empty one.
    std::optional<std::string_view> source_nonce;
    if (!nonce.empty()) {
        source_nonce = nonce;
    }
    auto remembered = self_service::remember_policy(client, token.str(), plugin, action,
                                                    "Remembered from Desktop", source_nonce);
    if (!remembered) {
        return std::unexpected(remembered.error().to_string());
    }
    return {};
}

} // namespace kestrovan::app

namespace kestrovan::app::cmd {

CommandResult list_pending(const Invocation& call) {
    auto token = load_poll_token(call.state.store);
    if (!token) {
        return std::unexpected(std::move(token.error().text));
    }
    auto origin = resolve_origin(call.state.store, call.args.string("origin"));
    if (!origin) {
        return std::unexpected(std::move(origin.error()));
    }
    auto list = fetch_pending_list(*token, call.state.platform.transports, *origin);
    if (!list) {
        return std::unexpected(std::move(list.error().text));
    }
    auto json = list->to_json();
    // The table is replaced from the same list the page receives, so later confirmations judge the
    // requests it is showing. An answer without `items` leaves the previous table in place.
    if (json.contains("items")) {
        call.state.risks.replace(json.at("items"));
    }
    return json;
}

// Signs and posts one verdict with its follow-ups. The dispatcher tells the
// pending watcher how it ended once the page has its answer.
CommandResult submit_verdict_cmd(const Invocation& call) {
    const auto& args = call.args;
    auto& state = call.state;

    auto decision = parse_decision(args.string("decision"));
    if (!decision) {
        return std::unexpected(std::move(decision.error()));
    }
    // The trimmed form is used everywhere from here on: " abc " is signed as "abc", and the same
    // "abc" is the source nonce of a remembered policy.
    const std::string nonce(text::trim(args.string("nonce")));
    if (nonce.empty()) {
        return std::unexpected(std::string("nonce required (from pending payload.nonce)"));
    }
    // The result has two layers: the outer one fails when the store cannot be read, the inner one
    // is empty when nothing is stored. The token below is checked the same way, so the later
    // dereferences are valid.
    auto key = state.store.load_device_key();
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    if (!*key) {
        return std::unexpected(std::string("no device key in keychain; re-enroll"));
    }
    auto loaded_token = state.store.load_device_token();
    if (!loaded_token) {
        return std::unexpected(std::move(loaded_token.error()));
    }
    if (!*loaded_token) {
        return std::unexpected(std::string("no device token in keychain; re-enroll"));
    }
    const SecretText& device_token = **loaded_token;
    // Kept as stored, solely to be compared with the mark's origin below. `resolve_origin` reads
    // the store by itself, and its result is what the requests use.
    auto origin_read = state.store.load_origin();
    if (!origin_read) {
        return std::unexpected(std::move(origin_read.error()));
    }
    // The verdict, the grant and the user token go to the stored origin only.
    auto resolved_origin = resolve_origin(state.store, args.string("origin"));
    if (!resolved_origin) {
        return std::unexpected(std::move(resolved_origin.error()));
    }
    const std::string& origin = *resolved_origin;
    // Remember's user token is read with the rest, before anything is sent:
    // read after the verdict it could be another account's.
    auto user_token = state.store.load_user_token();
    if (!user_token) {
        return std::unexpected(std::move(user_token.error()));
    }
    const auto& device_id = args.string("deviceId");
    // The comparison needs a stored id; when there is none, the id from the arguments is used as
    // given. A mismatch stops here, before the confirmation prompt and the signature.
    if (auto stored = stored_device_id(state.store); !stored) {
        return std::unexpected(std::move(stored.error()));
    } else if (*stored && **stored != device_id) {
        return std::unexpected("the request names device " + device_id +
                               ", not this computer's device " + **stored + "; nothing was signed");
    }
    // Every value above came from one session: a sign-in, switch or sign-out
    // that ran meanwhile, or runs before a send below, stops the command.
    const auto mark = session_mark(state.store);
    // Takes a fresh mark on every call. The leading `mark &&` matters because two empty optionals
    // compare equal, so two failed reads would otherwise pass for an unchanged session. A read
    // that fails now counts as a change.
    const auto still_same = [&] { return mark && session_mark(state.store) == mark; };
    // The user token may be missing, so its presence is compared first and its value only when
    // there is one. A token that appeared between the two reads, as after a fresh sign-in, is a
    // mismatch just like a different one.
    if (!mark || mark->key != (*key)->public_key_spki_b64() ||
        mark->device_token != device_token.str() || mark->origin != *origin_read ||
        (mark->user_token.has_value() != user_token->has_value()) ||
        (*user_token && mark->user_token != (**user_token).str())) {
        return std::unexpected(std::string(kSessionChanged));
    }
    const auto& request_id = args.string("requestId");
    // An approval, with its quiet grant and remembered policy, is confirmed
    // here as the user's settings ask, whatever the page did before: only
    // system authentication is something a program running as the user
    // cannot answer for them.
    if (*decision == verdict::VerdictDecision::Approved) {
        // Comes after the session check and before the body is built, so a declined prompt leaves
        // nothing signed. Denials need no confirmation.
        if (auto confirmed = confirm_approval(state, request_id); !confirmed) {
            return std::unexpected(std::move(confirmed.error()));
        }
    }
    const auto& profile_id = args.string("profileId");
    const auto& host_instance = args.string("hostInstance");
    // Derived from the request alone: request "r1" gives "vrd_r1", and sending the verdict for it
    // again carries the same id.
    const std::string verdict_id = "vrd_" + request_id;
    // Taken after the confirmation, so the time spent at the prompt is not hidden in the signed
    // timestamp.
    const std::string decided_at = clock::iso_now(state.clock);

    verdict::VerdictInput input;
    input.request_id = request_id;
    input.payload_hash = args.string("payloadHash");
    input.device_id = device_id;
    input.profile_id = profile_id;
    input.host_instance = host_instance;
    input.nonce = nonce;
    input.verdict_id = verdict_id;
    input.decided_at = decided_at;
    input.decision = *decision;
    nlohmann::ordered_json body(verdict::build_mobile_verdict_body(**key, input));

    // The prompt above can stay open for a long time. Without this second check, a verdict
    // prepared for one session could go out after a switch or sign-out.
    if (!still_same()) {
        return std::unexpected(std::string(kSessionChanged));
    }
    http::DesktopClient client(origin, state.platform.transports.make());
    auto ack = client.json_method<records::VerdictAck>("POST", endpoints::kAppVerdicts,
                                                       device_token.str(), body);
    // The last error return of the command. Failures further down become notes, so the page is not
    // told that an accepted verdict failed.
    if (!ack) {
        return std::unexpected(ack.error().to_string());
    }
    // A denial ends here, even if the arguments also ask for quiet minutes or a remembered policy.
    if (*decision == verdict::VerdictDecision::Denied) {
        return ack->to_json();
    }

    std::vector<std::string> notes;
    // An absent argument and a blank one both become "". `value_or` yields a temporary that is
    // gone after this statement, so the trimmed text is copied into a string of its own.
    const std::string plugin(text::trim(args.opt_string("plugin").value_or("")));
    const std::string tool(text::trim(args.opt_string("tool").value_or("")));

    // Absent and 0 both mean that no grant is wanted, and neither leaves a note.
    if (auto minutes = args.opt_u32("quietMinutes"); minutes && *minutes != 0) {
        // The session is checked again because the verdict's round trip took time. The error arm
        // is spelled out as a full `expected` so that both arms of the conditional have one type.
        // The request holds views and a key reference into locals that outlive the call.
        auto armed =
            !still_same()
                ? std::expected<void, std::string>(std::unexpected(std::string(kSessionChanged)))
                : arm_quiet_grant(state.platform.transports, state.clock,
                                  {origin, device_token.str(), **key, device_id, profile_id,
                                   host_instance, plugin, tool, *minutes});
        if (armed) {
            notes.push_back("quiet " + std::to_string(*minutes) + "m armed");
        } else {
            diagnose("session grant arm failed (verdict still accepted): ", armed.error());
            notes.push_back(not_activated(armed.error()) ? std::string(kH5Note)
                                                         : "grant: " + armed.error());
        }
    }

    // Independent of the grant: it runs whether that was armed, failed or was not asked for, and
    // makes its own session check right before sending.
    if (args.opt_boolean("remember").value_or(false)) {
        auto remembered =
            !still_same()
                ? std::expected<void, std::string>(std::unexpected(std::string(kSessionChanged)))
                : remember_tool_policy(*user_token, state.platform.transports, origin, plugin, tool,
                                       nonce);
        if (remembered) {
            notes.emplace_back("remembered durable policy");
        } else {
            diagnose("remember policy failed (verdict still accepted): ", remembered.error());
            notes.push_back("remember: " + remembered.error());
        }
    }

    // Notes keep the order of the steps, grant first. A status "ok" with 15 quiet minutes and a
    // remembered policy becomes "ok (quiet 15m armed · remembered durable policy)"; without notes
    // the broker's status is returned untouched.
    if (!notes.empty()) {
        std::string status = ack->status + " (";
        for (std::size_t i = 0; i < notes.size(); ++i) {
            if (i > 0) {
                // The two escaped bytes are the UTF-8 form of U+00B7, the middle dot, with a blank
                // on either side.
                status += " \xC2\xB7 ";
            }
            status += notes[i];
        }
        status += ")";
        ack->status = std::move(status);
    }
    return ack->to_json();
}

CommandResult local_biometric_confirm(const Invocation& call) {
    // The `app::` is needed: inside `cmd` the bare name finds this handler, which hides the
    // function of the same name in the enclosing namespace.
    auto confirmed =
        app::local_biometric_confirm(call.state.platform.presence, call.args.string("reason"));
    if (!confirmed) {
        return std::unexpected(std::move(confirmed.error()));
    }
    return nlohmann::ordered_json(*confirmed);
}

namespace {

// Loads the settings anew, so after a change the page gets what is now in effect, not an echo of
// what it asked for, along with any problem the store reports.
nlohmann::ordered_json settings_record(ApprovalSettings& settings) {
    const auto prefs = settings.load();
    return ApprovalSettingsRecord{prefs.method, prefs.system_auth, settings.stored(),
                                  settings.problem()}
        .to_json();
}

} // namespace

CommandResult approval_settings_get(const Invocation& call) {
    return settings_record(call.state.settings);
}

// Anything that can run script in the page can call this: a change that
// leaves some approval without system authentication where it had it asks
// for that authentication first.
CommandResult approval_settings_set(const Invocation& call) {
    auto& settings = call.state.settings;
    const auto method = call.args.opt_string("approvalMethod");
    const auto system_auth = call.args.opt_string("systemAuthentication");
    const auto before = settings.load();
    // Starts from the current settings, so an argument left out counts as unchanged when the two
    // are compared.
    ApprovalPreferences after = before;
    if (method) {
        after.method = *method;
    }
    if (system_auth) {
        after.system_auth = *system_auth;
    }
    // Judged on the combined outcome of both arguments and before anything is written: a declined
    // prompt leaves the settings as they were.
    if (lowers_system_auth(before, after)) {
        auto confirmed =
            app::local_biometric_confirm(call.state.platform.presence,
                                         "confirm turning off system authentication for approvals");
        if (!confirmed) {
            return std::unexpected(std::move(confirmed.error()));
        }
    }
    // Receives the optional arguments, not `after`, which serves the comparison alone. A setting
    // the page did not name is passed on as absent.
    auto changed = settings.set(method, system_auth);
    if (!changed) {
        return std::unexpected(std::move(changed.error()));
    }
    return settings_record(settings);
}

CommandResult approval_method_for(const Invocation& call) {
    // Answers from the same function `confirm_approval` uses, so page and core follow one rule.
    // The answer is informative: the verdict command works the method out again when it runs.
    return nlohmann::ordered_json(
        app::approval_method_for(call.state, call.args.string("requestId")));
}

} // namespace kestrovan::app::cmd
