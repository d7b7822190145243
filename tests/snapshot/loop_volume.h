// A file system of its own for a test: an image file, formatted and
// loop-mounted on a folder, unmounted and removed again on every way out.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "std/paths.h"
#include "support/owned.h"
#include "support/run.h"

namespace zrtest {

class LoopVolume {
public:
    // `type` is "btrfs", "xfs" or "ext4"; the image is sparse, so its size
    // costs little disk.
    LoopVolume(const std::string& type, const std::string& mountPoint, int sizeMb = 320) : m_mountPoint(mountPoint) {
        if (::geteuid() != 0) {
            m_skip = "mounting a file system image needs root";
            return;
        }
        const std::string image = m_dir / "image";
        auto r = Run("/usr/bin/truncate", {"-s", std::to_string(sizeMb) + "M", image});
        if (r.exitCode != 0) {
            m_error = "truncate: " + r.output;
            return;
        }
        const std::string mkfs = "/usr/sbin/mkfs." + type;
        r = Run(mkfs, {type == "ext4" ? "-F" : "-f", "-q", image});
        if (r.exitCode != 0) {
            m_error = mkfs + ": " + r.output;
            return;
        }
        ZRSTD::CreateDirectories(mountPoint);
        m_owned.emplace("mount " + mountPoint);
        r = Run("/usr/bin/mount", {"-o", "loop", image, mountPoint});
        if (r.exitCode != 0) {
            // A machine that may not mount (a container without the right
            // to) skips; any other failure is a failure.
            if (r.output.find("ermission denied") != std::string::npos ||
                r.output.find("must be superuser") != std::string::npos ||
                r.output.find("failed to setup loop device") != std::string::npos)
                m_skip = "this machine cannot loop-mount images: " + r.output;
            else
                m_error = "mount: " + r.output;
            return;
        }
        m_mounted = true;
    }

    ~LoopVolume() {
        if (!m_mounted) return;
        // A lazy unmount still frees the mount point when something holds it.
        if (Run("/usr/bin/umount", {m_mountPoint}).exitCode != 0) Run("/usr/bin/umount", {"-l", m_mountPoint});
    }

    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

    bool Mounted() const { return m_mounted; }
    // Why the test cannot run here; empty when it can (or must fail).
    const std::string& SkipReason() const { return m_skip; }
    const std::string& Error() const { return m_error; }
    const std::string& MountPoint() const { return m_mountPoint; }

private:
    TempDir m_dir;  // the image; removed after the unmount
    std::string m_mountPoint;
    std::optional<Owned> m_owned;
    bool m_mounted = false;
    std::string m_skip, m_error;
};

// Mounts or skips or fails the running test.
#define ZR_MOUNT_OR_SKIP(volume)                                              \
    do {                                                                      \
        if (!(volume).SkipReason().empty()) GTEST_SKIP() << (volume).SkipReason(); \
        ASSERT_TRUE((volume).Mounted()) << (volume).Error();                  \
    } while (0)

}  // namespace zrtest
