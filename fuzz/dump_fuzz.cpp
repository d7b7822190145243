// Feeds arbitrary bytes to the load's checks of a single SQL dump (the
// splitter, the lexer and the statement rules) and to the reader of a rows
// block. Whatever the input, they may only refuse it with ZRSTD 1184.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string_view>

#include "dump/dump_check.h"
#include "dump/dump_container.h"
#include "std/error.h"

namespace {

void ExpectRefusalOnly(const std::function<void()>& check) {
    try {
        check();
    } catch (const ZRSTD::Error& err) {
        if (err.Module() != "ZRSTD" || err.Code() != ZRSTD::kErrorGeneral) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = ::memfd_create("dump", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
    const ZRDB::DumpScope scope{"zrsrv_db", {"other"}};
    ExpectRefusalOnly([&] { ZRDB::VerifySqlDump(fd, "fuzz", scope); });
    ::close(fd);
    const std::string_view block(reinterpret_cast<const char*>(data), size);
    for (std::size_t columns = 1; columns <= 3; ++columns) {
        ExpectRefusalOnly([&] {
            ZRDB::RowReader rows(block, columns);
            while (rows.Next()) {
            }
        });
    }
    return 0;
}
