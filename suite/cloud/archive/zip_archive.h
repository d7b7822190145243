// Zip archives of backup folders (zip64 where an entry or the archive needs
// it; each file deflated, or stored when a sample of it does not compress).
// Both directions stream, in one pass: memory stays bounded whatever the
// files' sizes. The archive is written here, going never back, so it can go
// straight into an upload: each file's sizes and CRC follow its data in a
// data descriptor, and a large file is deflated on several threads
// (deflate_chunks.h). It is read with libarchive's streaming reader. An
// archive to extract is untrusted input: each entry is checked before it is
// written, and extraction never writes outside its target folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/archive/deflate_chunks.h"
#include "cloud/streams.h"

namespace ZRCLOUD {

class ZipWriter {
public:
    // Creates the archive file (mode 0600); an existing file is replaced.
    explicit ZipWriter(const std::string& path);
    // Writes the archive into `out` as it is made (an upload); `shownName`
    // names it in errors. The sink's own errors are raised as they are.
    ZipWriter(ZRCLOUD::ByteSink& out, std::string shownName);
    // An archive that was not closed is incomplete; its file is removed.
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // Adds the folder's whole tree; `name` is the folder's name inside the
    // archive ("" puts its contents at the root). Links are kept as links;
    // sockets, pipes and devices are left out.
    void AddFolder(const std::string& folder, const std::string& name);
    void AddFile(const std::string& file, const std::string& name);
    // Writes the central directory; the archive is complete only after this.
    void Close();

private:
    friend std::optional<std::uint64_t> MeasureZip(const std::function<void(ZipWriter&)>& add);
    struct Measuring {};
    // Only measures: each stored file's data is taken as zeros.
    ZipWriter(ZRCLOUD::ByteSink& out, Measuring);
    // A file whose size in the archive only packing all of it tells.
    struct Unmeasurable {};

    // Counts what it is given and keeps none of it: what a measuring writer
    // writes.
    class Counter : public ZRCLOUD::ByteSink {
    public:
        void Write(const void*, size_t size) override { m_count += size; }
        std::uint64_t Position() const override { return m_count; }
        void Rewind(std::uint64_t position) override { m_count = position; }

    private:
        std::uint64_t m_count = 0;
    };

    void AddEntry(const std::string& path, const std::string& name);
    // Writes a regular file's data; returns its CRC and the bytes written.
    Deflated AddData(int fd, const std::string& path, std::uint64_t size, bool deflate);
    void Put(const void* data, size_t size);
    void Put(const std::string& bytes) { Put(bytes.data(), bytes.size()); }

    std::string m_path;
    std::unique_ptr<ZRCLOUD::FileSink> m_file;  // with a path only
    ZRCLOUD::ByteSink* m_out = nullptr;
    std::uint64_t m_written = 0;  // the archive's bytes so far
    std::string m_central;  // the central directory's records, written by Close
    std::uint64_t m_entries = 0;
    bool m_closed = false;
    bool m_measuring = false;
};

// The exact size of the archive `add` makes (it adds the entries to the
// writer it is given), found without reading the stored files' data: the
// same writer runs with each stored file's data taken as as many zeros (a
// stored entry's size does not depend on its bytes) and counts what it
// writes. Small files, which are deflated whatever they hold, are deflated
// for real; nothing comes back when a larger file would be deflated. The
// archive comes to this size when packed later only if the files have not
// changed meanwhile.
std::optional<std::uint64_t> MeasureZip(const std::function<void(ZipWriter&)>& add);

// Gets each extracted file's state once it is complete, with the SHA-256
// of its content (lower-case hexadecimal), taken as it was written.
using WrittenFile = std::function<void(const struct stat& written, std::string sha256)>;

// Extracts every entry of the archive `in` (named `shownName` in errors)
// into `target` (an existing folder) in one pass, as the bytes come: no
// copy of the archive is needed. Each entry's header is checked before
// anything of it is written; refused: absolute names, ".." components,
// links to nothing, hard links, devices, pipes and sockets, and declared
// sizes beyond the free space of the target. No path through a link is
// followed, an existing file is never replaced, and data beyond an entry's
// declared size is refused, so nothing is ever written outside `target`.
// An archive refused or cut off midway leaves the entries before the fault
// in `target`: the caller discards the folder.
void ExtractZip(ZRCLOUD::ByteReader& in, const std::string& shownName, const std::string& target,
                const WrittenFile& written = {});
// The same for an archive file.
void ExtractZip(const std::string& archivePath, const std::string& target);

}  // namespace ZRCLOUD
