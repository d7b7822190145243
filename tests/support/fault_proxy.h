// A small HTTP/1.1 proxy on loopback that sits between a client and a real
// peer and breaks chosen requests: answers 503 in the peer's place, resets
// the connection halfway through a request's body, lets the peer act and
// then drops its answer or cuts it off halfway through its body, or holds a
// request until the client goes away.
// Every request it sees is recorded (method, target, headers).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zrtest {

// A loopback HTTP/1.1 proxy for tests that forwards requests to a peer on `upstreamPort` unless a
// plan picks a fault for them. The constructor binds a free port and starts an acceptor thread,
// which starts one `Serve` thread per client connection. `Serve` reads each request head, records
// it and asks the plan for a `Fault` under `m_mutex`. It then answers 503 itself, holds the
// client, or forwards over one upstream connection per client, opened at the first forwarded
// request. Every socket in use is listed in `m_open`, so the destructor can shut them down to
// unblock and join every thread.
enum class Fault { kPass, kServiceBusy, kResetMidBody, kDropAnswer, kCutAnswer, kHold };

// Recorded before its fault is applied, so requests that were broken or held are listed too.
struct ProxyRequest {
    int index = 0;  // order of arrival over all connections
    std::string method;
    std::string target;
    std::string headers;  // the raw header block
};

class FaultProxy {
public:
    using Plan = std::function<Fault(const ProxyRequest&)>;

