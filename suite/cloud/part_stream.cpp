#include "cloud/part_stream.h"

#include <algorithm>
#include <future>
#include <memory>

#include "std/error.h"
#include "std/io_seam.h"

namespace ZRCLOUD {

PartStream::PartStream(std::string name, std::uint64_t partSize, bool sha256, SendPart send)
    : m_name(std::move(name)), m_partSize(std::max<std::uint64_t>(partSize, 1)), m_sha256(sha256), m_send(std::move(send)) {
    m_filling.reserve(static_cast<size_t>(m_partSize));
    m_sender = std::thread([this] { Run(); });
}

PartStream::~PartStream() {
    {
        std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_sender.join();
}

void PartStream::Write(const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        // A full part goes only once more bytes follow it, so the last part
        // is never empty and a small object stays whole for the caller.
        if (m_filling.size() == m_partSize) Hand();
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(size, m_partSize - m_filling.size()));
        m_filling.append(p, n);
        m_md5.Update(p, n);
        if (m_sha256) m_sha.Update(p, n);
        p += n;
        size -= n;
        m_written += n;
    }
}

void PartStream::Rewind(std::uint64_t position) {
    if (position != m_written) ZRSTD::ThrowGeneral("A streamed upload cannot be wound back.");
}

void PartStream::Hand() {
    WaitForSender();
    std::unique_lock lock(m_lock);
    m_queued.emplace(TakeDigests(), std::move(m_filling));
    lock.unlock();
    m_changed.notify_all();
    m_filling = std::string();
    m_filling.reserve(static_cast<size_t>(m_partSize));
}

// Checked once the sender is free, so that a stop asked for while a part
// went up sends nothing more.
void PartStream::WaitForSender() {
    {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return !m_queued || m_failure; });
        Rethrow();
    }
    ZRSTD::CheckIo(ZRSTD::IoOp::kWrite, m_name);
}

std::string PartStream::Finish(PartDigester::Part& last) {
    WaitForSender();
    m_whole.Update(m_filling.data(), m_filling.size());
    last = TakeDigests();
    --m_number;  // the caller's to send, or not
    return std::move(m_filling);
}

PartDigester::Part PartStream::TakeDigests() {
    PartDigester::Part part{++m_number, 0, m_filling.size(), {}, m_md5.Finish()};
    m_md5 = Digest(Digest::kMd5);
    if (m_sha256) {
        part.sha256 = m_sha.Finish();
        m_sha = Digest(Digest::kSha256);
    }
    return part;
}

void PartStream::Rethrow() {
    if (m_failure) std::rethrow_exception(m_failure);
}

void PartStream::Run() {
    for (;;) {
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return m_queued || m_stopping; });
        if (!m_queued) return;
        // The part stays queued while it is sent: the producer fills at most
        // one more behind it.
        const PartDigester::Part part = m_queued->first;
        auto bytes = std::make_unique<StringSource>(std::move(m_queued->second));
        lock.unlock();
        try {
            auto whole = std::async(std::launch::async, [&] { DigestRange(*bytes, 0, bytes->Size(), &m_whole); });
            m_send(part, *bytes);
            whole.get();
            // Freed before the producer may fill another: two parts at most.
            bytes.reset();
        } catch (...) {
            lock.lock();
            m_failure = std::current_exception();
            m_queued.reset();
            lock.unlock();
            m_changed.notify_all();
            return;
        }
        lock.lock();
        m_queued.reset();
        lock.unlock();
        m_changed.notify_all();
    }
}

}  // namespace ZRCLOUD
