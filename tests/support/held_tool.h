// Holds a database tool that this test process started (itself or through
// the program it runs) in the middle of its work, so that what a slow dump
// or load looks like to whoever watches it can be checked on any machine,
// however fast: once the tool's progress file ("-p FILE" on its command
// line) says at least a tenth but not all of its bytes are done, the tool is
// stopped (SIGSTOP) until `until` holds or `limit` has passed, then continued.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/db_tool.h"
#include "support/run_processes.h"

namespace zrtest {

class MidwayHold {
public:
    MidwayHold(std::string tool, std::function<bool()> until, std::chrono::seconds limit = std::chrono::seconds(20))
        : m_tool(std::move(tool)), m_until(std::move(until)), m_limit(limit), m_thread([this] { Watch(); }) {}
    ~MidwayHold() {
        m_done = true;
        m_thread.join();
    }
    MidwayHold(const MidwayHold&) = delete;
    MidwayHold& operator=(const MidwayHold&) = delete;

    // Whether the tool was held midway, and whether `until` held then (a
    // hold that waits for nothing lasts `limit`).
    bool Held() const { return m_held; }
    bool Satisfied() const { return m_satisfied; }

private:
    struct Child {
        pid_t pid;
        std::string progressFile;
    };

    // A process named `m_tool` that this process started (through the
    // program under test, or directly), with its progress file.
    std::optional<Child> FindTool() const {
        for (const pid_t pid : processes::Descendants(::getpid())) {
            std::vector<std::string> args;
            std::istringstream cmdline(processes::CommandOf(pid));
            for (std::string arg; std::getline(cmdline, arg, '\0');) args.push_back(arg);
            if (args.empty() || std::filesystem::path(args[0]).filename() != m_tool) continue;
            for (size_t i = 0; i + 1 < args.size(); ++i)
                if (args[i] == "-p") return Child{pid, args[i + 1]};
        }
        return std::nullopt;
    }

    static bool Midway(const std::string& file) {
        const auto figures = ZRDB::ReadToolProgress(file);
        // A tenth, so that a share of the run's percentage shows it.
        return figures && figures->done >= figures->total / 10 && figures->done > 0 && figures->done < figures->total;
    }

    void Watch() {
        using namespace std::chrono;
        std::optional<Child> child;
        while (!m_done) {
            // Looked for until found (a look through /proc, every 20 ms); its
            // progress file is then read alone, more often.
            std::this_thread::sleep_for(milliseconds(child ? 2 : 20));
            if (!child || ::kill(child->pid, 0) != 0) child = FindTool();
            if (!child || !Midway(child->progressFile)) continue;
            if (::kill(child->pid, SIGSTOP) != 0) continue;
            // It may have written its last figures between the look and the stop.
            if (Midway(child->progressFile)) {
                m_held = true;
                for (const auto end = steady_clock::now() + m_limit; !m_satisfied && steady_clock::now() < end;) {
                    m_satisfied = m_until();
                    if (!m_satisfied) std::this_thread::sleep_for(milliseconds(20));
                }
            }
            ::kill(child->pid, SIGCONT);
            if (m_held) return;
        }
    }

    const std::string m_tool;
    const std::function<bool()> m_until;
    const std::chrono::seconds m_limit;
    std::atomic<bool> m_done{false}, m_held{false}, m_satisfied{false};
    std::thread m_thread;
};

}  // namespace zrtest
