/*
 * Wraps another ObjectStore so that each call is passed on unchanged and timed. Every method hands
 * its work to Logged as a lambda that runs the inner call and returns a short summary. Logged
 * writes one level-4 trace line on success, or a level-1 line with the full error description
 * before rethrowing. Results the caller needs are kept in locals outside the lambda, since Logged
 * returns nothing.
 */
#include "cloud/logging_store.h"

#include <chrono>

#include "cloud/cloud_error.h"
#include "std/trace.h"

namespace ZRCLOUD {
namespace {

class LoggingStore : public ObjectStore {
public:
    LoggingStore(std::unique_ptr<ObjectStore> inner, std::string name) : m_inner(std::move(inner)), m_name(std::move(name)) {}

    void Check() override {
        Logged("check", "", [&] { m_inner->Check(); return std::string(); });
    }
    Listing List(const std::string& prefix, char delimiter) override {
        Listing listing;
        Logged("list", prefix, [&] {
            listing = m_inner->List(prefix, delimiter);
            return fmt::format("{} objects, {} folders", listing.objects.size(), listing.folders.size());
        });
        return listing;
    }
    void Put(const std::string& key, const ByteSource& source) override {
        Logged("put", key, [&] {
            m_inner->Put(key, source);
            // The size is read from the source only after the inner put returned, so a failed put
            // never reports one.
            return fmt::format("{} bytes", source.Size());
        });
    }
    void PutStreamed(const std::string& key, std::uint64_t sizeBound,
                     const std::function<void(ByteSink&)>& produce) override {
        Logged("put", key, [&] {
            std::uint64_t size = 0;
            m_inner->PutStreamed(key, sizeBound, [&](ByteSink& sink) {
                produce(sink);
                // The sink's position once the producer is done is the byte count the trace line
                // reports.
                size = sink.Position();
            });
            return fmt::format("{} bytes, streamed", size);
        });
    }
    void PutStreamedExact(const std::string& key, std::uint64_t size,
                          const std::function<void(ByteSink&)>& produce) override {
        Logged("put", key, [&] {
            m_inner->PutStreamedExact(key, size, produce);
            return fmt::format("{} bytes, streamed", size);
        });
    }
    std::uint64_t Get(const std::string& key, ByteSink& sink) override {
        std::uint64_t size = 0;
        Logged("get", key, [&] {
            size = m_inner->Get(key, sink);
            return fmt::format("{} bytes", size);
        });
        return size;
    }
    std::optional<ObjectInfo> Head(const std::string& key) override {
        std::optional<ObjectInfo> info;
        Logged("head", key, [&] {
            info = m_inner->Head(key);
            // A missing object is a success here and is traced as "none".
            return info ? fmt::format("{} bytes", info->size) : std::string("none");
        });
        return info;
    }
    void Delete(const std::string& key) override {
        Logged("delete", key, [&] { m_inner->Delete(key); return std::string(); });
    }

private:
    template <typename F>
    void Logged(const char* operation, const std::string& key, F&& run) {
        auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        };
        try {
            std::string result = run();
            ZRSTD::Trace(4, kModule, "{} {} '{}': {}{}{} ms", m_name, operation, key, result, result.empty() ? "" : ", ",
                         elapsed());
        } catch (const ZRSTD::Error& err) {
            ZRSTD::Trace(1, kModule, "{} {} '{}' failed after {} ms: {}", m_name, operation, key, elapsed(),
                         ZRSTD::MakeUpFullErrorDescription(err));
            throw;
        }
    }

    std::unique_ptr<ObjectStore> m_inner;
    std::string m_name;
};

}  // namespace

std::unique_ptr<ObjectStore> CreateLoggingStore(std::unique_ptr<ObjectStore> inner, std::string name) {
    return std::make_unique<LoggingStore>(std::move(inner), std::move(name));
}

}  // namespace ZRCLOUD
