#include "console/log_file.h"

#include <fcntl.h>
#include <unistd.h>

namespace ZRUT {

ZrUtLogFile::ZrUtLogFile(const std::string& fileName) {
    if (!fileName.empty()) {
        int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            m_stream = ::fdopen(fd, "a");
            if (m_stream) m_ownFile = true;
            else ::close(fd);
        }
    }
    if (!m_stream) m_stream = stdout;
    m_open = true;
}

ZrUtLogFile::~ZrUtLogFile() { Close(); }

void ZrUtLogFile::OnMessage(const std::string& text, bool) {
    {
        std::lock_guard guard(m_lock);
        if (!m_open) return;
        ++m_writers;
    }
    if (!text.empty() && m_stream) {
        // Text is UTF-8, the character set of every current Linux locale.
        std::fwrite(text.data(), 1, text.size(), m_stream);
        std::fflush(m_stream);
    }
    {
        std::lock_guard guard(m_lock);
        --m_writers;
    }
    m_idle.notify_all();
}

void ZrUtLogFile::Close() noexcept {
    std::unique_lock guard(m_lock);
    m_open = false;
    m_idle.wait(guard, [this] { return m_writers == 0; });
    if (m_stream && m_ownFile) std::fclose(m_stream);
    else if (m_stream) std::fflush(m_stream);
    m_stream = nullptr;
    m_ownFile = false;
}

}  // namespace ZRUT
