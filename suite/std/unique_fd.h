// A file descriptor that is closed at the end of its owner's scope.
#pragma once

#include <unistd.h>

namespace ZRSTD {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : m_fd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : m_fd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    // Gives the descriptor up without closing it.
    int Release() noexcept {
        int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    // Closes now and says how that went: some file systems (NFS) report a
    // late write error only here.
    int Close() noexcept {
        int fd = Release();
        return fd >= 0 ? ::close(fd) : 0;
    }
    void Reset(int fd = -1) noexcept {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

}  // namespace ZRSTD
