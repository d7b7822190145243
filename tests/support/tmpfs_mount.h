// A small tmpfs for a test that needs a file system of its own: another
// device than the test's folder, or one that fills up. Needs root; a test
// skips when it cannot mount.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zrtest {

class TmpfsMount {
public:
    // Mounts a tmpfs of `size` ("16m", "64k") at `path`, made when missing.
    TmpfsMount(std::string path, const std::string& size) : m_path(std::move(path)) {
        ::mkdir(m_path.c_str(), 0755);
        if (::mount("tmpfs", m_path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) m_mounted = true;
        else m_why = "cannot mount a tmpfs here: " + std::string(std::strerror(errno));
    }
    ~TmpfsMount() {
        if (m_mounted) ::umount2(m_path.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool Mounted() const { return m_mounted; }
    // Why it is not mounted, for the skip.
    const std::string& Why() const { return m_why; }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    bool m_mounted = false;
    std::string m_why;
};

}  // namespace zrtest
