// An installation root on a loop-mounted file system of its own, as online
// backups need it: on btrfs the data root is a subvolume, as an
// administrator would set it up. Made before the installation is
// provisioned in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "snapshot/loop_volume.h"
#include "std/file.h"
#include "support/run.h"

namespace zrtest {

class InstallationVolume {
public:
    InstallationVolume() = default;
    // Services started on the volume hold its files: they stop before the
    // unmount, which would otherwise only detach the volume and leave them
    // running without their configuration.
    ~InstallationVolume() {
        if (m_volume && m_volume->Mounted()) Run(std::string(ZR_SOURCE_DIR) + "/scripts/services", {"stop", Root()});
    }
    InstallationVolume(const InstallationVolume&) = delete;
    InstallationVolume& operator=(const InstallationVolume&) = delete;

    // Mounts a `type` image ("btrfs", "xfs", "ext4") on `mountPoint`.
    // Skips the test on a machine that cannot mount images; fails it on any
    // other trouble (check HasFatalFailure or IsSkipped afterwards).
    void Mount(const std::string& type, const std::string& mountPoint, int sizeMb) {
        m_volume.emplace(type, mountPoint, sizeMb);
        if (!m_volume->SkipReason().empty()) GTEST_SKIP() << m_volume->SkipReason();
        ASSERT_TRUE(m_volume->Mounted()) << m_volume->Error();
        if (type == "btrfs") {
            ZRSTD::CreateDirectories(Root());
            auto r = Run("/usr/bin/btrfs", {"subvolume", "create", Root() + "/data"});
            ASSERT_EQ(r.exitCode, 0) << r.output;
        }
    }

    std::string Root() const { return m_volume->MountPoint() + "/fleetdesk"; }

    // A snapshot (or its staging folder) is still on the volume.
    bool SnapshotsLeft() const {
        return std::filesystem::exists(m_volume->MountPoint() + "/.zrbackup-snapshots") ||
               std::filesystem::exists(Root() + "/data/.zrbackup-snapshots");
    }

private:
    std::optional<LoopVolume> m_volume;
};

}  // namespace zrtest
