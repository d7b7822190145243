/*
 * Wraps the cloud driver's byte source, reader and sink so that the byte counts they see feed a
 * TransferMeter, which clamps each count to the total, turns it into a whole percentage and
 * reports only a changed one; the reader also passes a stop check every 16 MiB.
 */
#include "cloud/transfer_progress.h"

#include <algorithm>

#include "common/progress.h"
#include "std/io_seam.h"

namespace ZRBK {

TransferMeter::TransferMeter(Reporter& reporter, std::string name, std::uint64_t total)
    : m_reporter(reporter), m_name(std::move(name)), m_total(total) {
    Reached(0);
}

void TransferMeter::Reached(std::uint64_t done) {
    done = std::min(done, m_total);
    // An empty total counts as 100%; of 1000 bytes, 505 and 509 both give 50, so only the first of
    // them reports.
    const int percent = m_total == 0 ? 100 : static_cast<int>(done * 100 / m_total);
    std::lock_guard guard(m_lock);
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    m_reporter.ReportTransfer(m_name, done, m_total);
}

ProgressSource::ProgressSource(Reporter& reporter, const ZRCLOUD::ByteSource& inner, const std::string& name)
    : m_inner(inner), m_meter(reporter, name, inner.Size()) {}

size_t ProgressSource::ReadAt(std::uint64_t offset, void* buffer, size_t size) const {
    const size_t n = m_inner.ReadAt(offset, buffer, size);
    std::lock_guard guard(m_lock);
    // Parallel reads may finish out of order, so only the furthest end reached drives the meter.
    m_furthest = std::max(m_furthest, offset + n);
    m_meter.Reached(m_furthest);
    return n;
}

ProgressReader::ProgressReader(Reporter& reporter, ZRCLOUD::ByteReader& inner, const std::string& name,
                               std::uint64_t total)
    : m_inner(inner), m_name(name), m_meter(reporter, name, total) {}

size_t ProgressReader::Read(void* buffer, size_t size) {
    // The default part size of an upload.
    constexpr std::uint64_t kPart = 16u << 20;
    // m_nextCheck starts at 0, so the check runs before the first byte and again after each
    // further 16 MiB.
    if (m_done >= m_nextCheck) {
        ZRSTD::CheckIo(ZRSTD::IoOp::kWrite, m_name);
        m_nextCheck = m_done + kPart;
    }
    const size_t n = m_inner.Read(buffer, size);
    m_done += n;
    m_meter.Reached(m_done);
    return n;
}

ProgressSink::ProgressSink(Reporter& reporter, ZRCLOUD::ByteSink& inner, const std::string& name,
                           std::uint64_t total)
    : m_inner(inner), m_meter(reporter, name, total) {}

void ProgressSink::Write(const void* data, size_t size) {
    m_inner.Write(data, size);
    m_meter.Reached(m_inner.Position());
}

void ProgressSink::Rewind(std::uint64_t position) {
    m_inner.Rewind(position);
    m_meter.Reached(position);
}

}  // namespace ZRBK
