#include "common/result_code.h"

#include <atomic>

#include "std/trace.h"

namespace {
std::atomic<int> g_resultCode{0};
}

void ZRBK_SetResultCode(int code) {
    ZRSTD::Trace(4, "ZRBACKUP", "ZRBK_SetResultCode: {}", code);
    g_resultCode = code;
}

namespace ZRBK {

int GetResultCode() noexcept { return g_resultCode; }

ResultCodeScope::ResultCodeScope(int code) : m_saved(g_resultCode) { ZRBK_SetResultCode(code); }

ResultCodeScope::~ResultCodeScope() {
    // A phase that failed leaves its code behind: the exception is on its way
    // to the run driver, which writes that code to the result file.
    if (!m_dismissed && std::uncaught_exceptions() == 0) ZRBK_SetResultCode(m_saved);
}

}  // namespace ZRBK
