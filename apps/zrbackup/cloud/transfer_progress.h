// How far an upload or a download has come, for the run's reporter: a source
// that counts what the driver has read of a file and a sink that counts what
// it has written. A report goes out when the whole percentage changes, so a
// transfer of any size gives about a hundred of them.
//
// An upload counts the bytes read from disk: the driver reads a part to
// digest it before it sends it, so the figure runs ahead of the network by
// at most one part.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "cloud/streams.h"
#include "common/progress.h"

namespace ZRBK {

class TransferMeter {
public:
    TransferMeter(Reporter& reporter, std::string name, std::uint64_t total);
    // The transfer has reached `done` bytes (it may go back after a retry).
    void Reached(std::uint64_t done);

private:
    Reporter& m_reporter;
    std::mutex m_lock;
    std::string m_name;
    std::uint64_t m_total;
    int m_lastPercent = -1;
};

class ProgressSource : public ZRCLOUD::ByteSource {
public:
    ProgressSource(Reporter& reporter, const ZRCLOUD::ByteSource& inner, const std::string& name);
    std::uint64_t Size() const override { return m_inner.Size(); }
    // The driver may read from more than one thread (it digests the next
    // part while it sends this one).
    size_t ReadAt(std::uint64_t offset, void* buffer, size_t size) const override;

private:
    const ZRCLOUD::ByteSource& m_inner;
    mutable TransferMeter m_meter;
    mutable std::mutex m_lock;
    mutable std::uint64_t m_furthest = 0;
};

// A download read as it comes: counts the bytes read, and at each part's
// worth of them passes the seam of file operations, so that a stop asked
// for ends the download there.
class ProgressReader : public ZRCLOUD::ByteReader {
public:
    ProgressReader(Reporter& reporter, ZRCLOUD::ByteReader& inner, const std::string& name, std::uint64_t total);
    size_t Read(void* buffer, size_t size) override;

private:
    ZRCLOUD::ByteReader& m_inner;
    std::string m_name;
    TransferMeter m_meter;
    std::uint64_t m_done = 0;
    std::uint64_t m_nextCheck = 0;
};

class ProgressSink : public ZRCLOUD::ByteSink {
public:
    ProgressSink(Reporter& reporter, ZRCLOUD::ByteSink& inner, const std::string& name, std::uint64_t total);
    void Write(const void* data, size_t size) override;
    std::uint64_t Position() const override { return m_inner.Position(); }
    void Rewind(std::uint64_t position) override;
    // The transfer is whole (a streamed one may end short of its total).
    void Done() { m_meter.Reached(UINT64_MAX); }

private:
    ZRCLOUD::ByteSink& m_inner;
    TransferMeter m_meter;
};

}  // namespace ZRBK
