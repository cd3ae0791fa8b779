#pragma once
// A token or password held by a command for the length of one call: not
// copyable, and overwritten with zeros when it goes away.
#include "kestrovan/text.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace kestrovan::app {

class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::string&& value) : value_(value) { text::wipe(value); }
    // A move leaves the source's own short-string buffer holding the text:
    // the wipe of the whole capacity clears it.
    SecretText(SecretText&& other) noexcept : value_(std::move(other.value_)) {
        text::wipe(other.value_);
    }
    SecretText& operator=(SecretText&& other) noexcept {
        if (this != &other) {
            text::wipe(value_);
            value_ = std::move(other.value_);
            text::wipe(other.value_);
        }
        return *this;
    }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { text::wipe(value_); }

    const std::string& str() const { return value_; }
    friend bool operator==(const SecretText& secret, std::string_view text) {
        return secret.value_ == text;
    }

private:
    std::string value_;
};

} // namespace kestrovan::app
