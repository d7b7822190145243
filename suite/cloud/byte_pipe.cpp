/*
 * Couples one writer thread and one reader thread through a fixed ring buffer guarded by one mutex
 * and one condition variable. Write blocks while the ring is full, Read while it is empty, and
 * each change wakes the other side. Rewind turns a restarted download into a count of bytes to
 * drop, and Finish and Abandon end the writer's and the reader's side.
 */
#include "cloud/byte_pipe.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "std/error.h"

namespace ZRCLOUD {

// A capacity of 0 becomes 1, so the modulo arithmetic on the ring never divides by zero.
BytePipe::BytePipe(size_t capacity) : m_ring(std::max<size_t>(capacity, 1)) {}

void BytePipe::Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    std::unique_lock guard(m_lock);
    // Re-sent bytes are dropped but still advance m_position: at position 100, Rewind(40) leaves a
    // skip of 60, and a Write of 80 then drops 60, buffers 20 and ends at 120.
    const size_t skipped = static_cast<size_t>(std::min<std::uint64_t>(m_skip, size));
    m_skip -= skipped;
    m_position += skipped;
    p += skipped;
    size -= skipped;
    while (size > 0) {
        m_changed.wait(guard, [&] { return m_abandoned || m_filled < m_ring.size(); });
        if (m_abandoned) ZRSTD::ThrowGeneral("The download was given up by its reader.");
        const size_t tail = (m_head + m_filled) % m_ring.size();
        // Each copy stops at the ring's end as well as at its free space, so it is contiguous; a
        // wrap continues in the next turn of the loop.
        const size_t n = std::min({size, m_ring.size() - m_filled, m_ring.size() - tail});
        std::memcpy(m_ring.data() + tail, p, n);
        m_filled += n;
        m_position += n;
        p += n;
        size -= n;
        m_changed.notify_all();
    }
}

void BytePipe::Rewind(std::uint64_t position) {
    std::lock_guard guard(m_lock);
    if (position > m_position) ZRSTD::ThrowGeneral("A download cannot be wound forward.");
    m_skip += m_position - position;
    m_position = position;
}

void BytePipe::Finish(std::exception_ptr failure) {
    std::lock_guard guard(m_lock);
    m_finished = true;
    m_failure = failure;
    m_changed.notify_all();
}

size_t BytePipe::Read(void* buffer, size_t size) {
    std::unique_lock guard(m_lock);
    m_changed.wait(guard, [&] { return m_finished || m_filled > 0; });
    // Waking with nothing buffered means the writer has finished, so its failure is rethrown only
    // once every byte before it has been read.
    if (m_filled == 0) {
        if (m_failure) std::rethrow_exception(m_failure);
        return 0;
    }
    const size_t n = std::min({size, m_filled, m_ring.size() - m_head});
    std::memcpy(buffer, m_ring.data() + m_head, n);
    m_head = (m_head + n) % m_ring.size();
    m_filled -= n;
    m_changed.notify_all();
    return n;
}

void BytePipe::Abandon() {
    std::lock_guard guard(m_lock);
    m_abandoned = true;
    m_changed.notify_all();
}

void ReadWhileFetched(const std::function<void(ByteSink&)>& fetch, const std::function<void(ByteReader&)>& read,
                      size_t capacity) {
    BytePipe pipe(capacity);
    std::thread fetcher([&] {
        try {
            fetch(pipe);
            pipe.Finish(nullptr);
        } catch (...) {
            pipe.Finish(std::current_exception());
        }
    });
    try {
        read(pipe);
        // The download is checked at its end: what the reader did not need
        // still comes down, and its failure is the reader's.
        std::vector<char> rest(256 * 1024);
        while (pipe.Read(rest.data(), rest.size()) != 0) {
        }
    } catch (...) {
        // Abandon comes before join: a fetcher blocked in Write on a full ring wakes and throws,
        // so join returns and the reader's error is rethrown.
        pipe.Abandon();
        fetcher.join();
        throw;
    }
    fetcher.join();
}

}  // namespace ZRCLOUD
