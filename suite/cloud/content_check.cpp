/*
 * Computes content digests in two ways. PartDigester reads a source one part ahead on an async
 * task, giving each part's MD5 and an optional SHA-256 while feeding the whole-source digest.
 * DigestingSink passes a download through to its inner sink while a worker thread digests the
 * bytes, either as one MD5 or as an MD5 over the parts' MD5s. DiscardAltered deletes an object
 * whose check failed and raises kErrorIntegrity.
 */
#include "cloud/content_check.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/cloud_error.h"
#include "std/trace.h"

namespace ZRCLOUD {

// Reads the range in chunks of at most 1 MiB and feeds each chunk to every non-null digest; a size
// of 0 reads nothing, and a read returning 0 before the end raises.
void DigestRange(const ByteSource& source, std::uint64_t offset, std::uint64_t size, Digest* a, Digest* b, Digest* c) {
    std::vector<char> buffer(std::min<std::uint64_t>(size, 1u << 20));
    for (std::uint64_t done = 0; done < size;) {
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        size_t n = source.ReadAt(offset + done, buffer.data(), want);
        if (n == 0) ZRSTD::ThrowGeneral("The source ended before its size.");
        for (Digest* d : {a, b, c})
            if (d) d->Update(buffer.data(), n);
        done += n;
    }
}

PartDigester::PartDigester(const ByteSource& source, std::uint64_t partSize, bool sha256)
    : m_source(source), m_partSize(partSize), m_sha256(sha256) {
    Start();
}

PartDigester::~PartDigester() {
    // The pending task uses this object's source and whole-source digest, so it must end before
    // they go.
    if (m_next.valid()) m_next.wait();
}

void PartDigester::Start() {
    const std::uint64_t size = m_source.Size();
    if (m_offset >= size) return;
    // A 40 MiB source with 16 MiB parts gives parts 1, 2 and 3 of 16, 16 and 8 MiB; an empty
    // source starts none, so Next returns false at once.
    Part part{++m_number, m_offset, std::min(m_partSize, size - m_offset), {}, {}};
    m_offset += part.length;
    // One task at a time: the whole-source digest sees the parts in order.
    m_next = std::async(std::launch::async, [this, part]() mutable {
        Digest sha(Digest::kSha256), md5(Digest::kMd5);
        DigestRange(m_source, part.offset, part.length, &md5, &m_whole, m_sha256 ? &sha : nullptr);
        part.md5 = md5.Finish();
        if (m_sha256) part.sha256 = sha.Finish();
        return part;
    });
}

bool PartDigester::Next(Part& part) {
    if (!m_next.valid()) return false;
    // get() empties m_next, and Start then digests the next part while the caller handles this
    // one.
    part = m_next.get();
    Start();
    return true;
}

struct DigestingSink::Worker {
    static constexpr size_t kChunk = 1 << 20;
    static constexpr size_t kQueued = 4;

    explicit Worker(std::uint64_t partSize) : partSize(partSize), thread([this] { Run(); }) {}
    ~Worker() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        changed.notify_all();
        thread.join();
    }

    void Feed(const char* data, size_t size) {
        while (size > 0) {
            size_t n = std::min(size, kChunk - filling.size());
            filling.insert(filling.end(), data, data + n);
            data += n;
            size -= n;
            if (filling.size() == kChunk) Hand();
        }
    }
    void Hand() {
        std::unique_lock lock(mutex);
        // Feed blocks while kQueued chunks are waiting, which bounds memory whatever the
        // download's size.
        changed.wait(lock, [&] { return queue.size() < kQueued; });
        queue.push_back(std::move(filling));
        filling = spare.empty() ? std::vector<char>() : std::move(spare.back());
        if (!spare.empty()) spare.pop_back();
        filling.clear();
        filling.reserve(kChunk);
        changed.notify_all();
    }
    // Waits until every byte fed so far is digested.
    void Drain() {
        if (!filling.empty()) Hand();
        std::unique_lock lock(mutex);
        // busy covers a chunk already taken off the queue but still being digested.
        changed.wait(lock, [&] { return queue.empty() && !busy; });
    }
    void Run() {
        for (;;) {
            std::vector<char> chunk;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return stopping || !queue.empty(); });
                // Stopping ends the thread only once the queue is empty, so chunks already queued
                // are still digested.
                if (queue.empty()) return;
                chunk = std::move(queue.front());
                queue.pop_front();
                busy = true;
            }
            Digest(chunk.data(), chunk.size());
            std::lock_guard lock(mutex);
            busy = false;
            spare.push_back(std::move(chunk));
            changed.notify_all();
        }
    }
    void Digest(const char* p, size_t size) {
        if (partSize == 0) return whole.Update(p, size);
        while (size > 0) {
            size_t n = static_cast<size_t>(std::min<std::uint64_t>(partSize - inPart, size));
            part.Update(p, n);
            inPart += n;
            p += n;
            size -= n;
            if (inPart == partSize) EndPart();
        }
    }
    void EndPart() {
        Bytes md5 = part.Finish();
        parts.Update(md5.data(), md5.size());
        ++count;
        inPart = 0;
    }
    Bytes Finish(unsigned& partCount) {
        Drain();
        if (partSize == 0) {
            partCount = 0;
            return whole.Finish();
        }
        // A trailing partial part is closed here, and an empty download still counts one part, the
        // MD5 of nothing; 40 MiB with 16 MiB parts gives a count of 3 and the MD5 of the three
        // part MD5s concatenated.
        if (inPart != 0 || count == 0) EndPart();
        partCount = count;
        return parts.Finish();
    }

    std::uint64_t partSize;
    ZRCLOUD::Digest whole{ZRCLOUD::Digest::kMd5}, part{ZRCLOUD::Digest::kMd5}, parts{ZRCLOUD::Digest::kMd5};
    std::uint64_t inPart = 0;
    unsigned count = 0;
    std::vector<char> filling;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::vector<char>> queue;
    std::vector<std::vector<char>> spare;
    bool busy = false;
    bool stopping = false;
    std::thread thread;
};

DigestingSink::DigestingSink(ByteSink& inner, std::uint64_t partSize)
    : m_inner(inner), m_start(inner.Position()), m_worker(std::make_unique<Worker>(partSize)) {}

DigestingSink::~DigestingSink() = default;

void DigestingSink::Write(const void* data, size_t size) {
    // The inner sink is written first, so bytes it refuses never reach the digest.
    m_inner.Write(data, size);
    m_worker->Feed(static_cast<const char*>(data), size);
    m_written += size;
}

void DigestingSink::Rewind(std::uint64_t position) {
    if (position != 0) ZRSTD::ThrowGeneral("A download can only start again from its beginning.");
    m_inner.Rewind(m_start);
    m_written = 0;
    std::uint64_t partSize = m_worker->partSize;
    // The old worker is destroyed first, joining its thread and dropping its partial digests,
    // before a fresh one starts.
    m_worker.reset();
    m_worker = std::make_unique<Worker>(partSize);
}

Bytes DigestingSink::Finish(unsigned& parts) { return m_worker->Finish(parts); }

void DiscardAltered(ObjectStore& store, const std::string& key, const std::string& what) {
    try {
        store.Delete(key);
    } catch (...) {
        // A failed delete is reported and swallowed, so the integrity error below is still raised.
        ZRSTD::SayCurrentFailure(1, kModule, "DiscardAltered");
    }
    ThrowCloudError(kErrorIntegrity, {key, what});
}

}  // namespace ZRCLOUD
