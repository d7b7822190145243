#include "cloud/archive/deflate_chunks.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "cloud/cloud_error.h"
#include "std/file.h"
#include "std/work_pool.h"

namespace ZRCLOUD {
namespace {

// Past a few threads the upload, not the deflate, sets the pace.
constexpr unsigned kMaxThreads = 4;

// One place in the ring of chunks under way: its buffers and its deflate
// state, reused by each chunk that passes through it. It never moves once
// made (zlib's state points back at its stream).
class Chunk {
public:
    Chunk() {
        // Fast deflate: a backup is mostly a database dump that compresses
        // well at any level, and time counts more than the last few per
        // cent.
        if (deflateInit2(&m_stream, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::bad_alloc();
    }
    ~Chunk() { deflateEnd(&m_stream); }
    Chunk(const Chunk&) = delete;
    Chunk& operator=(const Chunk&) = delete;

    // Reads `length` bytes at `offset` and deflates them; `last` ends the
    // stream, any other chunk ends on a full flush.
    void Make(int fd, std::uint64_t offset, std::uint64_t length, bool last, const std::string& path,
              const std::string& archiveName) {
        m_in.resize(static_cast<size_t>(length));
        if (ZRSTD::ReadFullAt(fd, std::as_writable_bytes(std::span(m_in)), offset, path) < length)
            ThrowCloudError(kErrorArchive, {archiveName, "'" + path + "' shrank while it was packed"});
        m_crc = Crc32(0, m_in.data(), m_in.size());
        deflateReset(&m_stream);
        // Room for the deflated bytes with the flush marker; a chunk that
        // needs more (it never should) gets more below.
        m_out.resize(deflateBound(&m_stream, static_cast<uLong>(length)) + 16);
        m_stream.next_in = m_in.data();
        m_stream.avail_in = static_cast<uInt>(m_in.size());
        const int flush = last ? Z_FINISH : Z_FULL_FLUSH;
        for (m_produced = 0;;) {
            m_stream.next_out = m_out.data() + m_produced;
            m_stream.avail_out = static_cast<uInt>(m_out.size() - m_produced);
            const int rc = deflate(&m_stream, flush);
            m_produced = m_out.size() - m_stream.avail_out;
            if (rc == Z_STREAM_ERROR) ThrowCloudError(kErrorArchive, {archiveName, "deflating '" + path + "' failed"});
            if (last ? rc == Z_STREAM_END : m_stream.avail_out != 0) break;
            m_out.resize(m_out.size() * 2);
        }
    }

    std::span<const Bytef> Out() const { return std::span(m_out).first(m_produced); }
    std::uint32_t Crc() const { return m_crc; }
    std::uint64_t Length() const { return m_in.size(); }

    // Set by the thread that made the chunk, under the ring's lock.
    bool ready = false;
    std::exception_ptr error;

private:
    z_stream m_stream {};
    std::vector<Bytef> m_in, m_out;
    size_t m_produced = 0;
    std::uint32_t m_crc = 0;
};

}  // namespace

std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t size) {
    return libdeflate_crc32(crc, data, size);
}

Deflated DeflateFile(int fd, std::uint64_t size, const std::string& path, const std::string& archiveName,
                     const std::function<void(const void*, std::size_t)>& out) {
    const std::uint64_t chunks = std::max<std::uint64_t>(1, (size + kDeflateChunk - 1) / kDeflateChunk);
    Deflated result;
    auto make = [&](Chunk& chunk, std::uint64_t index) {
        const std::uint64_t at = index * kDeflateChunk;
        chunk.Make(fd, at, std::min(kDeflateChunk, size - at), index + 1 == chunks, path, archiveName);
    };
    auto take = [&](const Chunk& chunk) {
        out(chunk.Out().data(), chunk.Out().size());
        result.crc = static_cast<std::uint32_t>(
            crc32_combine(result.crc, chunk.Crc(), static_cast<z_off_t>(chunk.Length())));
        result.size += chunk.Out().size();
    };
    if (chunks == 1) {
        Chunk chunk;
        make(chunk, 0);
        take(chunk);
        return result;
    }

    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads);
    // Each thread at work on a chunk, with one made ahead and one being
    // written out.
    std::vector<Chunk> ring(static_cast<size_t>(std::min<std::uint64_t>(threads + 2, chunks)));
    std::mutex lock;
    std::condition_variable made;
    // After the ring: leaving early, the pool waits for the chunks under way
    // before the ring goes.
    ZRSTD::WorkPool pool(threads, ring.size());
    for (std::uint64_t next = 0, written = 0; written < chunks; ++written) {
        // A chunk goes to the threads once the one before it in its place is
        // written out.
        for (; next < chunks && next < written + ring.size(); ++next) {
            Chunk& chunk = ring[static_cast<size_t>(next % ring.size())];
            pool.Submit([&make, &lock, &made, &chunk, next] {
                std::exception_ptr error;
                try {
                    make(chunk, next);
                } catch (...) {
                    error = std::current_exception();
                }
                std::lock_guard guard(lock);
                chunk.error = error;
                chunk.ready = true;
                made.notify_all();
            });
        }
        Chunk& chunk = ring[static_cast<size_t>(written % ring.size())];
        {
            std::unique_lock guard(lock);
            made.wait(guard, [&] { return chunk.ready; });
            chunk.ready = false;
        }
        // The first chunk that failed, in the file's order, says why.
        if (chunk.error) std::rethrow_exception(std::exchange(chunk.error, nullptr));
        take(chunk);
    }
    pool.Finish();
    return result;
}

}  // namespace ZRCLOUD
