/*
 * Works out which confirmation an approval needs, from the user's stored settings and the risk
 * class of the request. The settings live in a JSON file that is read at most once per chosen
 * path, by whichever of the loading methods runs first; the cached copy stays at the defaults
 * until then. Request risks are held in memory only and are swapped as a whole with each pending
 * list. A caller looks up the risk by request id and passes it with the settings to the function
 * that picks the method. Settings and risks each have their own mutex, and lookups hand out
 * copies.
 */
#include "approval_settings.hpp"

#include "kestrovan/diagnostics.hpp"
#include "kestrovan/private_file.hpp"
#include "kestrovan/text.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::app {

namespace fs = std::filesystem;

namespace {

constexpr std::array kMethods = {kMethodSimple, kMethodConfirm, kMethodSystem};
constexpr std::array kSystemAuths = {kSystemAuthNever, kSystemAuthNotReadOnly, kSystemAuthEvery};
constexpr std::string_view kMethodKey = "approval_method";
constexpr std::string_view kSystemAuthKey = "system_authentication";

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& words, std::string_view word) {
    return std::ranges::find(words, word) != words.end();
}

// A relative XDG_CONFIG_HOME is ignored in favour of HOME: "/cfg" gives
// /cfg/kestrovan-desktop/settings.json, while "cfg" falls through to ~/.config.
fs::path default_file() {
    fs::path base;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        base = fs::path(home ? home : "") / ".config";
    }
    return base / "kestrovan-desktop" / "settings.json";
}

// The settings in `text`, or why they cannot be used. Every key must hold a
// known word: a file someone edited by hand into something else is not
// guessed at.
std::expected<ApprovalPreferences, std::string> parse(const std::string& text) {
    // With exceptions turned off, malformed text comes back as a discarded value, which the next
    // check catches.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::unexpected(std::string("not a JSON object"));
    }
    // A missing key keeps its default, so "{}" is valid and means confirm and never.
    ApprovalPreferences prefs;
    if (auto it = json.find(kMethodKey); it != json.end()) {
        if (!it->is_string() || !one_of(kMethods, it->get<std::string>())) {
            return std::unexpected(std::string("unknown approval_method"));
        }
        prefs.method = it->get<std::string>();
    }
    if (auto it = json.find(kSystemAuthKey); it != json.end()) {
        if (!it->is_string() || !one_of(kSystemAuths, it->get<std::string>())) {
            return std::unexpected(std::string("unknown system_authentication"));
        }
        prefs.system_auth = it->get<std::string>();
    }
    return prefs;
}

// Whether the system authentication setting alone demands it. Under not_read_only, " READ " is
// trimmed and lowered to "read" and is not covered; "write", an empty class and an absent one are.
// An unknown setting word covers nothing.
bool covered(std::string_view system_auth, std::optional<std::string_view> risk_class) {
    if (system_auth == kSystemAuthEvery) {
        return true;
    }
    if (system_auth != kSystemAuthNotReadOnly) {
        return false;
    }
    if (!risk_class) {
        return true;
    }
    std::string lower(text::trim(*risk_class));
    std::ranges::transform(lower, lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower != "read";
}

} // namespace

// With method simple and not_read_only, a "write" request needs biometric and a "read" one stays
// simple. A method word outside the known three falls back to confirm.
std::string effective_method(const ApprovalPreferences& prefs,
                             std::optional<std::string_view> risk_class) {
    if (prefs.method == kMethodSystem || covered(prefs.system_auth, risk_class)) {
        return std::string(kMethodSystem);
    }
    return one_of(kMethods, prefs.method) ? prefs.method : std::string(kMethodConfirm);
}

// Going from every_approval to not_read_only with method confirm returns true, because a read
// request drops from biometric to confirm. The opposite change returns false.
bool lowers_system_auth(const ApprovalPreferences& from, const ApprovalPreferences& to) {
    // A read-only request and one of unknown risk are the two kinds the
    // settings tell apart.
    for (std::optional<std::string_view> risk :
         {std::optional<std::string_view>("read"), std::optional<std::string_view>()}) {
        if (effective_method(from, risk) == kMethodSystem &&
            effective_method(to, risk) != kMethodSystem) {
            return true;
        }
    }
    return false;
}

ApprovalSettings::ApprovalSettings() : file_(default_file()) {}

// Everything learned from the old file is reset under one lock, so the next load reads the new
// path.
void ApprovalSettings::use_file(fs::path file) {
    std::lock_guard guard(mutex_);
    file_ = std::move(file);
    loaded_ = false;
    stored_ = false;
    prefs_ = {};
    problem_.clear();
}

