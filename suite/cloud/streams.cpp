/*
 * Gives disk files and in-memory strings the source, reader and sink shapes. FileSource reads by
 * position with a size fixed at open, and FileReader walks a FileSource forward from offset 0.
 * FileSink writes at a tracked position that Rewind cuts back by truncating the file.
 */
#include "cloud/streams.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "std/error.h"
#include "std/file.h"

namespace ZRCLOUD {

FileSource::FileSource(const std::string& path) : m_path(path), m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!m_fd) ZRSTD::ThrowSystemError(errno, path);
    struct stat st {};
    if (::fstat(m_fd.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    // Anything but a regular file is refused with EINVAL, so the size taken from st_size is the
    // file's length.
    if (!S_ISREG(st.st_mode)) ZRSTD::ThrowSystemError(EINVAL, path);
    m_size = static_cast<std::uint64_t>(st.st_size);
}

size_t FileSource::ReadAt(std::uint64_t offset, void* buffer, size_t size) const {
    return ZRSTD::ReadFullAt(m_fd.Get(), {static_cast<std::byte*>(buffer), size}, offset, m_path);
}

FileReader::FileReader(const std::string& path) : m_file(path) {}

size_t FileReader::Read(void* buffer, size_t size) {
    const size_t n = m_file.ReadAt(m_offset, buffer, size);
    m_offset += n;
    return n;
}

// O_TRUNC empties an earlier file, O_NOFOLLOW makes the open fail when the path ends in a symbolic
// link, and a new file gets mode 0600.
FileSink::FileSink(const std::string& path)
    : m_path(path), m_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    if (!m_fd) ZRSTD::ThrowSystemError(errno, path);
}

void FileSink::Write(const void* data, size_t size) {
    ZRSTD::WriteAllAt(m_fd.Get(), {static_cast<const std::byte*>(data), size}, m_position, m_path);
    m_position += size;
}

void FileSink::Rewind(std::uint64_t position) {
    if (::ftruncate(m_fd.Get(), static_cast<off_t>(position)) != 0) ZRSTD::ThrowSystemError(errno, m_path);
    m_position = position;
}

void FileSink::Close() {
    if (!m_fd) return;
    if (::fsync(m_fd.Get()) != 0) ZRSTD::ThrowSystemError(errno, m_path);
    if (m_fd.Close() != 0) ZRSTD::ThrowSystemError(errno, m_path);
}

size_t StringSource::ReadAt(std::uint64_t offset, void* buffer, size_t size) const {
    // Example: with 10 bytes held, offset 7 and size 5 copy 3 bytes; an offset at or past the end
    // reads 0.
    if (offset >= m_data.size()) return 0;
    size_t n = std::min<size_t>(size, m_data.size() - offset);
    std::memcpy(buffer, m_data.data() + offset, n);
    return n;
}

}  // namespace ZRCLOUD
