// The sink a streamed upload is written into: bytes gather in a part-sized
// buffer, and each full buffer is handed to a sender thread while the next
// one fills, so producing the bytes (packing an archive) and sending them
// overlap. Memory holds two parts whatever the object's size; a part that
// fails is sent again by the transport from the buffer it was sent from.
// Each part's digests are taken as its bytes come in, so the sender only
// sends; the MD5 of the whole object is taken on the side while each part
// is sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cloud/content_check.h"
#include "cloud/digest.h"
#include "cloud/streams.h"

namespace ZRCLOUD {

class PartStream : public ByteSink {
public:
    // Sends `part` (its number from 1, its MD5, and its SHA-256 when asked
    // for; offset 0) whose bytes are `bytes`; called on the sender thread,
    // one part at a time, in order.
    using SendPart = std::function<void(const PartDigester::Part& part, const StringSource& bytes)>;

    // `name` (the object's key) is what a stop asked for names.
    PartStream(std::string name, std::uint64_t partSize, bool sha256, SendPart send);
    // Waits for the part on its way; what was not finished is not sent.
    ~PartStream() override;
    PartStream(const PartStream&) = delete;
    PartStream& operator=(const PartStream&) = delete;

    // Raises the sender's failure as soon as it is known. Each part passes
    // the seam of file operations before it is handed on, so a stop asked
    // for ends the upload at the next part.
    void Write(const void* data, size_t size) override;
    std::uint64_t Position() const override { return m_written; }
    // A part already sent cannot be taken back: only the current position
    // is accepted.
    void Rewind(std::uint64_t position) override;

    // Waits until every full part is sent, passes the seam as before a
    // part, and gives back the last bytes, not sent (at most a part; all of
    // the object when `PartsSent()` is 0), with their digests in `last`, for
    // the caller to send as it sees fit.
    std::string Finish(PartDigester::Part& last);
    unsigned PartsSent() const { return m_number; }
    // After Finish: the MD5 of everything written, the last bytes included.
    Bytes WholeMd5() { return m_whole.Finish(); }

private:
    void Hand();
    // Waits until the part on its way is sent, then passes the seam.
    void WaitForSender();
    void Run();
    void Rethrow();
    // The filling part's number and digests; its digests start anew.
    PartDigester::Part TakeDigests();

    std::string m_name;
    std::uint64_t m_partSize;
    bool m_sha256;
    SendPart m_send;
    std::string m_filling;
    Digest m_md5{Digest::kMd5}, m_sha{Digest::kSha256};  // of the filling part
    std::uint64_t m_written = 0;
    unsigned m_number = 0;  // parts handed to the sender
    Digest m_whole{Digest::kMd5};  // the sender's until Finish

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::optional<std::pair<PartDigester::Part, std::string>> m_queued;  // the part waiting for or being sent
    bool m_stopping = false;
    std::exception_ptr m_failure;
    std::thread m_sender;
};

}  // namespace ZRCLOUD
