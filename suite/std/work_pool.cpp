/*
 * Runs submitted jobs on a fixed set of worker threads that share one mutex, one condition
 * variable, one job deque and one stored failure. Submit waits for room below m_capacity, and
 * workers run the front job outside the lock and pass any exception to Fail. Close sets the
 * closing flag and joins every worker. Workers leave only when the deque is empty, so Finish still
 * runs the queued jobs, while the destructor clears them first.
 */
#include "std/work_pool.h"

#include <optional>

#include "std/fs_identity.h"

namespace ZRSTD {

// Each worker gets its own copy of the identity read here; if starting a thread throws, Close
// joins the threads already running.
WorkPool::WorkPool(unsigned threads, std::size_t capacity) : m_capacity(capacity) {
    const std::optional<FsIdentity> identity = CurrentFsIdentity();
    try {
        for (unsigned i = 0; i < threads; ++i) {
            m_threads.emplace_back([this, identity] {
                try {
                    std::optional<ScopedFsIdentity> as;
                    if (identity) as.emplace(*identity);
                    Work();
                } catch (...) {
                    // A worker that cannot take the caller's identity touches
                    // no file: the pool fails instead.
                    Fail(std::current_exception());
                }
            });
        }
    } catch (...) {
        Close();
        throw;
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard guard(m_lock);
        m_queue.clear();
    }
    Close();
}

void WorkPool::Submit(std::function<void()> job) {
    std::unique_lock guard(m_lock);
    // The wait also ends on a stored failure, so a caller never stays blocked on a full queue
    // after a job has failed.
    m_changed.wait(guard, [&] { return m_error || m_queue.size() < m_capacity; });
    if (m_error) std::rethrow_exception(m_error);
    m_queue.push_back(std::move(job));
    m_changed.notify_all();
}

void WorkPool::Finish() {
    Close();
    RethrowIfFailed();
}

void WorkPool::Close() noexcept {
    {
        std::lock_guard guard(m_lock);
        m_closing = true;
    }
    m_changed.notify_all();
    for (auto& t : m_threads)
        if (t.joinable()) t.join();
}

void WorkPool::RethrowIfFailed() {
    std::lock_guard guard(m_lock);
    if (m_error) std::rethrow_exception(m_error);
}

void WorkPool::Fail(std::exception_ptr error) noexcept {
    std::lock_guard guard(m_lock);
    if (!m_error) m_error = std::move(error);
    m_queue.clear();
    m_changed.notify_all();
}

void WorkPool::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(m_lock);
            m_changed.wait(guard, [&] { return m_closing || !m_queue.empty(); });
            if (m_queue.empty()) return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_changed.notify_all();
        }
        try {
            job();
        } catch (...) {
            Fail(std::current_exception());
        }
    }
}

}  // namespace ZRSTD
