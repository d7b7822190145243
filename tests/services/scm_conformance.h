// What every service manager behind ZRSTDSVC::Scm answers alike, asked
// from the test of each (supervisord: svc_test.cpp, systemd:
// systemd_scm_test.cpp) on services that test set up.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "std/error.h"
#include "svc/scm.h"

namespace zrsvctest {

// The state query on a running, a stopped and an unknown service. The
// caller checks with the manager's own tool that nothing changed.
inline void ExpectStateQueryConforms(ZRSTDSVC::Scm& scm, const std::string& running, const std::string& stopped) {
    using ZRSTDSVC::ServiceState;
    struct Case {
        std::string name;
        std::optional<ServiceState> state;  // none: not installed (ZRSTD 1205)
    } cases[] = {{running, ServiceState::kRunning}, {stopped, ServiceState::kStopped}, {"zrtest-nosuch", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const ServiceState state = scm.QueryService(c.name);
            ASSERT_TRUE(c.state) << "an unknown service has a state: " << static_cast<int>(state);
            EXPECT_EQ(state, *c.state);
        } catch (const ZRSTD::Error& e) {
            EXPECT_FALSE(c.state) << e.what();
            EXPECT_EQ(e.Module(), "ZRSTD");
            EXPECT_EQ(e.Code(), ZRSTD::kErrorServiceNotInstalled) << e.what();
        }
    }
}

}  // namespace zrsvctest