    // The zeroed port lets the kernel choose a free one, read back by `getsockname`; a failed bind
    // or listen aborts the test program.
    explicit FaultProxy(int upstreamPort) : m_upstream(upstreamPort) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(m_listen, 64) != 0) std::abort();
        socklen_t len = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }
    // `m_stopping` is set before the shutdown so the failing `accept4` ends the loop. The acceptor
    // is joined before the swap so no thread is added afterwards. Threads are joined outside the
    // lock because each `Serve` takes `m_mutex` as it ends.
    ~FaultProxy() {
        m_stopping = true;
        ::shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listen);
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(m_mutex);
            // Shutting the sockets down makes blocking `recv` calls in `Serve` return, so each
            // thread can finish.
            for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
            threads.swap(m_threads);
        }
        for (auto& t : threads) t.join();
    }

    int Port() const { return m_port; }
    // The plan is called while `m_mutex` is held, so it must not call `SetPlan` or `Requests`.
    void SetPlan(Plan plan) {
        std::lock_guard lock(m_mutex);
        m_plan = std::move(plan);
    }
    // A copy, taken under the lock while serving threads may still append.
    std::vector<ProxyRequest> Requests() {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    // Counts requests held by `kHold`, so a test can wait until the client is stuck.
    int Held() const { return m_held; }

private:
    void AcceptLoop() {
        for (;;) {
            int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                if (m_stopping) return;
                continue;
            }
            // The fd and its thread are registered under one lock, so the destructor sees both.
            std::lock_guard lock(m_mutex);
            m_open.push_back(client);
            m_threads.emplace_back([this, client] { Serve(client); });
        }
    }

    // Registered in `m_open` so the destructor can shut it down; -1 when the peer refuses, which
    // ends that client's connection.
    int Connect() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(m_upstream));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        std::lock_guard lock(m_mutex);
        m_open.push_back(fd);
        return fd;
    }

    // `MSG_NOSIGNAL` turns a closed peer into a false return rather than SIGPIPE; partial sends
    // are continued.
    static bool SendAll(int fd, const char* p, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    static bool SendAll(int fd, const std::string& s) { return SendAll(fd, s.data(), s.size()); }

    // Reads up to the end of a header block; what came after it stays in `rest`.
    static bool ReadHead(int fd, std::string& rest, std::string& head) {
        for (;;) {
            // E.g. rest "GET / HTTP/1.1\r\n\r\nXY" gives that head through the blank line and
            // leaves "XY" for the body.
            size_t end = rest.find("\r\n\r\n");
            if (end != std::string::npos) {
                head = rest.substr(0, end + 4);
                rest.erase(0, end + 4);
                return true;
            }
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return false;
            rest.append(buf, static_cast<size_t>(n));
        }
    }
    // Takes exactly n bytes (from `rest` first), passing them to `out` (or dropping them).
    static bool Relay(int from, std::string& rest, size_t n, int out) {
        // E.g. n = 10 with 4 bytes already in `rest`: those 4 go first, then 6 are received.
        // `recv` is capped at `n` so the next message is not read.
        size_t take = std::min(n, rest.size());
        if (out >= 0 && !SendAll(out, rest.data(), take)) return false;
        rest.erase(0, take);
        n -= take;
        char buf[65536];
        while (n > 0) {
            ssize_t r = ::recv(from, buf, std::min(n, sizeof buf), 0);
            if (r <= 0) return false;
            if (out >= 0 && !SendAll(out, buf, static_cast<size_t>(r))) return false;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    static std::string HeaderValue(const std::string& head, const std::string& name) {
        std::string lower = head;
        // Lowercasing keeps offsets, so the position found in `lower` is used to cut the value
        // from `head`; `name` must be given in lowercase.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        // The leading CRLF keeps the request or status line from matching; an absent header gives
        // "".
        size_t p = lower.find("\r\n" + name + ":");
        if (p == std::string::npos) return "";
        p += name.size() + 3;
        size_t e = head.find("\r\n", p);
        std::string v = head.substr(p, e - p);
        v.erase(0, v.find_first_not_of(' '));
        return v;
    }
    static void Reset(int fd) {
        // A zero linger time makes the later `close` abort the connection; `shutdown` wakes any
        // call blocked on it.
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::shutdown(fd, SHUT_RDWR);
    }

    // Reads the peer's answer to `method`; passes it on unless `out` is -1.
    static bool RelayAnswer(int up, std::string& rest, const std::string& method, int out) {
        std::string head;
        if (!ReadHead(up, rest, head)) return false;
        if (out >= 0 && !SendAll(out, head)) return false;
        // "HTTP/1.1 " is 9 characters, so "HTTP/1.1 503 Busy" gives 503.
        int status = std::atoi(head.c_str() + 9);
        // These answers carry no body in HTTP/1.1.
        if (method == "HEAD" || status == 204 || status == 304 || status / 100 == 1) return true;
        // Each size line is relayed, then the chunk plus its CRLF, e.g. "1a\r\n" then 26 + 2
        // bytes. The zero chunk ends the answer after its CRLF.
        if (HeaderValue(head, "transfer-encoding").find("chunked") != std::string::npos) {
            for (;;) {
                std::string line;
                size_t end;
                while ((end = rest.find("\r\n")) == std::string::npos) {
                    char buf[4096];
                    ssize_t n = ::recv(up, buf, sizeof buf, 0);
                    if (n <= 0) return false;
                    rest.append(buf, static_cast<size_t>(n));
                }
                line = rest.substr(0, end + 2);
                rest.erase(0, end + 2);
                if (out >= 0 && !SendAll(out, line)) return false;
                size_t size = std::stoul(line, nullptr, 16);
                if (!Relay(up, rest, size + 2, out)) return false;
                if (size == 0) return true;
            }
        }
        // Without Content-Length the answer is taken to have no body.
        std::string length = HeaderValue(head, "content-length");
        return Relay(up, rest, length.empty() ? 0 : std::stoul(length), out);
    }

    void Serve(int client) {
        int up = -1;
        // Bytes read past one message stay here for the next request on the same connection.
        std::string fromClient, fromPeer;
        for (;;) {
            ProxyRequest request;
            if (!ReadHead(client, fromClient, request.headers)) break;
            // "PUT /b/k HTTP/1.1" gives method "PUT" and target "/b/k".
            size_t sp1 = request.headers.find(' '), sp2 = request.headers.find(' ', sp1 + 1);
            request.method = request.headers.substr(0, sp1);
            request.target = request.headers.substr(sp1 + 1, sp2 - sp1 - 1);
            std::string length = HeaderValue(request.headers, "content-length");
            // The body size comes from Content-Length alone; without it the body counts as zero.
            size_t body = length.empty() ? 0 : std::stoul(length);
            Fault fault;
            {
                // Index, record and plan choice share one lock, so indices follow the order in
                // `m_requests`.
                std::lock_guard lock(m_mutex);
                request.index = m_next++;
                m_requests.push_back(request);
                fault = m_plan ? m_plan(request) : Fault::kPass;
            }
            if (fault == Fault::kServiceBusy) {
                // The body is read and dropped so the next request on this connection starts at
                // its head.
                if (!Relay(client, fromClient, body, -1)) break;
                std::string text = "<?xml version=\"1.0\"?><Error><Code>SlowDown</Code><Message>Busy</Message></Error>";
                if (!SendAll(client, "HTTP/1.1 503 Service Unavailable\r\nx-ms-error-code: ServerBusy\r\n"
                                     "Content-Type: application/xml\r\nContent-Length: " +
                                         std::to_string(text.size()) + "\r\n\r\n" + text))
                    break;
                continue;
            }
            // Reads and discards until the client or the destructor closes the socket; nothing
            // reaches the peer.
            if (fault == Fault::kHold) {
                ++m_held;
                char buf[65536];
                while (::recv(client, buf, sizeof buf, 0) > 0) {
                }
                break;
            }
            if (up < 0 && (up = Connect()) < 0) break;
            if (!SendAll(up, request.headers)) break;
            // E.g. a 1000-byte body: 500 reach the peer, then both connections are reset.
            if (fault == Fault::kResetMidBody) {
                Relay(client, fromClient, body / 2, up);
                Reset(client);
                Reset(up);
                break;
            }
            if (!Relay(client, fromClient, body, up)) break;
            // The peer gets the whole request and acts on it; its answer is read and dropped
            // before the client is reset.
            if (fault == Fault::kDropAnswer) {
                RelayAnswer(up, fromPeer, request.method, -1);
                Reset(client);
                break;
            }
            // Only the head and half the Content-Length body reach the client; a chunked answer
            // sends only its head.
            if (fault == Fault::kCutAnswer) {
                std::string head;
                if (ReadHead(up, fromPeer, head) && SendAll(client, head)) {
                    const std::string length = HeaderValue(head, "content-length");
                    Relay(up, fromPeer, (length.empty() ? 0 : std::stoul(length)) / 2, client);
                }
                Reset(client);
                Reset(up);
                break;
            }
            if (!RelayAnswer(up, fromPeer, request.method, client)) break;
        }
        std::lock_guard lock(m_mutex);
        for (int fd : {client, up}) {
            if (fd < 0) continue;
            // Removed from `m_open` before closing, so the destructor never shuts down a later
            // socket that reused the number.
            m_open.erase(std::remove(m_open.begin(), m_open.end(), fd), m_open.end());
            ::close(fd);
        }
    }

    int m_upstream;
    int m_listen = -1;
    int m_port = 0;
    // Read by the acceptor to tell a shutdown from an `accept4` failure it should retry.
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_held{0};
    std::thread m_acceptor;
    std::mutex m_mutex;
    std::vector<int> m_open;
    std::vector<std::thread> m_threads;
    std::vector<ProxyRequest> m_requests;
    // Next request index, guarded by `m_mutex`.
    int m_next = 0;
    Plan m_plan;
};

}  // namespace zrtest