// The caller must hold mutex_, which is not recursive.
void ApprovalSettings::load_locked() {
    if (loaded_) {
        return;
    }
    // Set before the read, so a failed read is neither retried nor reported again.
    loaded_ = true;
    auto text = private_file::read(file_);
    if (!text) {
        diagnose("approval settings: ", text.error() + "; using the defaults");
        return;
    }
    // No text and no error: the defaults apply without a message.
    if (!*text) {
        return;
    }
    auto parsed = parse(**text);
    if (!parsed) {
        problem_ = "The settings file " + file_.string() + " could not be used (" + parsed.error() +
                   "); the defaults apply until a setting is changed.";
        diagnose("approval settings: ", problem_);
        return;
    }
    // Assigned only once both keys have passed, so a file with one bad word is never half applied.
    prefs_ = std::move(*parsed);
    stored_ = true;
}

ApprovalPreferences ApprovalSettings::load() {
    std::lock_guard guard(mutex_);
    load_locked();
    return prefs_;
}

ApprovalPreferences ApprovalSettings::cached() const {
    std::lock_guard guard(mutex_);
    return prefs_;
}

bool ApprovalSettings::stored() {
    std::lock_guard guard(mutex_);
    load_locked();
    return stored_;
}

std::string ApprovalSettings::problem() {
    std::lock_guard guard(mutex_);
    load_locked();
    return problem_;
}

// An absent argument leaves that setting as it is.
std::expected<ApprovalPreferences, std::string>
ApprovalSettings::set(const std::optional<std::string>& method,
                      const std::optional<std::string>& system_auth) {
    if (method && !one_of(kMethods, *method)) {
        return std::unexpected("unknown approval method: " + *method);
    }
    if (system_auth && !one_of(kSystemAuths, *system_auth)) {
        return std::unexpected("unknown system authentication setting: " + *system_auth);
    }
    // Held through the write, so two concurrent changes cannot each start from the same old
    // settings and lose one of them.
    std::lock_guard guard(mutex_);
    load_locked();
    ApprovalPreferences next = prefs_;
    if (method) {
        next.method = *method;
    }
    if (system_auth) {
        next.system_auth = *system_auth;
    }
    nlohmann::ordered_json json;
    json[std::string(kMethodKey)] = next.method;
    json[std::string(kSystemAuthKey)] = next.system_auth;
    // Memory changes only after the file is written; on failure the previous settings stay in
    // force.
    if (auto written = private_file::replace(file_, json.dump(2) + "\n"); !written) {
        return std::unexpected("the approval settings were not saved: " + written.error());
    }
    prefs_ = next;
    stored_ = true;
    problem_.clear();
    return next;
}

namespace {

// A non-object, a missing key and a non-string value all read as empty text, so broker data of the
// wrong shape does not throw here.
std::string member_text(const nlohmann::ordered_json& object, std::string_view key) {
    if (!object.is_object()) {
        return {};
    }
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

} // namespace

// The new map is built before the lock is taken, so readers see the old list or the new one, never
// a mix. Anything but an array empties it, and the later of two items with the same id wins.
void RequestRisks::replace(const nlohmann::ordered_json& items) {
    std::map<std::string, Entry, std::less<>> next;
    if (items.is_array()) {
        for (const auto& item : items) {
            auto id = member_text(item, "request_id");
            if (id.empty()) {
                continue;
            }
            static const nlohmann::ordered_json kNone;
            const auto& payload =
                item.is_object() && item.contains("payload") ? item.at("payload") : kNone;
            Entry entry;
            entry.risk_class = member_text(payload, "risk_class");
            std::string risk = member_text(payload, "risk_label");
            if (risk.empty()) {
                // This fallback is for the prompt's words only; risk_class stays empty, which
                // still counts as not read-only.
                risk = entry.risk_class.empty() ? "WRITE" : entry.risk_class;
            }
            std::string plugin = member_text(payload, "plugin");
            std::string action = member_text(payload, "action");
            // Class "read" with no label, plugin "files" and no action gives "confirm Kestrovan
            // approval (read: files · action)".
            entry.prompt_reason = "confirm Kestrovan approval (" + risk + ": " +
                                  (plugin.empty() ? "tool" : plugin) + " \xC2\xB7 " +
                                  (action.empty() ? "action" : action) + ")";
            next.insert_or_assign(std::move(id), std::move(entry));
        }
    }
    std::lock_guard guard(mutex_);
    entries_ = std::move(next);
}

void RequestRisks::clear() {
    std::lock_guard guard(mutex_);
    entries_.clear();
}

// Returns a copy, which stays valid when the map is replaced. An unknown id gives nullopt, which
// not_read_only treats as needing system authentication.
std::optional<RequestRisks::Entry> RequestRisks::find(std::string_view request_id) const {
    std::lock_guard guard(mutex_);
    if (auto it = entries_.find(request_id); it != entries_.end()) {
        return it->second;
    }
    return std::nullopt;
}

} // namespace kestrovan::app
