// A scripted SQL Server for tests: it listens on 127.0.0.1, speaks the
// part of the TDS protocol (version 7.4) that the ODBC driver uses for
// statements — pre-login (with TLS once given a certificate), login, SQL
// batches, attention —
// records every login and statement, and answers each statement from a
// script the test gives: rows, server messages, errors, counts of changed
// rows, or a dropped connection. The program's real ODBC driver talks to
// it; nothing in the program is replaced.
//
//   zrtest::TdsServer server;
//   server.On("SERVERPROPERTY", zrtest::TdsReply().Rows({{"v"}, {"e", zrtest::TdsType::Int}}, {{"16.0.1000.6", "3"}}));
//   server.On("^BACKUP DATABASE", zrtest::TdsReply().Info(3014, "BACKUP DATABASE successfully processed."));
//   server.On("DBCC CHECKDB", zrtest::TdsReply().Error(824, "I/O error", 24), 1);   // once
//   ... ZRDB_CreateDbConnStorageSingle(*server.ConnectionParams("sa", "pw", "db")) ...
//   EXPECT_EQ(server.Statements(), ...);
//
// A statement that no rule matches is answered with success and no rows.
// Rules and login checks run on the server's threads.
#pragma once

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "par/params.h"
#include "pwd/utf16.h"
#include "support/tls_certificate.h"

namespace zrtest {

enum class TdsType { NVarChar, Int, BigInt, VarBinary };

struct TdsColumn {
    std::string name;
    TdsType type = TdsType::NVarChar;
};

// A row's values as text (numbers in decimal; binary columns as bytes);
// nothing is NULL.
using TdsRow = std::vector<std::optional<std::string>>;

// What the server sends for one statement (or a refused login), in order.
class TdsReply {
public:
    // A server message (severity 0-10): a warning of state 01000 to the client.
    TdsReply& Info(int number, std::string text) { return Message(number, std::move(text), 0, 1, false); }
    // A server error; severity 11 and above fails the statement.
    TdsReply& Error(int number, std::string text, int severity = 16, int state = 1) {
        return Message(number, std::move(text), severity, state, true);
    }
    TdsReply& Rows(std::vector<TdsColumn> columns, std::vector<TdsRow> rows) {
        Item item;
        item.kind = Item::kRows;
        item.columns = std::move(columns);
        item.rows = std::move(rows);
        m_items.push_back(std::move(item));
        return *this;
    }
    // The statement changed `rows` rows.
    TdsReply& Count(std::uint64_t rows) {
        Item item;
        item.kind = Item::kCount;
        item.count = rows;
        m_items.push_back(std::move(item));
        return *this;
    }
    // After what was sent, the server closes the connection without ending its answer.
    TdsReply& Drop() {
        m_drop = true;
        return *this;
    }
    // The error numbers it carries, in order.
    std::vector<int> Errors() const {
        std::vector<int> numbers;
        for (const auto& item : m_items)
            if (item.kind == Item::kError) numbers.push_back(item.number);
        return numbers;
    }

private:
    friend class TdsServer;
    struct Item {
        enum Kind { kInfo, kError, kRows, kCount } kind = kInfo;
        int number = 0, severity = 0, state = 1;
        std::string text;
        std::vector<TdsColumn> columns;
        std::vector<TdsRow> rows;
        std::uint64_t count = 0;
    };
    TdsReply& Message(int number, std::string text, int severity, int state, bool error) {
        Item item;
        item.kind = error ? Item::kError : Item::kInfo;
        item.number = number;
        item.text = std::move(text);
        item.severity = severity;
        item.state = state;
        m_items.push_back(std::move(item));
        return *this;
    }
    std::vector<Item> m_items;
    bool m_drop = false;
};

// What a client sent in its login.
struct TdsLogin {
    std::string host, user, password, app, server, database, language;
    std::uint32_t tdsVersion = 0;
    std::uint32_t packetSize = 0;
    bool integratedSecurity = false;
    std::uint8_t encryption = 0;  // the client's pre-login choice: 0 off, 1 on, 2 not supported, 3 required
    bool tls = false;             // the login came through TLS
    std::uint16_t session = 0;    // the session id the server gives the connection
};

class TdsServer {
public:
    using Handler = std::function<TdsReply(const std::string& statement)>;
    // Answers what no rule matched, knowing the session that sent it.
    using SessionHandler = std::function<TdsReply(std::uint16_t session, const std::string& statement)>;
    // Returns a reply with errors to refuse the login, nothing to accept it.
    using LoginCheck = std::function<std::optional<TdsReply>(const TdsLogin& login)>;

    TdsServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listen, 16) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("the scripted TDS server cannot listen");
        m_port = ntohs(addr.sin_port);
        // Like a real server, it can encrypt from the start (with the test
        // programs' own certificate, which ConnectionParams names as the CA).
        Tls(LoopbackCertificate().certificate, LoopbackCertificate().key);
        m_acceptor = std::thread([this] { AcceptLoop(); });
    }

    ~TdsServer() {
        StopSessions();
        if (m_tls) SSL_CTX_free(m_tls);
    }

    // A server that cannot encrypt (it answers "not supported").
    void NoTls() {
        std::lock_guard guard(m_lock);
        if (m_tls) SSL_CTX_free(m_tls);
        m_tls = nullptr;
    }

    // Offers TLS with this certificate and key (PEM files): a client that asks
    // for encryption gets the whole session encrypted, one that only
    // supports it the login packet (as the server does without forced
    // encryption).
    void Tls(const std::string& certificateFile, const std::string& keyFile) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        // TLS 1.2: the handshake travels inside pre-login packets, and 1.3's
        // tickets after it would not.
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("the scripted TDS server cannot load its certificate");
        std::lock_guard guard(m_lock);
        if (m_tls) SSL_CTX_free(m_tls);
        m_tls = ctx;
    }

private:
    void StopSessions() {
        ::shutdown(m_listen, SHUT_RDWR);
        m_acceptor.join();
        ::close(m_listen);
        std::vector<std::thread> sessions;
        {
            std::lock_guard guard(m_lock);
            m_stopping = true;
            for (int fd : m_open) ::shutdown(fd, SHUT_RDWR);
            sessions.swap(m_sessions);
        }
        for (auto& t : sessions) t.join();
    }

public:
    TdsServer(const TdsServer&) = delete;
    TdsServer& operator=(const TdsServer&) = delete;

    int Port() const { return m_port; }

    // Answers statements in which `pattern` (a case-insensitive regular
    // expression) is found; the first rule that matches wins. A rule with
    // `times` > 0 is used that many times, then passed over.
    void On(const std::string& pattern, TdsReply reply, int times = 0) {
        On(pattern, [reply](const std::string&) { return reply; }, times);
    }
    void On(const std::string& pattern, Handler handler, int times = 0) {
        std::lock_guard guard(m_lock);
        m_rules.push_back({std::regex(pattern, std::regex::ECMAScript | std::regex::icase), std::move(handler), times});
    }
    void OnLogin(LoginCheck check) {
        std::lock_guard guard(m_lock);
        m_loginCheck = std::move(check);
    }
    // What answers statements that no rule matches (default: success, no rows),
    // and what hears that a session's connection ended.
    void OnOther(SessionHandler handler) {
        std::lock_guard guard(m_lock);
        m_other = std::move(handler);
    }
    void OnSessionEnd(std::function<void(std::uint16_t session)> ended) {
        std::lock_guard guard(m_lock);
        m_sessionEnd = std::move(ended);
    }

    // Every SQL batch received, in order, across connections.
    std::vector<std::string> Statements() const {
        std::lock_guard guard(m_lock);
        return m_statements;
    }
    std::vector<TdsLogin> Logins() const {
        std::lock_guard guard(m_lock);
        return m_logins;
    }
    void ClearRecords() {
        std::lock_guard guard(m_lock);
        m_statements.clear();
        m_logins.clear();
    }

    // Connection settings that reach this server with a SQL login.
    ZRPAR::ParamsPtr ConnectionParams(const std::string& login, const std::string& password, const std::string& database) const {
        auto p = ZRPAR::Params::Create();
        p->Replace("ZRDBCON_DBTYPE", std::string("MSSQLSRV"));
        p->Replace("ZRDBCON_HOST", std::string("127.0.0.1"));
        p->Replace("ZRDBCON_PORT", static_cast<std::int32_t>(m_port));
        p->Replace("ZRDBCON_LOGIN", login);
        p->Replace("ZRDBCON_PASSWORD", password);
        p->Replace("ZRDBCON_DB", database);
        p->Replace("ZRDBCON_CAFILE", LoopbackCertificate().certificate);
        return p;
    }

