// The provider for file systems without subvolume snapshots: the folders
// are copied into their destinations while the writers run (reflink clones
// where the file system has them), and at the moment a second pass copies
// only what changed since the first (fs/tree_sync.h). Nothing is made on
// the volume of the folders, so a killed run leaves only its unfinished
// copy behind.
#include <chrono>
#include <optional>

#include "std/fs_identity.h"
#include "fs/tree_sync.h"
#include "snapshot/snapshot_kinds.h"
#include "std/trace.h"

namespace ZRBACKUP::detail {
namespace {

class TwoPassProvider : public SnapshotProvider {
public:
    TwoPassProvider(std::optional<ZRSTD::FsIdentity> token, std::vector<SnapshotFolder> folders)
        : m_token(token), m_folders(std::move(folders)) {}

    const char* Kind() const override { return "two-pass copy"; }

    void Prepare(const FolderCopy& copy) override {
        std::optional<ZRSTD::ScopedFsIdentity> as;
        if (m_token) as.emplace(*m_token);
        m_records.clear();
        for (std::size_t i = 0; i < m_folders.size(); ++i) {
            const SnapshotFolder& folder = m_folders[i];
            // Recorded first: whatever changes from here on is copied again.
            m_records.push_back(folder.contents ? ZRSTD::RecordTree(folder.source) : ZRSTD::TreeRecord());
            ZRSTD::Trace(1, "ZRBACKUP", "First pass of '{}': {} entries recorded", folder.source,
                         m_records.back().Entries());
            copy(i, folder.source);
        }
    }

    void Take() override {
        if (m_records.size() != m_folders.size()) ZRSTD::ThrowGeneral("The first pass of the copy was not made.");
        std::optional<ZRSTD::ScopedFsIdentity> as;
        if (m_token) as.emplace(*m_token);
        const auto start = std::chrono::steady_clock::now();
        ZRSTD::TreeSyncStats total;
        for (std::size_t i = 0; i < m_folders.size(); ++i) {
            const SnapshotFolder& folder = m_folders[i];
            if (!folder.contents) continue;
            const ZRSTD::TreeSyncStats stats = ZRSTD::SyncTree(folder.source, folder.destination, m_records[i], ZRSTD::IntoBackup());
            total.listed += stats.listed;
            total.copied += stats.copied;
            total.removed += stats.removed;
            total.bytes += stats.bytes;
        }
        m_records.clear();
        ZRSTD::Trace(1, "ZRBACKUP",
                     "Second pass: {} entries listed, {} copied again ({} bytes), {} removed, in {:.3f} s",
                     total.listed, total.copied, total.bytes, total.removed,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    void Finish(const FolderCopy&) override {}

private:
    std::optional<ZRSTD::FsIdentity> m_token;
    std::vector<SnapshotFolder> m_folders;
    std::vector<ZRSTD::TreeRecord> m_records;
};

}  // namespace

std::unique_ptr<SnapshotProvider> MakeTwoPassProvider(std::optional<ZRSTD::FsIdentity> token,
                                                      std::vector<SnapshotFolder> folders) {
    return std::make_unique<TwoPassProvider>(token, std::move(folders));
}

}  // namespace ZRBACKUP::detail
