#include "cloud/produced_body.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cloud/cloud_error.h"
#include "std/error.h"
#include "std/io_seam.h"

namespace ZRCLOUD {
namespace {

constexpr size_t kBuffer = 8u << 20;
constexpr std::uint64_t kCheckEvery = 16ull << 20;

// The bytes on their way from the producer to the request, and which
// attempt of the request each side is at. An attempt starts when the
// request reads from offset 0; the producer then starts again from its
// start, and what the previous attempt left in the buffer is dropped.
class Body {
public:
    Body(std::string name, std::uint64_t size) : m_name(std::move(name)), m_size(size), m_ring(kBuffer) {}

    ProducedAnswer Run(HttpRequest request, const std::function<void(ByteSink&)>& produce,
                       const std::function<HttpResponse(HttpRequest)>& call) {
        Source source(*this);
        request.body = &source;
        request.bodyOffset = 0;
        request.bodySize = m_size;
        ProducedAnswer answer;
        std::exception_ptr requestFailure, producerFailure;
        std::thread requester([&] {
            try {
                answer.response = call(std::move(request));
            } catch (...) {
                requestFailure = std::current_exception();
            }
            std::lock_guard lock(m_lock);
            m_over = true;
            m_changed.notify_all();
        });
        for (;;) {
            {
                std::unique_lock lock(m_lock);
                m_changed.wait(lock, [&] { return m_over || m_producing != m_attempt; });
                if (m_over) break;
                m_producing = m_attempt;
            }
            m_written = 0;
            m_nextCheck = kCheckEvery;
            m_md5 = Digest(Digest::kMd5);
            try {
                Sink sink(*this);
                produce(sink);
                if (m_written != m_size) Differs();
                std::lock_guard lock(m_lock);
                if (!Abandoned()) {
                    m_ended = true;
                    answer.md5 = m_md5.Finish();
                }
                m_changed.notify_all();
            } catch (...) {
                std::lock_guard lock(m_lock);
                // A given-up attempt's failure is not the upload's: the
                // next attempt, or the request's end, decides.
                if (Abandoned()) continue;
                producerFailure = std::current_exception();
                m_failed = true;
                m_changed.notify_all();
                break;
            }
        }
        requester.join();
        if (producerFailure) std::rethrow_exception(producerFailure);
        if (requestFailure) std::rethrow_exception(requestFailure);
        return answer;
    }

private:
    class Source : public ByteSource {
    public:
        explicit Source(Body& body) : m_body(body) {}
        std::uint64_t Size() const override { return m_body.m_size; }
        size_t ReadAt(std::uint64_t offset, void* buffer, size_t size) const override {
            return m_body.Read(offset, buffer, size);
        }

    private:
        Body& m_body;
    };

    class Sink : public ByteSink {
    public:
        explicit Sink(Body& body) : m_body(body) {}
        void Write(const void* data, size_t size) override { m_body.Write(data, size); }
        std::uint64_t Position() const override { return m_body.m_written; }
        void Rewind(std::uint64_t position) override {
            if (position != m_body.m_written) ZRSTD::ThrowGeneral("A streamed upload cannot be wound back.");
        }

    private:
        Body& m_body;
    };

    // Under the lock: the producer's attempt is no longer the request's.
    bool Abandoned() const { return m_over || m_producing != m_attempt; }

    [[noreturn]] void Differs() const {
        ThrowCloudError(kErrorIntegrity, {m_name, "its bytes came to " + std::string(m_written > m_size ? "more than" : std::to_string(m_written) + ", not") +
                                                      " the " + std::to_string(m_size) +
                                                      " announced before its upload (did its source change meanwhile?)"});
    }

    size_t Read(std::uint64_t offset, void* buffer, size_t want) {
        std::unique_lock lock(m_lock);
        if (offset == 0 && (m_attempt == 0 || m_read > 0)) {
            ++m_attempt;
            m_read = 0;
            m_head = 0;
            m_filled = 0;
            m_ended = false;
            m_changed.notify_all();
        } else if (offset != m_read) {
            ZRSTD::ThrowGeneral("A streamed upload cannot be read out of order.");
        }
        m_changed.wait(lock, [&] { return m_failed || m_filled > 0; });
        size_t n = std::min({want, m_filled, m_ring.size() - m_head});
        // The last bytes wait for the producer's end: only then is it known
        // that the body is exactly as long as announced.
        if (m_read + n == m_size) m_changed.wait(lock, [&] { return m_failed || m_ended; });
        if (m_failed) ZRSTD::ThrowGeneral("The streamed upload's producer failed.");
        std::memcpy(buffer, m_ring.data() + m_head, n);
        m_head = (m_head + n) % m_ring.size();
        m_filled -= n;
        m_read += n;
        m_changed.notify_all();
        return n;
    }

    void Write(const void* data, size_t size) {
        if (m_written + size > m_size) {
            m_written += size;
            Differs();
        }
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            size_t n;
            {
                std::unique_lock lock(m_lock);
                m_changed.wait(lock, [&] { return m_filled < m_ring.size() || Abandoned(); });
                if (Abandoned()) ZRSTD::ThrowGeneral("The streamed upload's attempt was given up.");
                const size_t tail = (m_head + m_filled) % m_ring.size();
                n = std::min({size, m_ring.size() - m_filled, m_ring.size() - tail});
                std::memcpy(m_ring.data() + tail, p, n);
                m_filled += n;
                m_changed.notify_all();
            }
            m_md5.Update(p, n);
            p += n;
            size -= n;
            m_written += n;
            if (m_written >= m_nextCheck) {
                m_nextCheck += kCheckEvery;
                ZRSTD::CheckIo(ZRSTD::IoOp::kWrite, m_name);
            }
        }
    }

    const std::string m_name;
    const std::uint64_t m_size;

    // The producer's own.
    std::uint64_t m_written = 0;
    std::uint64_t m_nextCheck = 0;
    Digest m_md5{Digest::kMd5};

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<char> m_ring;
    size_t m_head = 0, m_filled = 0;
    std::uint64_t m_read = 0;     // the request's position in its attempt
    unsigned m_attempt = 0;       // the request's attempt
    unsigned m_producing = 0;     // the attempt the producer works for
    bool m_ended = false;         // the producer finished this attempt with the size announced
    bool m_failed = false;        // the producer failed: the request must not complete
    bool m_over = false;          // the request is over, whatever its outcome
};

}  // namespace

ProducedAnswer SendProduced(HttpRequest request, std::uint64_t size, const std::string& name,
                            const std::function<void(ByteSink&)>& produce,
                            const std::function<HttpResponse(HttpRequest)>& call) {
    Body body(name, size);
    return body.Run(std::move(request), produce, call);
}

}  // namespace ZRCLOUD
