// A few threads that run jobs handed to them in order, for work whose
// files are independent (a backup's checked copy). The queue is short, so
// the jobs waiting hold few open files; a full queue makes the caller wait.
// The first job that fails is kept and the jobs not yet started after it
// are dropped, so their resources are released without doing their work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ZRSTD {

class WorkPool {
public:
    // Workers take the calling thread's file-system identity (fs_identity.h).
    WorkPool(unsigned threads, std::size_t capacity);
    // Waits for the jobs already started; drops the others.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Raises the first failure instead when a job has failed.
    void Submit(std::function<void()> job);
    // Waits until every job is done, then raises the first failure.
    void Finish();

private:
    void Close() noexcept;
    void Work();
    // Keeps the first failure and drops the jobs not yet started.
    void Fail(std::exception_ptr error) noexcept;
    void RethrowIfFailed();

    const std::size_t m_capacity;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_queue;
    std::exception_ptr m_error;
    bool m_closing = false;
    std::vector<std::thread> m_threads;
};

}  // namespace ZRSTD
