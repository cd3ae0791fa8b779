/*
 * Asks the user for local confirmation and reduces the result to fixed texts: approval is the
 * value, denial and unavailability are errors. presence_prompt() builds the question that
 * local_biometric_confirm() passes on. FixedPresence answers with a preset instead of asking,
 * keeping its answer and the prompts it was given under one mutex.
 */
#include "kestrovan/app/local_presence.hpp"

#include "kestrovan/app/platform.hpp"
#include "kestrovan/text.hpp"

#include <cstddef>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::app {
namespace {

// Compares a prefix, not a whole word, ignoring ASCII case: "Confirm login" and "confirming" both
// match.
bool starts_with_confirm(std::string_view s) {
    constexpr std::string_view kWord = "confirm";
    if (s.size() < kWord.size()) {
        return false;
    }
    for (std::size_t i = 0; i < kWord.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != kWord[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string presence_prompt(std::string_view reason) {
    auto trimmed = text::trim(reason);
    if (trimmed.empty()) {
        return "confirm a Kestrovan approval";
    }
    // Avoids a doubled verb: "Confirm login" stays as it is, while "login" becomes "confirm
    // Kestrovan approval: login".
    if (starts_with_confirm(trimmed)) {
        return std::string(trimmed);
    }
    return "confirm Kestrovan approval: " + std::string(trimmed);
}

std::expected<std::string, std::string> local_biometric_confirm(LocalPresence& presence,
                                                                std::string_view reason) {
    auto outcome = presence.confirm(presence_prompt(reason));
    // The platform's own error text is dropped here; callers get the fixed one.
    if (!outcome) {
        return std::unexpected(std::string(kPresenceUnavailable));
    }
    // Only an explicit approval passes; any other outcome counts as denied.
    if (*outcome == LocalPresence::Outcome::Approved) {
        return std::string(kPresenceApproved);
    }
    return std::unexpected(std::string(kPresenceDenied));
}

std::expected<LocalPresence::Outcome, std::string> FixedPresence::confirm(std::string_view prompt) {
    std::lock_guard guard(mutex_);
    // Recorded before the answer is chosen, so denied and unavailable calls show up too.
    prompts_.emplace_back(prompt);
    switch (answer_) {
    case Answer::Approve:
        return Outcome::Approved;
    case Answer::Deny:
        return Outcome::Denied;
    case Answer::Unavailable:
        break;
    }
    return std::unexpected(std::string("no local confirmation on this platform"));
}

void FixedPresence::set_answer(Answer answer) {
    std::lock_guard guard(mutex_);
    answer_ = answer;
}

std::vector<std::string> FixedPresence::prompts() const {
    std::lock_guard guard(mutex_);
    return prompts_;
}

} // namespace kestrovan::app
