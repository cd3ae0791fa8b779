#pragma once
// How an approval is confirmed, kept by the core in a small file of its own
// so that no page, toast or menu can choose a weaker confirmation than the
// user did; and the risk class of each request the core itself fetched, for
// the setting that asks for system authentication on risky requests.
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace kestrovan::app {

// The approval methods: Simple and Confirm are answered in the page; system
// authentication asks the session's authentication agent for the user's
// password or fingerprint.
inline constexpr std::string_view kMethodSimple = "simple";
inline constexpr std::string_view kMethodConfirm = "confirm";
inline constexpr std::string_view kMethodSystem = "biometric";
// When system authentication is asked whatever the method.
inline constexpr std::string_view kSystemAuthNever = "never";
inline constexpr std::string_view kSystemAuthNotReadOnly = "not_read_only";
inline constexpr std::string_view kSystemAuthEvery = "every_approval";

struct ApprovalPreferences {
    std::string method = std::string(kMethodConfirm);
    std::string system_auth = std::string(kSystemAuthNever);
    bool operator==(const ApprovalPreferences&) const = default;
};

// The method an approval needs: the chosen one, raised to system
// authentication when the system authentication setting covers the request.
// A request whose risk class is unknown counts as not read-only.
std::string effective_method(const ApprovalPreferences& prefs,
                             std::optional<std::string_view> risk_class);

// Whether going from `from` to `to` leaves some request with a weaker
// confirmation than system authentication where it had one.
bool lowers_system_auth(const ApprovalPreferences& from, const ApprovalPreferences& to);

class ApprovalSettings {
public:
    // $XDG_CONFIG_HOME/kestrovan-desktop/settings.json (else under ~/.config).
    ApprovalSettings();
    explicit ApprovalSettings(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }
    // Points at another file and forgets what was read (tests).
    void use_file(std::filesystem::path file);

    // The settings, reading the file the first time. A missing or unreadable
    // file gives the defaults; a malformed one too, and is reported once and
    // left as it is until a setting changes. Worker threads only.
    ApprovalPreferences load();
    // What was last read or set, else the defaults, without touching the
    // file: for the main thread.
    ApprovalPreferences cached() const;
    // Whether the file held the settings when read (false: the defaults).
    bool stored();
    // Why the file was not used, while it has not been replaced.
    std::string problem();

    // Changes the given settings and writes the whole file. Unknown words
    // are refused before anything is written.
    std::expected<ApprovalPreferences, std::string>
    set(const std::optional<std::string>& method, const std::optional<std::string>& system_auth);

private:
    void load_locked();

    mutable std::mutex mutex_;
    std::filesystem::path file_;
    bool loaded_ = false;
    bool stored_ = false;
    ApprovalPreferences prefs_;
    std::string problem_;
};

// What the core knows of the requests it fetched itself: each request id's
// risk class and the words that name it in a system prompt. Any thread.
class RequestRisks {
public:
    struct Entry {
        std::string risk_class;
        std::string prompt_reason;
    };
    // Replaces everything with the requests of `items` (a whole pending list).
    void replace(const nlohmann::ordered_json& items);
    void clear();
    std::optional<Entry> find(std::string_view request_id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

} // namespace kestrovan::app
