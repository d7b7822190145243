#include "std/io_seam.h"

#include <atomic>
#include <mutex>

#include "std/error.h"

namespace ZRSTD {
namespace {

std::mutex g_mutex;
IoFaultInjector g_injector;
std::atomic<bool> g_installed{false};

}  // namespace

IoFaultInjector SetIoFaultInjector(IoFaultInjector injector) {
    std::lock_guard lock(g_mutex);
    std::swap(g_injector, injector);
    g_installed = static_cast<bool>(g_injector);
    return injector;
}

void CheckIo(IoOp op, const std::string& path) {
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
