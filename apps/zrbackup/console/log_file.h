// The console's progress sink: writes every line to standard output or
// appends it to a log file. Close waits for writes in progress, so lines
// from another thread are never cut off at the end of a run.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "common/progress.h"

namespace ZRUT {

class ZrUtLogFile : public IZrUtLog {
public:
    // An empty name, or a file that cannot be opened, means standard output.
    explicit ZrUtLogFile(const std::string& fileName = {});
    ~ZrUtLogFile() override;
    ZrUtLogFile(const ZrUtLogFile&) = delete;
    ZrUtLogFile& operator=(const ZrUtLogFile&) = delete;

    void OnMessage(const std::string& text, bool isError) override;
    // The percentage is not shown: lines are the console's whole output.
    void OnProgress(int) override {}
    void Close() noexcept;

private:
    std::FILE* m_stream = nullptr;
    bool m_ownFile = false;
    bool m_open = false;
    int m_writers = 0;
    std::mutex m_lock;
    std::condition_variable m_idle;
};

}  // namespace ZRUT
