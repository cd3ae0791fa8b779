// PolkitPresence against a private bus: without an authority the confirmation
// is unavailable; with a stand-in authority each answer maps to its outcome.
#include "kestrovan/app/local_presence.hpp"
#include "kestrovan/platform/polkit_presence.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kestrovan::app::kPresenceDenied;
using kestrovan::app::kPresenceUnavailable;
using kestrovan::app::local_biometric_confirm;
using kestrovan::platform::PolkitPresence;

// A private message bus for one test.
class PrivateBus {
public:
    // The address exists only once the bus is up, and it is copied because the returned text
    // belongs to the GTestDBus object.
    PrivateBus() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
        g_test_dbus_up(bus_);
        address_ = g_test_dbus_get_bus_address(bus_);
    }
    // Tests declare the bus before the authority and the presence, so both of those are destroyed
    // before the bus goes down.
    ~PrivateBus() {
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }
    const std::string& address() const { return address_; }

private:
    GTestDBus* bus_;
    std::string address_;
};

// What the stand-in authority saw of one CheckAuthorization call.
struct SeenCall {
    std::string subject_kind;
    // Stays 0 if the subject has no "pid" entry of type u, because g_variant_lookup then leaves
    // its output untouched. The same holds for the start time.
    guint32 pid = 0;
    guint64 start_time = 0;
    std::string action;
    std::vector<std::pair<std::string, std::string>> details;
    guint32 flags = 0;
};

// How the stand-in authority answers.
struct Answer {
    // With every default kept, the answer is a plain refusal: not authorised, and no challenge.
    // When several fields are set, on_call looks at never first, then refuse_details, then
    // error_name, and only then builds a result.
    bool authorized = false;
    bool challenge = false;
    bool dismissed = false;
    const char* error_name = nullptr; // a D-Bus error instead of a result
    bool refuse_details = false;      // NotAuthorized whenever details are passed
    bool never = false; // no answer while the authority runs, as a prompt the user leaves open
};

// GDBus compares the arguments of an incoming call with these types before it calls on_call, so
// the format string used there must stay in step with this signature.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.freedesktop.PolicyKit1.Authority">
    <method name="CheckAuthorization">
      <arg type="(sa{sv})" name="subject" direction="in"/>
      <arg type="s" name="action_id" direction="in"/>
      <arg type="a{ss}" name="details" direction="in"/>
      <arg type="u" name="flags" direction="in"/>
      <arg type="s" name="cancellation_id" direction="in"/>
      <arg type="(bba{ss})" name="result" direction="out"/>
    </method>
  </interface>
</node>)xml";

