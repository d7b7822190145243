// The retry wrapper around a transport. Each attempt of a request is sent
// whole again (the body is read from its source by position), and a sink
// is wound back to where the attempt began, so a retried request never
// leaves a duplicated or torn result behind it.
#include <random>
#include <thread>

#include "cloud/cloud_error.h"
#include "cloud/http_transport.h"
#include "std/trace.h"

namespace ZRCLOUD {
namespace {

class RetryingTransport : public HttpTransport {
public:
    RetryingTransport(std::unique_ptr<HttpTransport> inner, RetryPolicy policy)
        : m_inner(std::move(inner)), m_policy(policy), m_random(std::random_device{}()) {}

    HttpResponse Send(const HttpRequest& request, ByteSink* sink) override {
        const std::uint64_t mark = sink ? sink->Position() : 0;
        for (int attempt = 1;; ++attempt) {
            const bool last = attempt >= m_policy.attempts;
            std::string reason;
            try {
                HttpResponse response = m_inner->Send(request, sink);
                if (last || !IsTransientResponse(response)) return response;
                reason = "HTTP " + std::to_string(response.status);
            } catch (const ZRSTD::Error& err) {
                if (last || !IsTransient(err)) throw;
                reason = ZRSTD::LocFormatErrorString(err);
            }
            if (sink) sink->Rewind(mark);
            auto delay = Delay(attempt);
            ZRSTD::Trace(4, kModule, "{} {}{}: attempt {} of {} failed ({}), next in {} ms", request.method, request.host,
                         request.path, attempt, m_policy.attempts, reason, delay.count());
            std::this_thread::sleep_for(delay);
        }
    }

private:
    // Jitter: a random wait between half and all of the exponential bound,
    // so that clients failing together do not come back together.
    std::chrono::milliseconds Delay(int attempt) {
        auto bound = m_policy.firstDelay.count() << std::min(attempt - 1, 20);
        bound = std::min<long long>(bound, m_policy.maxDelay.count());
        std::uniform_int_distribution<long long> pick(bound / 2, std::max<long long>(bound, 1));
        return std::chrono::milliseconds(pick(m_random));
    }

    std::unique_ptr<HttpTransport> m_inner;
    RetryPolicy m_policy;
    std::mt19937_64 m_random;
};

}  // namespace

bool IsTransientResponse(const HttpResponse& response) {
    long s = response.status;
    if (s >= 500 || s == 429 || s == 408) return true;
    // S3 answers an idle upload connection with 400 "RequestTimeout".
    return s == 400 && response.body.find("<Code>RequestTimeout</Code>") != std::string::npos;
}

std::unique_ptr<HttpTransport> CreateRetryingTransport(std::unique_ptr<HttpTransport> inner, RetryPolicy policy) {
    return std::make_unique<RetryingTransport>(std::move(inner), policy);
}

}  // namespace ZRCLOUD
