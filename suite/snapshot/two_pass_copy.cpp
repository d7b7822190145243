// The provider for file systems without subvolume snapshots: the folders
// are copied into their destinations while the writers run (reflink clones
// where the file system has them), and at the moment a second pass copies
// only what changed since the first (fs/tree_sync.h): what a change
// journal of the file system, started before the first pass, names
// (fs/change_journal.h), or, where the journal cannot tell, every entry by
// its stamps. Nothing is made on the volume of the folders, so a killed run
// leaves only its unfinished copy behind.
#include <chrono>
#include <optional>

#include "fs/change_journal.h"
#include "fs/tree_sync.h"
#include "std/fs_identity.h"
#include "snapshot/snapshot_kinds.h"
#include "std/trace.h"

namespace ZRSNAP::detail {
namespace {

class TwoPassProvider : public SnapshotProvider {
public:
    TwoPassProvider(std::optional<ZRSTD::FsIdentity> token, std::vector<SnapshotFolder> folders)
        : m_token(token), m_folders(std::move(folders)) {}

    const char* Kind() const override { return "two-pass copy"; }

    void Prepare(const FolderCopy& copy) override {
        // Before anything is recorded, and with root's rights: it marks the
        // whole file system and opens folders by their handles.
        std::vector<std::string> roots;
        for (const SnapshotFolder& folder : m_folders)
            if (folder.contents) roots.push_back(folder.source);
        m_journal.reset();
        if (!roots.empty()) m_journal = std::make_unique<ZRSTD::ChangeJournal>(roots);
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
        const auto start = std::chrono::steady_clock::now();
        // What changed, as the journal saw it (with root's rights, as it began).
        std::vector<ZRSTD::TreeChanges> changes = m_journal ? m_journal->Collect() : std::vector<ZRSTD::TreeChanges>();
        const double journal = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::optional<ZRSTD::ScopedFsIdentity> as;
        if (m_token) as.emplace(*m_token);
        ZRSTD::TreeSyncStats total;
        std::size_t guided = 0, root = 0;
        for (std::size_t i = 0; i < m_folders.size(); ++i) {
            const SnapshotFolder& folder = m_folders[i];
            if (!folder.contents) continue;
            const ZRSTD::TreeChanges& what = changes.at(root++);
            if (what.whole) ZRSTD::Trace(4, "ZRBACKUP", "'{}' compared whole: {}", folder.source, what.why);
            else ++guided;
            const auto begun = std::chrono::steady_clock::now();
            const ZRSTD::TreeSyncStats stats =
                ZRSTD::SyncTreeChanges(folder.source, folder.destination, m_records[i], what, folder.into);
            ZRSTD::Trace(4, "ZRBACKUP", "Second pass of '{}': {} entries looked at, {} copied again, in {:.3f} s",
                         folder.source, stats.listed, stats.copied,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count());
            total.listed += stats.listed;
            total.copied += stats.copied;
            total.removed += stats.removed;
            total.bytes += stats.bytes;
        }
        ZRSTD::Trace(1, "ZRBACKUP",
                     "Second pass: {} entries looked at, {} copied again ({} bytes), {} removed, {} of {} "
                     "folders by the change journal ({:.3f} s to read it), in {:.3f} s",
                     total.listed, total.copied, total.bytes, total.removed, guided, root, journal,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }

    // What the second pass used goes only now: freeing a record of many
    // entries, and the kernel's end of the journal, take a while.
    void Finish(const FolderCopy&) override {
        m_journal.reset();
        m_records.clear();
    }

private:
    std::optional<ZRSTD::FsIdentity> m_token;
    std::vector<SnapshotFolder> m_folders;
    std::vector<ZRSTD::TreeRecord> m_records;
    std::unique_ptr<ZRSTD::ChangeJournal> m_journal;
};

}  // namespace

std::unique_ptr<SnapshotProvider> MakeTwoPassProvider(std::optional<ZRSTD::FsIdentity> token,
                                                      std::vector<SnapshotFolder> folders) {
    return std::make_unique<TwoPassProvider>(token, std::move(folders));
}

}  // namespace ZRSNAP::detail
