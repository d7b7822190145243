// The read and write loops every file operation of the suite goes through:
// a signal that interrupts them, or a write the seam fails, must neither
// lose nor repeat a byte, and a failure names the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <span>
#include <string>
#include <thread>

#include "std/error.h"
#include "std/file.h"
#include "std/io_seam.h"
#include "std/unique_fd.h"
#include "support/run.h"

namespace {

std::atomic<int> g_signals{0};

// SIGUSR1 interrupts a blocked call (no SA_RESTART) while it lives.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction sa {};
        sa.sa_handler = [](int) { ++g_signals; };
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGUSR1, &sa, &m_old);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &m_old, nullptr); }

private:
    struct sigaction m_old {};
};

// A thread running `call`, whose kernel state the test can see.
class Caller {
public:
    explicit Caller(std::function<void()> call) {
        m_thread = std::thread([this, call = std::move(call)] {
            m_tid = ::gettid();
            try {
                call();
            } catch (...) {
                m_failure = std::current_exception();
            }
            m_done = true;
        });
    }
    ~Caller() {
        if (m_thread.joinable()) m_thread.join();
    }
    // Interrupts the system call `number` once the thread sleeps in it;
    // returns once the signal was handled and the thread sleeps in it again.
    void Interrupt(long number) {
        WaitBlockedIn(number);
        const int before = g_signals.load();
        ::pthread_kill(m_thread.native_handle(), SIGUSR1);
        while (g_signals.load() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WaitBlockedIn(number);
    }
    // Raises what the call raised.
    void Join() {
        m_thread.join();
        if (m_failure) std::rethrow_exception(m_failure);
    }

private:
    // A call that ends instead (a failure, say) ends the test.
    void WaitBlockedIn(long number) {
        const std::string expected = std::to_string(number) + " ";
        for (;;) {
            if (m_done) {
                Join();
                throw std::runtime_error("the call ended before it was interrupted");
            }
            const pid_t tid = m_tid.load();
            std::string state;
            if (tid != 0) std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/syscall"), state);
            if (state.starts_with(expected)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    std::thread m_thread;
    std::atomic<pid_t> m_tid{0};
    std::atomic<bool> m_done{false};
    std::exception_ptr m_failure;
};

struct Pipe {
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        read.Reset(fds[0]);
        write.Reset(fds[1]);
    }
    std::size_t Capacity() const { return static_cast<std::size_t>(::fcntl(write.Get(), F_GETPIPE_SZ)); }
    ZRSTD::UniqueFd read, write;
};

std::string Pattern(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    return data;
}

// The first signal finds the write part way through (a short write), the
// second with nothing written yet (EINTR).
TEST(WriteAll, WritesEveryByteOnceInOrderWhenInterrupted) {
    InterruptingSignal signal;
    Pipe pipe;
    const std::string data = Pattern(4 * pipe.Capacity() - 3);
    Caller writer([&] { ZRSTD::WriteAll(pipe.write.Get(), data, "the pipe"); });
    writer.Interrupt(SYS_write);
    writer.Interrupt(SYS_write);
    std::string got(data.size(), '\0');
    got.resize(ZRSTD::ReadFull(pipe.read.Get(), std::as_writable_bytes(std::span(got)), "the pipe"));
    writer.Join();
    EXPECT_TRUE(got == data) << "the pipe received " << got.size() << " bytes, not the " << data.size() << " written";
}

// A read gets less only at the end of the file: not when the data comes in
// parts, nor when a signal interrupts it.
TEST(ReadFull, GoesOnUntilFullOrTheEnd) {
    InterruptingSignal signal;
    Pipe pipe;
    const std::string data = Pattern(10000);
    std::string got(data.size() + 100, '\0');
    std::size_t count = 0;
    Caller reader([&] { count = ZRSTD::ReadFull(pipe.read.Get(), std::as_writable_bytes(std::span(got)), "the pipe"); });
    ZRSTD::WriteAll(pipe.write.Get(), std::string_view(data).substr(0, 1000), "the pipe");
    reader.Interrupt(SYS_read);
    ZRSTD::WriteAll(pipe.write.Get(), std::string_view(data).substr(1000), "the pipe");
    pipe.write.Reset();
    reader.Join();
    got.resize(count);
    EXPECT_TRUE(got == data) << "read " << count << " bytes of " << data.size();
}

// What fails a write: the seam (as a full disk would) or the system; the
// failure is the system error naming the file, and no byte is written
// after a refusal by the seam.
struct FailedWrite {
    const char* name;
    int flags;     // how the file is opened
    int injected;  // the seam's answer for it
    int expected;
};

class WriteAllFails : public ::testing::TestWithParam<FailedWrite> {
protected:
    void TearDown() override { ZRSTD::SetIoFaultInjector(nullptr); }
};

TEST_P(WriteAllFails, WithTheSystemErrorNamingTheFile) {
    zrtest::TempDir dir;
    const std::string path = dir / "file";
    ZRSTD::WriteFileAtomically(path, "");
    ZRSTD::UniqueFd fd(::open(path.c_str(), GetParam().flags | O_CLOEXEC));
    ASSERT_TRUE(fd) << path;
    const int injected = GetParam().injected;
    ZRSTD::SetIoFaultInjector([&](ZRSTD::IoOp op, const std::string& seen) {
        return op == ZRSTD::IoOp::kWrite && seen == path ? injected : 0;
    });
    try {
        ZRSTD::WriteAll(fd.Get(), "some bytes", path);
        ADD_FAILURE() << "the write succeeded";
    } catch (const ZRSTD::Error& err) {
        EXPECT_EQ(err.Code(), ZRSTD::kErrorSystem) << err.what();
        EXPECT_EQ(err.SystemCode(), GetParam().expected) << err.what();
        ASSERT_FALSE(err.Params().empty());
        EXPECT_EQ(err.Params()[0], path);
    }
    EXPECT_TRUE(ZRSTD::ReadFile(path).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteAllFails,
                         ::testing::Values(FailedWrite{"DiskFullAtTheSeam", O_WRONLY, ENOSPC, ENOSPC},
                                           FailedWrite{"ReadOnlyDescriptor", O_RDONLY, 0, EBADF}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
