// Content checks shared by the drivers: digests of a part read ahead of
// sending it, and a sink that digests a download as it passes.
#pragma once

#include <cstdint>

#include "cloud/digest.h"
#include "cloud/streams.h"

namespace ZRCLOUD {

// Reads `size` bytes of `source` at `offset` once and feeds every digest
// given (null ones are skipped). A source shorter than it said raises an error.
void DigestRange(const ByteSource& source, std::uint64_t offset, std::uint64_t size, Digest* a, Digest* b = nullptr,
                 Digest* c = nullptr);

// Passes bytes on to `inner` and feeds an MD5 of the whole object, plus an
// MD5 per part of `partSize` bytes when that is not 0 (S3's ETag of an
// object uploaded in parts is the MD5 of the parts' MD5s).
class DigestingSink : public ByteSink {
public:
    explicit DigestingSink(ByteSink& inner, std::uint64_t partSize = 0);
    void Write(const void* data, size_t size) override;
    std::uint64_t Position() const override { return m_written; }
    // Only a rewind to the start is possible (the digests start anew).
    void Rewind(std::uint64_t position) override;

    Bytes WholeMd5();
    // The MD5 of the concatenated part MD5s and the number of parts.
    Bytes PartsMd5(unsigned& parts);

private:
    ByteSink& m_inner;
    std::uint64_t m_start;
    std::uint64_t m_partSize;
    std::uint64_t m_written = 0;
    Digest m_whole{Digest::kMd5};
    Digest m_part{Digest::kMd5};
    Digest m_parts{Digest::kMd5};
    unsigned m_partCount = 0;
};

}  // namespace ZRCLOUD
