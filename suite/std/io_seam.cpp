#include "std/io_seam.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include "std/error.h"

namespace ZRSTD {
namespace {

std::mutex g_mutex;
IoFaultInjector g_injector;
std::atomic<bool> g_installed{false};
std::atomic<int> g_stopSignal{0};
std::atomic<bool> g_stopPending{false};

}  // namespace

IoFaultInjector SetIoFaultInjector(IoFaultInjector injector) {
    std::lock_guard lock(g_mutex);
    std::swap(g_injector, injector);
    g_installed = static_cast<bool>(g_injector);
    return injector;
}

void RequestStop(int signo) noexcept {
    int none = 0;
    if (g_stopSignal.compare_exchange_strong(none, signo)) g_stopPending = true;
}

int StopSignal() noexcept { return g_stopSignal; }

bool TakeStop() noexcept { return g_stopPending.exchange(false); }

void ClearStop() noexcept {
    g_stopPending = false;
    g_stopSignal = 0;
}

void CheckIo(IoOp op, const std::string& path) {
    if (TakeStop()) ThrowSystemError(EINTR, path);
    if (!g_installed.load(std::memory_order_relaxed)) return;
    IoFaultInjector injector;
    {
        std::lock_guard lock(g_mutex);
        injector = g_injector;
    }
    if (!injector) return;
    if (const int err = injector(op, path); err != 0) ThrowSystemError(err, path);
}

}  // namespace ZRSTD
