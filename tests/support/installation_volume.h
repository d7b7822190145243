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
