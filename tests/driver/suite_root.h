// A fresh installation root for each test: $ZRSUITE_ROOT points at it, the
// program's messages are registered and the run's result code starts at 0.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/messages.h"
#include "common/result_code.h"
#include "driver/process.h"
#include "loc/localization.h"
#include "prss/storage.h"
#include "std/events.h"
#include "std/paths.h"
#include "support/run.h"

namespace zrtest {

class SuiteRootTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("ZRSUITE_ROOT", root.Path().c_str(), 1);
        ZRSTD::CreateDirectories(ZRSTD::GetSettingsDir(), 0750);
        // The settings storage marks an installation; runs refuse a root without one.
        std::ofstream(ZRSTD::GetSettingsDir() + "/ss_srv.sqlite");
        ZRSTD::InitModuleLocalizationDefaults(ZRBK::messages::kModule, ZRBK::AllTexts());
    }
    void TearDown() override {
        ZRSTD::DeinitModuleLocalizationDefaults(ZRBK::messages::kModule);
        ::unsetenv("ZRSUITE_ROOT");
    }

    // How long a run waits for the run lock: short, so that a test of a
    // second run does not wait a minute.
    void SetLockWait(unsigned ms) { ZRPRSS::SaveServerFlag(ZRBK::kLockWaitSetting, std::uint32_t{ms}); }

    static std::string ReadText(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    static std::vector<nlohmann::json> Events() {
        std::vector<nlohmann::json> events;
        std::ifstream in(ZRSTD::GetEventLogPath());
        for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
        return events;
    }

    TempDir root;
};

}  // namespace zrtest
