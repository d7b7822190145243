#include "cloud/content_check.h"

#include <algorithm>
#include <vector>

#include "cloud/cloud_error.h"

namespace ZRCLOUD {

void DigestRange(const ByteSource& source, std::uint64_t offset, std::uint64_t size, Digest* a, Digest* b, Digest* c) {
    std::vector<char> buffer(std::min<std::uint64_t>(size, 1u << 20));
    for (std::uint64_t done = 0; done < size;) {
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(buffer.size(), size - done));
        size_t n = source.ReadAt(offset + done, buffer.data(), want);
        if (n == 0) ZRSTD::ThrowGeneral("The source ended before its size.");
        for (Digest* d : {a, b, c})
            if (d) d->Update(buffer.data(), n);
        done += n;
    }
}

DigestingSink::DigestingSink(ByteSink& inner, std::uint64_t partSize)
    : m_inner(inner), m_start(inner.Position()), m_partSize(partSize) {}

void DigestingSink::Write(const void* data, size_t size) {
    m_inner.Write(data, size);
    m_whole.Update(data, size);
    const char* p = static_cast<const char*>(data);
    while (m_partSize != 0 && size > 0) {
        std::uint64_t left = m_partSize - m_written % m_partSize;
        size_t n = static_cast<size_t>(std::min<std::uint64_t>(left, size));
        m_part.Update(p, n);
        m_written += n;
        p += n;
        size -= n;
        if (m_written % m_partSize == 0) {
            Bytes md5 = m_part.Finish();
            m_parts.Update(md5.data(), md5.size());
            ++m_partCount;
        }
    }
    if (m_partSize == 0) m_written += size;
}

void DigestingSink::Rewind(std::uint64_t position) {
    if (position != 0) ZRSTD::ThrowGeneral("A download can only start again from its beginning.");
    m_inner.Rewind(m_start);
    m_written = 0;
    m_whole.Finish();
    m_part.Finish();
    m_parts.Finish();
    m_partCount = 0;
}

Bytes DigestingSink::WholeMd5() { return m_whole.Finish(); }

Bytes DigestingSink::PartsMd5(unsigned& parts) {
    if (m_written % m_partSize != 0 || m_written == 0) {
        Bytes md5 = m_part.Finish();
        m_parts.Update(md5.data(), md5.size());
        ++m_partCount;
    }
    parts = m_partCount;
    return m_parts.Finish();
}

}  // namespace ZRCLOUD