// A stand-in for the polkit authority, served from its own thread and main
// context on the private bus.
class FakeAuthority {
public:
    FakeAuthority(const std::string& address, Answer answer) : answer_(answer) {
        // Started in the constructor body rather than the initialiser list, because the mutex, the
        // condition variable and the flag are declared after thread_ and must exist before serve
        // touches them.
        thread_ = std::thread([this, address] { serve(address); });
        std::unique_lock lock(mutex_);
        // Blocks until the authority owns its bus name. Without this wait a test could ask too
        // early and find no authority. The predicate also covers a notification sent before the
        // wait begins.
        ready_cv_.wait(lock, [this] { return ready_; });
    }
    ~FakeAuthority() {
        g_main_loop_quit(loop_);
        // serve uses the members until it returns, so they may only be destroyed after the join.
        // Destroying a std::thread that is still joinable would terminate the process.
        thread_.join();
    }
    // Returns a copy made under the lock, since the serving thread may append while a test looks
    // at the list.
    std::vector<SeenCall> calls() {
        std::lock_guard guard(mutex_);
        return calls_;
    }

private:
    // GDBus takes a plain function pointer, so the method is static and the object arrives through
    // the user data given at registration. It runs on the serving thread. Every path either
    // answers the invocation, which gives up its ownership, or stores it for later.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                        gpointer self_ptr) {
        auto* self = static_cast<FakeAuthority*>(self_ptr);
        if (g_strcmp0(method, "CheckAuthorization") != 0) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Unknown", "no");
            return;
        }
        SeenCall seen;
        const gchar* kind = nullptr;
        GVariant* subject_details = nullptr;
        const gchar* action = nullptr;
        GVariantIter* details = nullptr;
        const gchar* cancellation = nullptr;
        // The "&s" parts borrow strings from params and need no freeing. "@a{sv}" hands out a
        // reference and "a{ss}" allocates an iterator, which is why those two are released below.
        g_variant_get(params, "((&s@a{sv})&sa{ss}u&s)", &kind, &subject_details, &action, &details,
                      &seen.flags, &cancellation);
        seen.subject_kind = kind;
        seen.action = action;
        g_variant_lookup(subject_details, "pid", "u", &seen.pid);
        g_variant_lookup(subject_details, "start-time", "t", &seen.start_time);
        g_variant_unref(subject_details);
        const gchar* key = nullptr;
        const gchar* value = nullptr;
        // The key and value are borrowed too; emplace_back copies them into strings, so they
        // outlast the call.
        while (g_variant_iter_next(details, "{&s&s}", &key, &value)) {
            seen.details.emplace_back(key, value);
        }
        g_variant_iter_free(details);
        // Must be read before the record is moved into the list, which leaves its details
        // unspecified.
        const bool had_details = !seen.details.empty();
        {
            // The call is recorded before it is answered, so a test that has its result in hand
            // also finds the call in calls().
            std::lock_guard guard(self->mutex_);
            self->calls_.push_back(std::move(seen));
        }

        const Answer& a = self->answer_;
        if (a.never) {
            self->unanswered_.push_back(invocation); // answered when the authority goes
            return;
        }
        // Depends on the request and not only on the answer: the same Answer can refuse a call
        // with details and authorise the repeat without them.
        if (a.refuse_details && had_details) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.PolicyKit1.Error.NotAuthorized",
                "Only trusted callers (e.g. uid 0 or an action owner) can use "
                "CheckAuthorization() and pass details");
            return;
        }
        if (a.error_name != nullptr) {
            g_dbus_method_invocation_return_dbus_error(invocation, a.error_name,
                                                       "Action is not registered");
            return;
        }
        GVariantBuilder result_details;
        g_variant_builder_init(&result_details, G_VARIANT_TYPE("a{ss}"));
        if (a.dismissed) {
            g_variant_builder_add(&result_details, "{ss}", "polkit.dismissed", "true");
        }
        // The reply body is a tuple whose single member is the result structure, hence the double
        // parentheses. g_variant_new ends the builder passed for "a{ss}", so it needs no clearing
        // here.
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("((bba{ss}))", a.authorized, a.challenge, &result_details));
    }

    // Body of the serving thread: it connects, registers the object, claims the name, reports
    // readiness and runs the loop. After the loop it answers what is still open and releases
    // everything on the same thread.
    void serve(const std::string& address) {
        GMainContext* context = g_main_context_new();
        // GDBus delivers calls to the context that was the thread default when the object was
        // registered, so this push must come before the registration. Otherwise the loop on this
        // context would not dispatch on_call.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);

        GError* error = nullptr;
        // A separate connection to the private bus; the message bus flag makes it say hello to the
        // bus and obtain a unique name, without which it could not claim a well-known one.
        GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        g_assert_no_error(error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
        g_assert_no_error(error);
        static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
        guint id =
            g_dbus_connection_register_object(conn, "/org/freedesktop/PolicyKit1/Authority",
                                              node->interfaces[0], &vtable, this, nullptr, &error);
        g_assert_no_error(error);
        // The name is requested only after the object is registered, so a caller that can see the
        // name also finds the object behind it.
        GVariant* owned = g_dbus_connection_call_sync(
            conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.PolicyKit1", 0u),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        g_assert_no_error(error);
        g_variant_unref(owned);
        {
            // loop_ is set earlier on this thread, so taking the mutex here also makes that write
            // visible to the constructor once it sees ready_.
            std::lock_guard guard(mutex_);
            ready_ = true;
        }
        ready_cv_.notify_all();

        g_main_loop_run(loop_);

        // The replies must go out while the connection is still open, so this comes before the
        // unregistering and the close.
        for (GDBusMethodInvocation* invocation : unanswered_) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.PolicyKit1.Error.Failed", "the authority went away");
        }
        g_dbus_connection_unregister_object(conn, id);
        g_dbus_node_info_unref(node);
        g_dbus_connection_close_sync(conn, nullptr, nullptr);
        g_object_unref(conn);
        g_main_loop_unref(loop_);
        // Undoes the push above and has to happen on the same thread, before the context loses its
        // last reference held here.
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    Answer answer_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    // Guards ready_ and calls_, which both threads use. The answer is fixed before the thread
    // starts and needs no lock.
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    std::vector<SeenCall> calls_;
    std::vector<GDBusMethodInvocation*> unanswered_; // the serving thread's own
};

TEST(PolkitPresence, WithoutAnAuthorityOnTheBusConfirmationIsUnavailable) {
    PrivateBus bus;
    PolkitPresence presence(bus.address());

    auto direct = presence.confirm("confirm a Kestrovan approval");
    ASSERT_FALSE(direct);
    // confirm itself reports a cause that mentions polkit, whereas local_biometric_confirm below
    // turns the failure into the fixed unavailable text.
    EXPECT_NE(direct.error().find("polkit"), std::string::npos) << direct.error();

    auto result = local_biometric_confirm(presence, "write files");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kPresenceUnavailable);
}

