// What an upload reads from and a download writes to. A source is read by
// position, so a driver can send any part of it again after a failure
// without holding it in memory; a sink can be wound back to an earlier
// length, so a download broken midway can start again.
#pragma once

#include <cstdint>
#include <string>

#include "std/unique_fd.h"

namespace ZRCLOUD {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t Size() const = 0;
    // Reads up to `size` bytes at `offset`; fewer only at the end.
    virtual size_t ReadAt(std::uint64_t offset, void* buffer, size_t size) const = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual void Write(const void* data, size_t size) = 0;
    virtual std::uint64_t Position() const = 0;
    // Drops everything written after `position`.
    virtual void Rewind(std::uint64_t position) = 0;
};

// Bytes read once, in order, as they come (a download on its way).
class ByteReader {
public:
    virtual ~ByteReader() = default;
    // Up to `size` bytes; 0 only at the end.
    virtual size_t Read(void* buffer, size_t size) = 0;
};

// A file on disk as a source; its size is taken when it is opened.
class FileSource : public ByteSource {
public:
    explicit FileSource(const std::string& path);
    std::uint64_t Size() const override { return m_size; }
    size_t ReadAt(std::uint64_t offset, void* buffer, size_t size) const override;

private:
    std::string m_path;
    ZRSTD::UniqueFd m_fd;
    std::uint64_t m_size = 0;
};

// A file on disk read from its start.
class FileReader : public ByteReader {
public:
    explicit FileReader(const std::string& path);
    size_t Read(void* buffer, size_t size) override;

private:
    FileSource m_file;
    std::uint64_t m_offset = 0;
};

// A file created (or emptied) for a download.
class FileSink : public ByteSink {
public:
    explicit FileSink(const std::string& path);
    void Write(const void* data, size_t size) override;
    std::uint64_t Position() const override { return m_position; }
    void Rewind(std::uint64_t position) override;
    // Flushes the file to disk; a late write error shows here.
    void Close();

private:
    std::string m_path;
    ZRSTD::UniqueFd m_fd;
    std::uint64_t m_position = 0;
};

// Bytes held in memory (small objects and tests).
class StringSource : public ByteSource {
public:
    explicit StringSource(std::string data) : m_data(std::move(data)) {}
    std::uint64_t Size() const override { return m_data.size(); }
    size_t ReadAt(std::uint64_t offset, void* buffer, size_t size) const override;

private:
    std::string m_data;
};

class StringSink : public ByteSink {
public:
    void Write(const void* data, size_t size) override { m_data.append(static_cast<const char*>(data), size); }
    std::uint64_t Position() const override { return m_data.size(); }
    void Rewind(std::uint64_t position) override { m_data.resize(position); }
    const std::string& Data() const { return m_data; }

private:
    std::string m_data;
};

}  // namespace ZRCLOUD
