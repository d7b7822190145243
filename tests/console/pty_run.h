// Runs a program on a new pseudo-terminal, as a user at a terminal would:
// the program's controlling terminal is the terminal's slave side, and the
// test types on the master side and reads what the terminal shows.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zrtest {

// What a terminal shows after `output`: the text of its lines, each ended
// by "\n", as far as carriage returns, line ends and "erase to the end of
// the line" (ESC [ K) shape it; other text overwrites what is under the
// cursor. A tab counts as one character.
inline std::string ScreenText(const std::string& output) {
    std::string screen, line;
    size_t cursor = 0;
    for (size_t i = 0; i < output.size(); ++i) {
        const char c = output[i];
        if (c == '\r') {
            cursor = 0;
        } else if (c == '\n') {
            screen += line + "\n";
            line.clear();
            cursor = 0;
        } else if (output.compare(i, 3, "\x1b[K") == 0) {
            line.resize(cursor);
            i += 2;
        } else {
            if (cursor < line.size()) line[cursor] = c;
            else line += c;
            ++cursor;
        }
    }
    return screen + line;
}

class PtyRun {
public:
    PtyRun(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::pair<std::string, std::string>>& env) {
        m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
    }
    ~PtyRun() {
        if (m_pid > 0 && !m_finished) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) ::close(m_master);
    }
    PtyRun(const PtyRun&) = delete;
    PtyRun& operator=(const PtyRun&) = delete;

    bool Started() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }
    const std::string& Output() const { return m_output; }

    // Reads until `text` has been shown (true) or the program ended or a
    // minute passed (false).
    bool ReadUntil(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || ReadSome(1000) == kEnd) return false;
        }
        return true;
    }

    // Types on the terminal ("\r" is the Enter key).
    void Type(const std::string& text) {
        if (::write(m_master, text.data(), text.size()) != static_cast<ssize_t>(text.size())) m_output += "<type failed>";
    }

    // The terminal's current mode (the slave side's, read through the master).
    struct termios Mode() const {
        struct termios mode {};
        ::tcgetattr(m_master, &mode);
        return mode;
    }

    // Reads the rest of the output and waits for the end; the wait status.
    int Finish() {
        while (ReadSome(60000) == kData) {
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_finished = true;
        return status;
    }

private:
    enum Read { kData, kNothingYet, kEnd };
    // kEnd once the program closed the terminal.
    Read ReadSome(int timeoutMs) {
        struct pollfd p {m_master, POLLIN, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready == 0) return kNothingYet;
        if (ready < 0) return kEnd;
        char buf[4096];
        ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0) return kEnd;
        m_output.append(buf, static_cast<size_t>(n));
        return kData;
    }

    int m_master = -1;
    pid_t m_pid = -1;
    bool m_finished = false;
    std::string m_output;
};

}  // namespace zrtest