private:
    enum : std::uint8_t { kSqlBatch = 0x01, kRpc = 0x03, kReply = 0x04, kAttention = 0x06, kTransaction = 0x0E,
                          kLogin7 = 0x10, kPrelogin = 0x12 };
    enum : std::uint16_t { kDoneMore = 0x01, kDoneError = 0x02, kDoneCount = 0x10, kDoneAttention = 0x20 };
    static constexpr size_t kPacketSize = 4096;

    struct Rule {
        std::regex pattern;
        Handler handler;
        int times;
    };

    // Bytes of a reply, little-endian unless said otherwise.
    struct Out {
        std::string bytes;
        void U8(unsigned v) { bytes += static_cast<char>(v & 0xFF); }
        void U16(unsigned v) { U8(v), U8(v >> 8); }
        void U32(std::uint32_t v) { U16(v & 0xFFFF), U16(v >> 16); }
        void U64(std::uint64_t v) { U32(static_cast<std::uint32_t>(v)), U32(static_cast<std::uint32_t>(v >> 32)); }
        void Raw(const std::string& b) { bytes += b; }
        void BVarchar(const std::string& utf8) {  // length in characters, one byte
            const std::string units = Ucs2(utf8);
            U8(static_cast<unsigned>(units.size() / 2));
            Raw(units);
        }
        void UsVarchar(const std::string& utf8) {  // length in characters, two bytes
            const std::string units = Ucs2(utf8);
            U16(static_cast<unsigned>(units.size() / 2));
            Raw(units);
        }
    };

    static std::string Ucs2(const std::string& utf8) {
        std::u16string units = ZRCMPWD::Utf8ToUtf16(utf8);
        std::string out;
        for (char16_t u : units) out += static_cast<char>(u & 0xFF), out += static_cast<char>(u >> 8);
        return out;
    }
    static std::string FromUcs2(const std::string& bytes, size_t offset, size_t chars) {
        if (offset + chars * 2 > bytes.size()) return {};
        std::u16string units;
        for (size_t i = 0; i < chars; ++i)
            units += static_cast<char16_t>(static_cast<unsigned char>(bytes[offset + 2 * i]) |
                                           static_cast<unsigned char>(bytes[offset + 2 * i + 1]) << 8);
        return ZRCMPWD::Utf16ToUtf8(units);
    }
    static unsigned Get16(const std::string& b, size_t at) {
        return at + 2 <= b.size() ? static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 : 0;
    }
    static std::uint32_t Get32(const std::string& b, size_t at) { return Get16(b, at) | static_cast<std::uint32_t>(Get16(b, at + 2)) << 16; }

    void AcceptLoop() {
        for (int session = 51;; ++session) {
            const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            std::lock_guard guard(m_lock);
            if (m_stopping) {
                ::close(fd);
                return;
            }
            m_open.push_back(fd);
            m_sessions.emplace_back([this, fd, session] { Serve(fd, static_cast<std::uint16_t>(session)); });
        }
    }

    // A session's byte stream: the socket, or TLS over it through memory
    // buffers (the handshake itself travels inside pre-login packets).
    struct Channel {
        int fd = -1;
        SSL* ssl = nullptr;
        BIO *in = nullptr, *out = nullptr;
        ~Channel() { Plain(); }
        void Plain() {
            if (ssl) SSL_free(ssl);  // frees both buffers
            ssl = nullptr;
        }
        bool RecvRaw(char* at, size_t n) {
            while (n > 0) {
                const ssize_t got = ::recv(fd, at, n, 0);
                if (got <= 0) return false;
                at += got;
                n -= static_cast<size_t>(got);
            }
            return true;
        }
        bool SendRaw(const std::string& bytes) {
            for (size_t sent = 0; sent < bytes.size();) {
                const ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (w <= 0) return false;
                sent += static_cast<size_t>(w);
            }
            return true;
        }
        // What TLS has to send.
        std::string Pending() {
            std::string bytes;
            char buffer[4096];
            for (int n; (n = BIO_read(out, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
            return bytes;
        }
        bool Feed() {
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            return got > 0 && BIO_write(in, buffer, static_cast<int>(got)) == got;
        }
        bool Recv(char* at, size_t n) {
            if (!ssl) return RecvRaw(at, n);
            while (n > 0) {
                const int got = SSL_read(ssl, at, static_cast<int>(n));
                if (got > 0) {
                    at += got;
                    n -= static_cast<size_t>(got);
                } else if (SSL_get_error(ssl, got) != SSL_ERROR_WANT_READ || !SendRaw(Pending()) || !Feed()) {
                    return false;
                }
            }
            return true;
        }
        bool Write(const std::string& bytes) {
            if (!ssl) return SendRaw(bytes);
            return SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size()) && SendRaw(Pending());
        }
    };

    // The TLS handshake, its records inside pre-login packets both ways.
    static bool Handshake(SSL_CTX* tls, Channel& channel, std::uint16_t session) {
        channel.ssl = SSL_new(tls);
        channel.in = BIO_new(BIO_s_mem());
        channel.out = BIO_new(BIO_s_mem());
        SSL_set_bio(channel.ssl, channel.in, channel.out);
        SSL_set_accept_state(channel.ssl);
        for (;;) {
            const int r = SSL_do_handshake(channel.ssl);
            const std::string flight = channel.Pending();
            if (!flight.empty()) Send(channel, session, flight, kPrelogin);
            if (r == 1) return true;
            if (SSL_get_error(channel.ssl, r) != SSL_ERROR_WANT_READ) return false;
            std::uint8_t type = 0;
            std::string payload;
            Channel plain{channel.fd};
            if (!ReadMessage(plain, type, payload)) return false;
            BIO_write(channel.in, payload.data(), static_cast<int>(payload.size()));
        }
    }

    // One message: its packets up to the one marked last.
    static bool ReadMessage(Channel& fd, std::uint8_t& type, std::string& payload) {
        payload.clear();
        for (;;) {
            char header[8];
            if (!fd.Recv(header, sizeof header)) return false;
            type = static_cast<std::uint8_t>(header[0]);
            const size_t length = static_cast<unsigned char>(header[2]) << 8 | static_cast<unsigned char>(header[3]);
            if (length < 8) return false;
            std::string part(length - 8, '\0');
            if (!fd.Recv(part.data(), part.size())) return false;
            payload += part;
            if (header[1] & 0x01) return true;
        }
    }

    static void Send(Channel& fd, std::uint16_t session, const std::string& payload, std::uint8_t type = kReply) {
        size_t at = 0;
        std::uint8_t packet = 1;
        do {
            const size_t n = std::min(payload.size() - at, kPacketSize - 8);
            const bool last = at + n == payload.size();
            std::string p;
            p += static_cast<char>(type);
            p += static_cast<char>(last ? 0x01 : 0x00);
            p += static_cast<char>((n + 8) >> 8), p += static_cast<char>((n + 8) & 0xFF);
            p += static_cast<char>(session >> 8), p += static_cast<char>(session & 0xFF);
            p += static_cast<char>(packet++), p += '\0';
            p.append(payload, at, n);
            if (!(type == kPrelogin ? fd.SendRaw(p) : fd.Write(p))) return;
            at += n;
        } while (at < payload.size());
    }

    static void Done(Out& out, std::uint16_t status, std::uint64_t count, std::uint16_t command = 0) {
        out.U8(0xFD);
        out.U16(status);
        out.U16(command);
        out.U64(count);
    }

    static void MessageToken(Out& out, bool error, int number, int state, int severity, const std::string& text) {
        Out body;
        body.U32(static_cast<std::uint32_t>(number));
        body.U8(static_cast<unsigned>(state));
        body.U8(static_cast<unsigned>(severity));
        body.UsVarchar(text);
        body.BVarchar("scripted");
        body.BVarchar("");
        body.U32(1);
        out.U8(error ? 0xAA : 0xAB);
        out.U16(static_cast<unsigned>(body.bytes.size()));
        out.Raw(body.bytes);
    }

    static void EnvChange(Out& out, unsigned type, const std::string& now, const std::string& before) {
        Out body;
        body.U8(type);
        body.BVarchar(now);
        body.BVarchar(before);
        out.U8(0xE3);
        out.U16(static_cast<unsigned>(body.bytes.size()));
        out.Raw(body.bytes);
    }

    static void Collation(Out& out) {
        out.Raw(std::string("\x09\x04\xD0\x00\x34", 5));  // Latin1_General_CI_AS
    }

    static void ResultSet(Out& out, const TdsReply::Item& item) {
        out.U8(0x81);
        out.U16(static_cast<unsigned>(item.columns.size()));
        for (const TdsColumn& c : item.columns) {
            out.U32(0);       // user type
            out.U16(0x0001);  // nullable
            switch (c.type) {
            case TdsType::NVarChar: out.U8(0xE7), out.U16(8000), Collation(out); break;
            case TdsType::Int: out.U8(0x26), out.U8(4); break;
            case TdsType::BigInt: out.U8(0x26), out.U8(8); break;
            case TdsType::VarBinary: out.U8(0xA5), out.U16(8000); break;
            }
            out.BVarchar(c.name);
        }
        for (const TdsRow& row : item.rows) {
            out.U8(0xD1);
            for (size_t i = 0; i < item.columns.size(); ++i) {
                const std::optional<std::string> value = i < row.size() ? row[i] : std::nullopt;
                switch (item.columns[i].type) {
                case TdsType::NVarChar: {
                    if (!value) { out.U16(0xFFFF); break; }
                    const std::string units = Ucs2(*value);
                    out.U16(static_cast<unsigned>(units.size()));
                    out.Raw(units);
                    break;
                }
                case TdsType::Int:
                case TdsType::BigInt: {
                    if (!value) { out.U8(0); break; }
                    const long long n = std::stoll(*value);
                    if (item.columns[i].type == TdsType::Int) out.U8(4), out.U32(static_cast<std::uint32_t>(n));
                    else out.U8(8), out.U64(static_cast<std::uint64_t>(n));
                    break;
                }
                case TdsType::VarBinary:
                    if (!value) { out.U16(0xFFFF); break; }
                    out.U16(static_cast<unsigned>(value->size()));
                    out.Raw(*value);
                    break;
                }
            }
        }
        Done(out, kDoneCount | kDoneMore, item.rows.size(), 0xC1);
    }

    // The reply's tokens; false when the connection is to be dropped after them.
    static bool Answer(const TdsReply& reply, Out& out) {
        bool failed = false;
        for (const auto& item : reply.m_items) {
            switch (item.kind) {
            case TdsReply::Item::kInfo:
            case TdsReply::Item::kError:
                MessageToken(out, item.kind == TdsReply::Item::kError, item.number, item.state, item.severity, item.text);
                failed |= item.kind == TdsReply::Item::kError && item.severity > 10;
                break;
            case TdsReply::Item::kRows: ResultSet(out, item); break;
            case TdsReply::Item::kCount: Done(out, kDoneCount | kDoneMore, item.count); break;
            }
        }
        if (reply.m_drop) return false;
        Done(out, failed ? kDoneError : 0, 0);
        return true;
    }

    static TdsLogin ParseLogin(const std::string& b, std::uint8_t encryption) {
        TdsLogin login;
        login.tdsVersion = Get32(b, 4);
        login.packetSize = Get32(b, 8);
        login.integratedSecurity = b.size() > 25 && (static_cast<unsigned char>(b[25]) & 0x80);
        auto field = [&](size_t at) { return FromUcs2(b, Get16(b, at), Get16(b, at + 2)); };
        login.host = field(36);
        login.user = field(40);
        std::string scrambled = b.substr(std::min<size_t>(Get16(b, 44), b.size()), Get16(b, 46) * 2);
        for (char& c : scrambled) {  // each byte: nibbles swapped, then XOR 0xA5
            const unsigned x = static_cast<unsigned char>(c) ^ 0xA5;
            c = static_cast<char>((x << 4 | x >> 4) & 0xFF);
        }
        login.password = FromUcs2(scrambled, 0, scrambled.size() / 2);
        login.app = field(48);
        login.server = field(52);
        login.language = field(64);
        login.database = field(68);
        login.encryption = encryption;
        return login;
    }

    static std::string PreloginReply(std::uint8_t encryption) {
        // VERSION, ENCRYPTION, INSTOPT, MARS, then the terminator.
        const std::uint8_t tokens[] = {0x00, 0x01, 0x02, 0x04};
        const std::string data[] = {std::string("\x10\x00\x03\xE8\x00\x00", 6), std::string(1, static_cast<char>(encryption)),
                                    std::string("\x00", 1), std::string("\x00", 1)};
        std::string head, body;
        size_t offset = sizeof tokens * 5 + 1;
        for (size_t i = 0; i < sizeof tokens; ++i) {
            head += static_cast<char>(tokens[i]);
            head += static_cast<char>(offset >> 8), head += static_cast<char>(offset & 0xFF);
            head += static_cast<char>(data[i].size() >> 8), head += static_cast<char>(data[i].size() & 0xFF);
            body += data[i];
            offset += data[i].size();
        }
        return head + "\xFF" + body;
    }

    static std::uint8_t PreloginEncryption(const std::string& b) {
        for (size_t at = 0; at + 5 <= b.size() && static_cast<unsigned char>(b[at]) != 0xFF; at += 5) {
            if (b[at] != 0x01) continue;
            const size_t offset = static_cast<unsigned char>(b[at + 1]) << 8 | static_cast<unsigned char>(b[at + 2]);
            return offset < b.size() ? static_cast<std::uint8_t>(b[offset]) : 0;
        }
        return 0;
    }

    std::string LoginReply(const TdsLogin& login, bool& accepted) {
        LoginCheck check;
        {
            std::lock_guard guard(m_lock);
            m_logins.push_back(login);
            check = m_loginCheck;
        }
        const std::optional<TdsReply> refusal = check ? check(login) : std::nullopt;
        Out out;
        accepted = !refusal;
        if (refusal) {
            Answer(*refusal, out);
            return out.bytes;
        }
        const std::string database = login.database.empty() ? "master" : login.database;
        EnvChange(out, 1, database, "master");
        MessageToken(out, false, 5701, 2, 0, "Changed database context to '" + database + "'.");
        Out collation;  // the collation change carries bytes, not text
        collation.U8(7), collation.U8(5), Collation(collation), collation.U8(0);
        out.U8(0xE3), out.U16(static_cast<unsigned>(collation.bytes.size())), out.Raw(collation.bytes);
        const std::string name = Ucs2("scripted TDS server");
        out.U8(0xAD);
        out.U16(static_cast<unsigned>(10 + name.size()));
        out.U8(1);
        out.Raw(std::string("\x74\x00\x00\x04", 4));  // TDS 7.4, most significant byte first
        out.U8(static_cast<unsigned>(name.size() / 2));
        out.Raw(name);
        out.Raw(std::string("\x10\x00\x03\xE8", 4));
        EnvChange(out, 4, std::to_string(kPacketSize), std::to_string(kPacketSize));
        Done(out, 0, 0);
        return out.bytes;
    }

    TdsReply Script(std::uint16_t session, const std::string& statement) {
        Handler handler;
        SessionHandler other;
        {
            std::lock_guard guard(m_lock);
            m_statements.push_back(statement);
            for (Rule& rule : m_rules) {
                if (rule.times < 0 || !std::regex_search(statement, rule.pattern)) continue;
                if (rule.times > 0 && --rule.times == 0) rule.times = -1;
                handler = rule.handler;
                break;
            }
            other = m_other;
        }
        if (handler) return handler(statement);
        return other ? other(session, statement) : TdsReply();
    }

    void Serve(int fd, std::uint16_t session) {
        std::uint8_t type = 0, encryption = 0;
        std::string payload;
        bool loggedIn = false, loginOnly = false;
        Channel channel{fd};
        SSL_CTX* tls = nullptr;
        {
            std::lock_guard guard(m_lock);
            tls = m_tls;
            if (tls) SSL_CTX_up_ref(tls);
        }
        struct Release {
            SSL_CTX* ctx;
            ~Release() { if (ctx) SSL_CTX_free(ctx); }
        } release{tls};
        while (ReadMessage(channel, type, payload)) {
            Out out;
            bool keep = true;
            if (type == kPrelogin) {
                encryption = PreloginEncryption(payload);
                // ON (1) or REQ (3): the whole session; OFF (0): the login only; else none.
                const std::uint8_t answer = !tls ? 2 : encryption == 1 || encryption == 3 ? 1 : encryption == 0 ? 0 : 2;
                Send(channel, session, PreloginReply(answer));
                if (answer != 2 && !Handshake(tls, channel, session)) break;
                loginOnly = answer == 0;
                continue;
            } else if (type == kLogin7) {
                TdsLogin login = ParseLogin(payload, encryption);
                login.session = session;
                login.tls = channel.ssl != nullptr;
                if (loginOnly) channel.Plain();
                out.Raw(LoginReply(login, loggedIn));
                keep = loggedIn;
            } else if (!loggedIn) {
                break;
            } else if (type == kSqlBatch) {
                // TDS 7.2 and later put ALL_HEADERS before the text; its first field is its length.
                const size_t skip = Get32(payload, 0) <= payload.size() ? Get32(payload, 0) : 0;
                keep = Answer(Script(session, FromUcs2(payload, skip, (payload.size() - skip) / 2)), out);
            } else if (type == kAttention) {
                Done(out, kDoneAttention, 0);
            } else if (type == kTransaction) {
                Done(out, 0, 0);
            } else {
                if (type == kRpc) {
                    std::lock_guard guard(m_lock);
                    m_statements.push_back("<remote procedure call>");
                }
                Answer(TdsReply().Error(102, "The scripted server takes SQL batches only."), out);
            }
            if (!out.bytes.empty()) Send(channel, session, out.bytes);
            if (!keep) break;
        }
        std::function<void(std::uint16_t)> ended;
        {
            std::lock_guard guard(m_lock);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
            std::erase(m_open, fd);
            ended = m_sessionEnd;
        }
        if (ended && loggedIn) ended(session);
    }

    int m_listen = -1;
    int m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_lock;
    bool m_stopping = false;
    std::vector<int> m_open;
    std::vector<std::thread> m_sessions;
    std::vector<Rule> m_rules;
    LoginCheck m_loginCheck;
    SessionHandler m_other;
    std::function<void(std::uint16_t)> m_sessionEnd;
    std::vector<std::string> m_statements;
    std::vector<TdsLogin> m_logins;
    SSL_CTX* m_tls = nullptr;
};

}  // namespace zrtest
