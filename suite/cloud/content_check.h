// Content checks shared by the drivers: digests of a part read ahead of
// sending it, and a sink that digests a download as it passes.
#pragma once

#include <cstdint>
#include <future>

#include "cloud/digest.h"
#include "cloud/object_store.h"
#include "cloud/streams.h"

namespace ZRCLOUD {

// Reads `size` bytes of `source` at `offset` once and feeds every digest
// given (null ones are skipped). A source shorter than it said raises an error.
void DigestRange(const ByteSource& source, std::uint64_t offset, std::uint64_t size, Digest* a, Digest* b = nullptr,
                 Digest* c = nullptr);

// The parts of a source in order, each with its MD5 (and SHA-256 when asked
// for), plus the MD5 of the whole source. The next part is read and digested
// on a worker while the caller sends the current one, so reading ahead costs
// no time on the way out.
class PartDigester {
public:
    struct Part {
        unsigned number = 0;  // from 1
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        Bytes sha256;
        Bytes md5;
    };
    PartDigester(const ByteSource& source, std::uint64_t partSize, bool sha256);
    ~PartDigester();
    // The next part; false after the last one.
    bool Next(Part& part);
    // The MD5 of the whole source, once every part was taken.
    Bytes WholeMd5() { return m_whole.Finish(); }

private:
    void Start();
    const ByteSource& m_source;
    std::uint64_t m_partSize;
    bool m_sha256;
    std::uint64_t m_offset = 0;
    unsigned m_number = 0;
    Digest m_whole{Digest::kMd5};
    std::future<Part> m_next;
};

// Passes bytes on to `inner` and digests them on a worker thread, so the
// digest costs no time on the way in: either the MD5 of the whole object, or
// with `partSize` an MD5 per part of that size (S3's ETag of an object
// uploaded in parts is the MD5 of the parts' MD5s and their count). At most
// a few MB wait for the worker.
class DigestingSink : public ByteSink {
public:
    explicit DigestingSink(ByteSink& inner, std::uint64_t partSize = 0);
    ~DigestingSink() override;
    void Write(const void* data, size_t size) override;
    std::uint64_t Position() const override { return m_written; }
    // Only a rewind to the start is possible (the digests start anew).
    void Rewind(std::uint64_t position) override;

    // Once everything was written: the MD5 of the whole object, or with a
    // part size the MD5 of the parts' MD5s and the number of parts.
    Bytes Finish(unsigned& parts);

private:
    struct Worker;
    ByteSink& m_inner;
    std::uint64_t m_start;
    std::uint64_t m_written = 0;
    std::unique_ptr<Worker> m_worker;
};

// Deletes the object under `key`, which the service stored but which failed
// its check (a failure to delete is traced), and raises kErrorIntegrity
// saying `what` did not match.
[[noreturn]] void DiscardAltered(ObjectStore& store, const std::string& key, const std::string& what);

}  // namespace ZRCLOUD
