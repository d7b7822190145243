// A download read while it comes down: the driver writes the object into a
// bounded buffer on a thread of its own while the caller reads it on its
// thread, so nothing of the object goes to disk on the way and memory holds
// the buffer whatever the object's size.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include "cloud/streams.h"

namespace ZRCLOUD {

class BytePipe : public ByteSink, public ByteReader {
public:
    explicit BytePipe(size_t capacity);

    // The writer's side. Write waits while the buffer is full and raises
    // once the reader has given up.
    void Write(const void* data, size_t size) override;
    std::uint64_t Position() const override { return m_position; }
    // A download started again sends its bytes again from `position`: those
    // the reader has had already are skipped as they come.
    void Rewind(std::uint64_t position) override;
    // No more bytes: the reader sees the end, or `failure` raised.
    void Finish(std::exception_ptr failure);

    // The reader's side: waits for bytes; 0 at the end, the writer's
    // failure raised after the bytes before it.
    size_t Read(void* buffer, size_t size) override;
    // The reader gives up: writes raise from now on.
    void Abandon();

private:
    std::vector<char> m_ring;
    size_t m_head = 0;   // the next byte to read
    size_t m_filled = 0;
    std::uint64_t m_position = 0;  // the writer's
    std::uint64_t m_skip = 0;      // bytes coming again that the reader has had
    bool m_finished = false;
    bool m_abandoned = false;
    std::exception_ptr m_failure;
    std::mutex m_lock;
    std::condition_variable m_changed;
};

// Runs `fetch` (a download into the sink it is given) on a thread of its
// own while `read` reads the bytes on the caller's thread as they come,
// through a buffer of `capacity` bytes. Returns once the download is whole
// and checked, what `read` left unread included. The error raised is
// `read`'s, which is the download's own when the download failed first.
void ReadWhileFetched(const std::function<void(ByteSink&)>& fetch, const std::function<void(ByteReader&)>& read,
                      size_t capacity = 8u << 20);

}  // namespace ZRCLOUD
