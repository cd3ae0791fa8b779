// The records the pages receive, by name. Records the application layer writes
// itself bring their member tables (page_records.hpp); the broker's records,
// decoded and written again by core, are described here.
#include "record_table.hpp"

#include "cmd_account.hpp"
#include "enroll_record.hpp"
#include "kestrovan/connect.hpp"
#include "kestrovan/records.hpp"
#include "page_records.hpp"
#include "pending_watcher.hpp"

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

namespace kestrovan::app {

namespace {

// The third value marks a member that can be missing from the JSON. The sample of such a record
// fills it, as the Enrollment row of table() does with device_token, so that the sample shows the
// member too.
constexpr MemberSpec kEnrollment[] = {
    {"device_id", "string"},        {"device_token", "string", true},
    {"token_expires_at", "string"}, {"profile_id", "string"},
    {"identity_id", "string"},      {"enrollment_assurance", "string"},
    {"host_instance", "string"},
};

constexpr MemberSpec kUserSession[] = {
    {"identity_id", "string"}, {"audience", "string"}, {"plane", "string"}};

// The types are TypeScript text. `string | null` is a member that is there but may be null;
// `unknown` is one the page has to narrow before it can use it.
constexpr MemberSpec kPendingItem[] = {
    {"request_id", "string"},        {"payload_hash", "string"}, {"host_instance", "string"},
    {"profile_id", "string | null"}, {"payload", "unknown"},
};

// A type can name another row of table(): PendingItem[] is a list of the record described just
// above, so renaming that row means changing this text too.
constexpr MemberSpec kPendingList[] = {{"items", "PendingItem[]"},
                                       {"server_time", "string | null"}};

constexpr MemberSpec kVerdictAck[] = {
    {"request_id", "string"}, {"status", "string"}, {"decision", "string"}};

constexpr MemberSpec kMeResponse[] = {
    {"identity_id", "string"},
    {"display_name", "string | null"},
    {"primary_email", "string"},
    {"avatar_rel", "string"},
    {"locale", "string"},
    {"timezone", "string"},
    {"profile_id", "string | null"},
    {"approval_method", "string"},
    {"auth", "unknown"},
};

constexpr MemberSpec kConnectRecipe[] = {
    {"profile_id", "string"},       {"server_name", "string"}, {"entry", "unknown"},
    {"clients", "ConnectClient[]"}, {"note", "string"},        {"recipe_hash", "string"},
};

constexpr MemberSpec kConnectClient[] = {
    {"id", "string"},        {"label", "string"},       {"config_path", "string"},
    {"merge_key", "string"}, {"server_name", "string"}, {"format", "string"},
};

constexpr MemberSpec kConnectApplyResult[] = {
    {"client_id", "string"},
    {"config_path", "string"},
    {"status", "string"},
    {"detail", "string", true},
};

// state is a closed set of literals, quotes included, hence the raw string. A state added on the
// native side has to be added here too, or it falls outside the declared type.
constexpr MemberSpec kWatchStatus[] = {
    {"state", R"("signed-out" | "online" | "offline" | "revoked" | "error")"},
    {"message", "string | null"},
    {"detail", "string | null"},
    {"retryInSeconds", "number | null"},
};

// A default-made record is enough, since a sample shows the shape and not real values. Each use in
// table() becomes a plain function pointer, so no record is built until that pointer is called.
template <class Record> nlohmann::ordered_json sample() {
    return Record{}.to_json();
}

// Built once, at the first call, and not changed after, so the span and the row pointers handed
// out below stay valid while the program runs. The BrokerAnswer row has no members and a null
// sample: test sample before calling it.
const std::vector<RecordSpec>& table() {
    static const std::vector<RecordSpec> rows = {
        // Session, sign-in and enrollment
        {"SessionBundle", SessionBundle::members, sample<SessionBundle>},
        {"Enrollment", kEnrollment,
         [] {
             EnrollRecord enrolled;
             enrolled.device_token = "token";
             return enroll_record_json(enrolled);
         }},
        {"OauthStart", OauthStart::members, sample<OauthStart>},
        {"UserSession", kUserSession, sample<records::UserSession>},
        // Approvals
        {"PendingList", kPendingList, sample<records::PendingList>},
        {"PendingItem", kPendingItem, sample<records::PendingItem>},
        {"VerdictAck", kVerdictAck, sample<records::VerdictAck>},
        {"ApprovalSettings", ApprovalSettingsRecord::members, sample<ApprovalSettingsRecord>},
        // Account and the broker's own answers
        {"MeResponse", kMeResponse, sample<records::MeResponse>},
        {"BrokerAnswer", {}, nullptr},
        // Connect
        {"ConnectRecipe", kConnectRecipe, [] { return shown_recipe(connect::ConnectRecipe{}); }},
        {"ConnectClient", kConnectClient, sample<connect::ConnectClientTarget>},
        {"ConnectApplyResult", kConnectApplyResult,
         [] {
             connect::ConnectApplyResult skipped;
             // Set so that the optional detail appears in the sample; the text itself has no
             // meaning.
             skipped.detail = "why";
             return skipped.to_json();
         }},
        // Desktop switches
        {"AutostartState", AutostartState::members, sample<AutostartState>},
        {"SyntheticInput", SyntheticInput::members, sample<SyntheticInput>},
        // Toast, tray and the pending watcher
        {"ToastPayload", ToastPayload::members, sample<ToastPayload>},
        {"ToastDone", ToastDone::members, sample<ToastDone>},
        {"ToastOpenInbox", ToastOpenInbox::members, sample<ToastOpenInbox>},
        {"TrayVerdict", TrayVerdict::members, sample<TrayVerdict>},
        {"PendingChanged", PendingChanged::members, sample<PendingChanged>},
        {"WatchStatus", kWatchStatus, sample<WatchStatus>},
    };
    return rows;
}

} // namespace

std::span<const RecordSpec> record_table() {
    return table();
}

// A linear search by exact, case-sensitive name. An unknown name gives null, so check the result
// before use.
const RecordSpec* find_record(std::string_view name) {
    const auto& rows = table();
    auto it = std::ranges::find(rows, name, &RecordSpec::name);
    return it == rows.end() ? nullptr : &*it;
}

} // namespace kestrovan::app