TEST(PolkitPresence, AsksForTheConfirmActionForThisProcessWithThePrompt) {
    PrivateBus bus;
    FakeAuthority authority(bus.address(), Answer{.authorized = true});
    PolkitPresence presence(bus.address());

    auto result = local_biometric_confirm(presence, "write files");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "approved");

    auto calls = authority.calls();
    // A single call shows that the attempt without details is not made when the first one is
    // accepted.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].subject_kind, "unix-process");
    EXPECT_EQ(calls[0].pid, static_cast<guint32>(getpid()));
    // Polkit identifies a process by pid and start time together, as a pid alone can be reused by
    // a later process.
    EXPECT_GT(calls[0].start_time, 0u);
    EXPECT_EQ(calls[0].action, "ca.kestrovan.desktop.confirm-approval");
    EXPECT_EQ(calls[0].flags, 1u); // user interaction allowed
    using Detail = std::pair<std::string, std::string>;
    // The text given by the caller is placed after a fixed lead-in and travels as the only detail,
    // polkit.message.
    EXPECT_EQ(calls[0].details,
              (std::vector<Detail>{{"polkit.message", "confirm Kestrovan approval: write files"}}));
}

TEST(PolkitPresence, EachAnswerOfTheAuthorityMapsToItsOutcome) {
    struct Case {
        const char* name;
        Answer answer;
        std::string error;
    };
    // Without authorisation the challenge flag decides: unset means denied, set means that nobody
    // could be asked, so unavailable. Among the errors, Cancelled counts as a denial and Failed as
    // unavailable.
    const std::vector<Case> cases = {
        {"refused", Answer{}, std::string(kPresenceDenied)},
        {"dismissed", Answer{.dismissed = true}, std::string(kPresenceDenied)},
        {"no agent to ask", Answer{.challenge = true}, std::string(kPresenceUnavailable)},
        {"action not registered", Answer{.error_name = "org.freedesktop.PolicyKit1.Error.Failed"},
         std::string(kPresenceUnavailable)},
        {"cancelled", Answer{.error_name = "org.freedesktop.PolicyKit1.Error.Cancelled"},
         std::string(kPresenceDenied)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bus, because every fake authority claims the same name. Reverse
        // destruction ends the presence first, then the authority, then the bus.
        PrivateBus bus;
        FakeAuthority authority(bus.address(), c.answer);
        PolkitPresence presence(bus.address());
        auto result = local_biometric_confirm(presence, "");
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

// At exit the application ends a confirmation still waiting for the user: it
// fails as unavailable rather than keeping the process until the prompt is
// answered, and a later one fails without asking.
TEST(PolkitPresence, ShutDownEndsAConfirmationWaitingForTheUser) {
    PrivateBus bus;
    // Held in an optional so that the test can destroy the authority early if the confirmation
    // does not end by itself.
    std::optional<FakeAuthority> authority(std::in_place, bus.address(), Answer{.never = true});
    PolkitPresence presence(bus.address());
    auto waiting =
        std::async(std::launch::async, [&] { return local_biometric_confirm(presence, "x"); });
    // Polls for up to 1000 times 10 ms, about ten seconds, until the call has reached the
    // authority. That way the shut-down meets a confirmation already in progress and not one that
    // has yet to start.
    for (int i = 0; i < 1000 && authority->calls().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(authority->calls().size(), 1u);

    presence.shut_down();
    // The wait is bounded, so a confirmation that ignores the shut-down becomes a failed
    // expectation instead of a hanging test.
    const bool ended = waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!ended) {
        authority.reset(); // answers the call, so that the test ends
    }
    EXPECT_TRUE(ended) << "the confirmation waited on after the shut-down";
    // get() would block on a confirmation still in progress, which is why the authority is
    // destroyed above when the wait runs out.
    const auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kPresenceUnavailable);

    const auto later = local_biometric_confirm(presence, "y");
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), kPresenceUnavailable);
    // The optional is empty if the authority had to be destroyed above. Otherwise a count still at
    // one shows that the later confirmation never reached it.
    if (authority) {
        EXPECT_EQ(authority->calls().size(), 1u);
    }
}

TEST(PolkitPresence, AsksAgainWithoutThePromptWhenPolkitRefusesDetails) {
    PrivateBus bus;
    // The first call carries the prompt and is refused with NotAuthorized; the second has no
    // details, passes that check and is authorised, so the confirmation succeeds after two calls.
    FakeAuthority authority(bus.address(), Answer{.authorized = true, .refuse_details = true});
    PolkitPresence presence(bus.address());

    auto result = local_biometric_confirm(presence, "Confirm deploy");
    ASSERT_TRUE(result) << result.error();

    auto calls = authority.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].details.size(), 1u);
    EXPECT_TRUE(calls[1].details.empty());
}

} // namespace
