/*
 * Keeps a process-wide ledger of SHA-256 hashes and sealed-write records, keyed by the stat fields
 * that any change to a file moves. Record calls store under the key of the writer's final fstat,
 * and Find calls look up the key of a fresh stat. One mutex guards both maps, and
 * ForgetWrittenHashes empties them together.
 */
#include "fs/written_hashes.h"

#include <map>
#include <mutex>
#include <tuple>

namespace ZRSTD {
namespace {

using Key = std::tuple<dev_t, ino_t, off_t, time_t, long, time_t, long>;

// Times are keyed to the nanosecond, so a rewrite within the same second still gives another key
// where the file system stamps finer.
Key KeyOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec, st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec};
}

struct Ledger {
    std::mutex lock;
    std::map<Key, std::string> hashes;
    std::map<Key, SealedWrite> sealed;
};

Ledger& TheLedger() {
    static Ledger ledger;
    return ledger;
}

}  // namespace

void RecordWrittenHash(const struct stat& written, std::string sha256) {
    // Only regular files are recorded, so a folder or link is never found.
    if (!S_ISREG(written.st_mode)) return;
    auto& ledger = TheLedger();
    std::lock_guard guard(ledger.lock);
    ledger.hashes[KeyOf(written)] = std::move(sha256);
}

std::optional<std::string> FindWrittenHash(const struct stat& now) {
    auto& ledger = TheLedger();
    std::lock_guard guard(ledger.lock);
    auto it = ledger.hashes.find(KeyOf(now));
    if (it == ledger.hashes.end()) return std::nullopt;
    return it->second;
}

void RecordSealedWrite(const struct stat& written, SealedWrite plain) {
    if (!S_ISREG(written.st_mode)) return;
    auto& ledger = TheLedger();
    std::lock_guard guard(ledger.lock);
    ledger.sealed[KeyOf(written)] = std::move(plain);
}

std::optional<SealedWrite> FindSealedWrite(const struct stat& now) {
    auto& ledger = TheLedger();
    std::lock_guard guard(ledger.lock);
    auto it = ledger.sealed.find(KeyOf(now));
    if (it == ledger.sealed.end()) return std::nullopt;
    return it->second;
}

void ForgetWrittenHashes() {
    auto& ledger = TheLedger();
    std::lock_guard guard(ledger.lock);
    ledger.hashes.clear();
    ledger.sealed.clear();
}

}  // namespace ZRSTD
