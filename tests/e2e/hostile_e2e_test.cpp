// A backup folder is untrusted input and the restore runs as root. Each
// hostile folder here carries a manifest signed with the right password (an
// attacker who knows it), so only the restore's own defences stand between
// it and the machine: refused before the first write, or restored with the
// installation's owner and safe modes; nothing outside the installation is
// read or written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <functional>
#include <thread>

#include "e2e/e2e_installation.h"
#include "manifest/manifest.h"
#include "manifest/sealed_backup.h"

namespace {

namespace fs = std::filesystem;
using zrtest::kPassword;

class HostileE2E : public zrtest::DatabaseE2E {
protected:
    std::string CopyOf(const std::string& backup) {
        const std::string copy = m_work / "hostile";
        fs::remove_all(copy);
        fs::copy(backup, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return copy;
    }

    // A file outside the installation that nothing may read into it or change.
    std::string Canary() {
        const std::string canary = m_work / "canary.secret";
        if (!fs::exists(canary)) {
            std::ofstream(canary) << "CANARY-CONTENT";
            fs::permissions(canary, fs::perms::owner_read | fs::perms::owner_write);
        }
        return canary;
    }

    // True when any file of the installation holds the canary's content.
    bool InstallationHoldsTheCanary() {
        for (const auto& e : fs::recursive_directory_iterator(m_installation->Root())) {
            if (e.is_regular_file() && !e.is_symlink() && e.file_size() < 1000 &&
                ReadText(e.path()).find("CANARY-CONTENT") != std::string::npos)
                return true;
        }
        return false;
    }
};

TEST_F(HostileE2E, HostileFoldersAreRefusedBeforeAnythingIsWritten) {
    const std::string backup = Backup();
    const std::string canary = Canary();
    m_server.Admin("DELETE FROM zrsrv_db.host_events WHERE id % 2 = 0");
    const std::string before = FullDigest();
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
        std::string refusal;
        bool resign = true;  // the attacker signs the manifest again
    } cases[] = {
        {"a data folder that is a link out of the backup",
         [&](auto& f) {
             fs::remove_all(f + "/Internal");
             fs::create_directory_symlink(fs::path(canary).parent_path(), f + "/Internal");
         },
         "Internal: it is not a folder"},
        {"a pipe inside a data folder", [](auto& f) { ::mkfifo((f + "/Internal/pipe").c_str(), 0600); },
         "pipe, socket or device", false},
        {"the server-info file as a pipe",
         [](auto& f) {
             fs::remove(f + "/srvinfo.dat");
             ::mkfifo((f + "/srvinfo.dat").c_str(), 0600);
         },
         "srvinfo.dat", false},
        {"certinfo.dat as a link to a secret outside",
         [&](auto& f) {
             fs::remove(f + "/certinfo.dat");
             fs::create_symlink(canary, f + "/certinfo.dat");
         },
         "certinfo.dat: it is not a regular file"},
        {"a huge certinfo.dat", [](auto& f) { fs::resize_file(f + "/certinfo.dat", 3ull << 30); }, "certinfo.dat",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = CopyOf(backup);
        c.make(folder);
        if (c.resign) {
            ZRCMPWD::RunKeys keys;
            ZRBK::WriteManifest(folder, kPassword, keys);
        }
        auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
        EXPECT_NE(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find(c.refusal), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Opening SCM"), std::string::npos) << "the refusal came after the services stopped";
    }
    EXPECT_EQ(DigestDifference(before, FullDigest()), "");
    EXPECT_EQ(ReadText(canary), "CANARY-CONTENT");
    EXPECT_EQ(fs::status(canary).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(InstallationHoldsTheCanary());
    EXPECT_TRUE(ServerRunning());
}

// A sealed backup's files are moved into the installation out of the
// restore's checked copy; they get the same owner and modes as copied ones.
TEST_F(HostileE2E, WhatIsRestoredGetsTheInstallationsOwnerAndSafeModes) {
    const std::string backup = Backup();
    const std::string canary = Canary();
    for (const bool sealed : {false, true}) {
        SCOPED_TRACE(sealed ? "sealed" : "plain");
        const std::string folder = CopyOf(backup);
        const std::string internal = folder + "/Internal";
        std::ofstream(internal + "/setuid-tool") << "#!/bin/sh\n";
        fs::permissions(internal + "/setuid-tool", static_cast<fs::perms>(04755));
        fs::create_directory(internal + "/open-to-all");
        fs::permissions(internal + "/open-to-all", fs::perms::all);
        std::ofstream(internal + "/foreign") << "owned by someone else";
        ASSERT_EQ(::chown((internal + "/foreign").c_str(), 12345, 12345), 0);
        fs::permissions(internal + "/foreign", static_cast<fs::perms>(0666));
        fs::create_symlink(canary, internal + "/to-the-canary");
        ZRCMPWD::RunKeys keys;
        if (sealed) {
            fs::remove(folder + "/zrbackup.manifest");
            const ZRBK::SealedFiles files = ZRBK::SealBackupFolder(folder, kPassword, keys, {"certinfo.dat"});
            ZRBK::WriteManifest(folder, kPassword, keys, &files);
        } else {
            ZRBK::WriteManifest(folder, kPassword, keys);
        }

        auto r = Zrbackup({"-restore", "-path", folder, "-password", kPassword});
        ASSERT_TRUE(Succeeded(r)) << r.output;
        const std::string restored = m_installation->Root() + "/data/dat";
        struct stat data {};
        ASSERT_EQ(::stat((m_installation->Root() + "/data").c_str(), &data), 0);
        for (const char* name : {"setuid-tool", "open-to-all", "foreign"}) {
            struct stat st {};
            ASSERT_EQ(::lstat((restored + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_IWGRP | S_IWOTH), 0u) << name;
            EXPECT_EQ(st.st_uid, data.st_uid) << name;
            EXPECT_EQ(st.st_gid, data.st_gid) << name;
        }
        EXPECT_EQ(ReadText(restored + "/foreign"), "owned by someone else");
        // A link stays a link; what it points at is never read into the installation.
        EXPECT_TRUE(fs::is_symlink(restored + "/to-the-canary"));
        EXPECT_FALSE(InstallationHoldsTheCanary());
        EXPECT_EQ(ReadText(canary), "CANARY-CONTENT");
    }
}

TEST_F(HostileE2E, ASecondRestoreWaitsUntilTheFirstHasBroughtTheServicesBack) {
    const std::string backup = Backup();
    const std::string program = Program();
    auto first = std::async(std::launch::async, [&] {
        return zrtest::Run(program, {"-restore", "-path", backup, "-password", kPassword});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The second run takes the lock only once the first is over, services
    // included: right after its folder check the server must be up.
    const std::string log = m_work / "second.log";
    auto second = std::async(std::launch::async, [&] {
        return zrtest::Run(program, {"-restore", "-path", backup, "-password", kPassword, "-logfile", log});
    });
    bool sawCheck = false, runningThen = false;
    for (int i = 0; i < 1200 && !sawCheck; ++i) {
        if (ReadText(log).find("Checking paths...") != std::string::npos) {
            sawCheck = true;
            runningThen = ServerRunning();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    EXPECT_TRUE(Succeeded(first.get()));
    auto r = second.get();
    EXPECT_TRUE(sawCheck) << ReadText(log);
    EXPECT_TRUE(runningThen) << "the second restore began while the first was still bringing the services back";
    EXPECT_EQ(r.exitCode, 0) << ReadText(log);
}

}  // namespace
