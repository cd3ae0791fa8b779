#pragma once
// Local confirmation of the user's presence before an approval: the prompt
// text, the mapping of the platform's outcome to the command's result, and a
// fixed-answer implementation for the browser bridge and tests.
#include "kestrovan/app/platform.hpp"
#include "kestrovan/app/platform_words.hpp"

#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::app {

inline constexpr std::string_view kPresenceApproved = "approved";
inline constexpr std::string_view kPresenceDenied = "biometric_denied";
inline constexpr std::string_view kPresenceUnavailable = kWords.presence_unavailable;

// The text shown by the system prompt for a caller's reason.
std::string presence_prompt(std::string_view reason);

// Asks `presence` with the prompt for `reason`: "approved", or the error
// "biometric_denied" or the unavailable text.
std::expected<std::string, std::string> local_biometric_confirm(LocalPresence& presence,
                                                                std::string_view reason);

// Answers every confirmation the same way and records the prompts it was
// shown. For the browser bridge (no system prompt there) and for tests.
class FixedPresence final : public LocalPresence {
public:
    enum class Answer { Approve, Deny, Unavailable };
    explicit FixedPresence(Answer answer) : answer_(answer) {}

    std::expected<Outcome, std::string> confirm(std::string_view prompt) override;

    void set_answer(Answer answer);
    std::vector<std::string> prompts() const;

private:
    mutable std::mutex mutex_;
    Answer answer_;
    std::vector<std::string> prompts_;
};

} // namespace kestrovan::app
