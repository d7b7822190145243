#include "db/mssql_error.h"

#include <algorithm>
#include <cctype>

#include "db/db_error.h"
#include "prss/storage.h"
#include "std/events.h"
#include "std/trace.h"

namespace ZRDB {
namespace {

constexpr const char* kTrace = "ZRDBADO";

// Event types of the suite's database reports: a failure, and a damaged
// database.
constexpr int kReportFailure = 3;
constexpr int kReportDamage = 4;

constexpr long kCorruptionErrors[] = {602,  605,  624,  625,  644,  813,  823,  824,  926,  1203, 2501, 2511,
                                      2535, 5242, 8630, 8646, 8906, 8908, 8925, 8947, 8952, 8956, 8958, 8976};
constexpr long kQueryErrors[] = {8601, 8620, 8623, 8624, 8640, 8644, 8680};

template <size_t N>
bool OneOf(long native, const long (&list)[N]) {
    return std::find(std::begin(list), std::end(list), native) != std::end(list);
}

// Runs of white space become one blank; blanks at both ends go.
std::string Normalise(const std::string& text) {
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

int Classify(long native, bool broken, bool opening, bool cannotConnect) {
    if (broken) return kErrorConnection;
    if (native == 1205 || native == 3960) return kErrorDeadlock;
    if (native == 3271) return kErrorDeviceIo;
    if (native == 8645) return kErrorMemoryGrant;
    if (opening && cannotConnect) return kErrorCannotConnect;
    if (native == 11 || native == 10054 || cannotConnect) return kErrorConnection;
    return kErrorDatabase;
}

void MarkDatabaseCorrupt() noexcept {
    try {
        ZRPRSS::SaveServerFlag("ZRDBADO_DbCorrupt", std::uint32_t{1});
    } catch (const ZRSTD::Error& err) {
        ZRSTD::SayFailure2(1, err, kTrace, "MarkDatabaseCorrupt");
    }
}

}  // namespace

ConvertedError ConvertSqlServerError(const SqlServerFailure& failure, int traceLevel, bool quiet, std::source_location where) {
    // The statement is never traced or kept in the error: it may hold a password.
    std::string text, firstState;
    long native = 0;
    bool cannotConnect = false;
    for (size_t i = 0; i < failure.records.size(); ++i) {
        const DiagRecord& record = failure.records[i];
        if (record.sqlState.rfind("01", 0) == 0) {
            ZRSTD::Trace(4, kTrace, "Ignoring warning nErrIdx={}, GetNativeError={}, GetSQLState:'{}', GetDescription:'{}'", i,
                         record.native, record.sqlState, record.text);
            continue;
        }
        ZRSTD::Trace(4, kTrace, "Real error nErrIdx={}, GetNativeError={}, GetSQLState:'{}', GetDescription:'{}'", i,
                     record.native, record.sqlState, record.text);
        const std::string description = Normalise(record.text);
        if (record.sqlState == "08001" || record.sqlState == "08S01" || record.native == 233 || record.native == 17)
            cannotConnect = true;
        if (native == 0) native = record.native;
        if (firstState.empty()) firstState = record.sqlState;
        if (!record.sqlState.empty() && text.find(record.sqlState) == std::string::npos) {
            text += "{" + record.sqlState + "}";
            if (!description.empty() && text.find(description) == std::string::npos) text += " " + description;
            text += ";";
        }
    }
    if (text.empty()) text = "The database driver reported a failure without a description.";
    bool broken = !failure.alive;
    const unsigned number = static_cast<unsigned>(native);
    const std::string finalText = (native != 0 ? std::to_string(native) + " " : std::string()) + "'" + text + "'";
    if (native == 916) return {MakeDbError(kErrorNoDbAccess, number, firstState, text, where), broken};

    const int code = Classify(native, broken, failure.opening, cannotConnect);
    if (code == kErrorConnection || code == kErrorCannotConnect) broken = true;
    ZRSTD::Trace(4, kTrace, "ConvertSqlServerError: bBroken={}, bCantConnect={}, wstrFinalErrorText: {}", broken ? 1 : 0,
                 cannotConnect ? 1 : 0, finalText);
    ZRSTD::Error error = MakeDbError(code, number, firstState, text, where);
    if (code != kErrorDeadlock && code != kErrorMemoryGrant) {
        const std::vector<std::string> params{std::to_string(native), text};
        if (OneOf(native, kCorruptionErrors)) {
            error = MakeDbError(kErrorCorrupt, number, firstState, text, where).WithLoc({kModule, kTextCorrupt, params});
            MarkDatabaseCorrupt();
        } else if (OneOf(native, kQueryErrors)) {
            error.WithLoc({kModule, kTextQueryFailed, params});
        } else if (native == 3271) {
            error.WithLoc({kModule, kTextDeviceFailed, params});
        } else if (!failure.opening && text.find("EXCEPTION_ACCESS_VIOLATION") != std::string::npos) {
            error.WithLoc({kModule, kTextQueryFailed, params});
        }
        if (traceLevel > 0) ZRSTD::SayFailure2(traceLevel, error, kTrace, "ZRDBADO::ConvertSqlServerError");
        if (!quiet && native != 904) {
            ZRSTD::Report(std::string("Database error occurred: ") + error.what(), kModule,
                          error.Code() == kErrorCorrupt || native == 10936 ? kReportDamage : kReportFailure);
        }
    }
    if (broken) ZRSTD::Report("ZRDB_DBMS_CONN_BROKEN", kModule, ZRSTD::kEventComponent);
    return {error, broken};
}

}  // namespace ZRDB
