#pragma once
// Every broker path the product calls, in one place. Paths that end in an id
// are built from these prefixes by self_service.hpp ("/" id, then a suffix).
#include <string_view>

namespace kestrovan::endpoints {

// OAuth sign-in, relative to the broker's origin.
inline constexpr std::string_view kOAuthAuthorize = "/oauth/authorize";
inline constexpr std::string_view kOAuthToken = "/oauth/token";

// User plane (a user token).
inline constexpr std::string_view kUserSession = "/v1/user/session";
inline constexpr std::string_view kUserMe = "/v1/user/me";
inline constexpr std::string_view kUserMePassword = "/v1/user/me/password";
inline constexpr std::string_view kUserMeTotpEnroll = "/v1/user/me/totp/enroll";
inline constexpr std::string_view kUserMeTotpReset = "/v1/user/me/totp/reset";
inline constexpr std::string_view kUserMePasskeyClear = "/v1/user/me/passkey/clear";
inline constexpr std::string_view kUserDevices = "/v1/user/devices";
inline constexpr std::string_view kUserDevicesEnroll = "/v1/user/devices/enroll";
inline constexpr std::string_view kUserDeviceSmokeTestSuffix = "/smoke-test";
inline constexpr std::string_view kUserPosture = "/v1/user/posture";
inline constexpr std::string_view kUserActivity = "/v1/user/activity";
inline constexpr std::string_view kUserPlugins = "/v1/user/plugins";
inline constexpr std::string_view kUserPluginCredentialsSuffix = "/credentials";
inline constexpr std::string_view kUserPolicies = "/v1/user/policies";
inline constexpr std::string_view kUserPoliciesRemember = "/v1/user/policies/remember";
inline constexpr std::string_view kUserConnectRecipe = "/v1/user/connect/recipe";

// Device plane (the device token).
inline constexpr std::string_view kAppPending = "/v1/app/pending";
inline constexpr std::string_view kAppVerdicts = "/v1/app/verdicts";
inline constexpr std::string_view kAppGrants = "/v1/app/grants";

} // namespace kestrovan::endpoints
