// Layout (all integers little-endian):
//   header:  "ZRPT", u16 format version, u16 flags (0), u64 payload length,
//            u32 CRC-32 of the payload
//   payload: a tree = varint count, then per value in strictly increasing
//            name order: varint name length, name, kind byte, content.
//   content: String/Binary varint length + bytes; Bool one byte 0 or 1;
//            Int 4 bytes; Long and DateTime 8 bytes; Params a tree;
//            Array varint count + (kind byte + content) per item.
// Every choice has exactly one encoding (shortest varints, sorted names,
// Bool 0/1), so equal trees always give equal bytes.
#include "par/serialize.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "std/crc32.h"
#include "std/error.h"
#include "std/file.h"
#include "std/unique_fd.h"

namespace ZRPAR {

namespace {

constexpr std::uint8_t kMagic[4] = {'Z', 'R', 'P', 'T'};
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 4 + 2 + 2 + 8 + 4;
constexpr int kMaxVarintBytes = 10;

[[noreturn]] void ThrowBadFormat(const std::string& what) {
    ZRSTD::ThrowError("ZRPAR", kErrorBadFormat, {what});
}

[[noreturn]] void ThrowLimit(const char* what) {
    ZRSTD::ThrowError("ZRPAR", kErrorLimit, {what});
}

void CheckDepth(int depth) {
    if (depth > kMaxDepth) ThrowLimit("nesting too deep");
}


template <typename T>
void StoreLE(std::uint8_t* out, T value) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, &value, sizeof value);
    } else {
        auto bits = static_cast<std::make_unsigned_t<T>>(value);
        for (std::size_t i = 0; i < sizeof value; ++i) out[i] = static_cast<std::uint8_t>(bits >> (8 * i));
    }
}

template <typename T>
T LoadLE(const std::uint8_t* in) {
    std::make_unsigned_t<T> bits = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&bits, in, sizeof bits);
    } else {
        for (std::size_t i = 0; i < sizeof bits; ++i) bits |= static_cast<decltype(bits)>(in[i]) << (8 * i);
    }
    return static_cast<T>(bits);
}

std::size_t VarintSize(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// The exact payload size, computed first so that writing fills one buffer
// of the final size. Depth counts the root tree as 1 and every nested tree
// or array as one more.
std::uint64_t TreeSize(const Params& tree, int depth);

std::uint64_t ContentSize(const Value& value, int depth) {
    switch (value.GetKind()) {
        case Kind::String: return VarintSize(value.AsString().size()) + value.AsString().size();
        case Kind::Bool: return 1;
        case Kind::Int: return 4;
        case Kind::Long: return 8;
        case Kind::Binary: return VarintSize(value.AsBinary().size()) + value.AsBinary().size();
        case Kind::DateTime: return 8;
        case Kind::Params: return TreeSize(*value.AsParams(), depth + 1);
        case Kind::Array: {
            CheckDepth(depth + 1);
            std::uint64_t size = VarintSize(value.AsArray().size());
            for (const Value& item : value.AsArray()) size += 1 + ContentSize(item, depth + 1);
            return size;
        }
    }
    return 0;
}

std::uint64_t TreeSize(const Params& tree, int depth) {
    CheckDepth(depth);
    std::uint64_t size = VarintSize(tree.Size());
    for (const auto& [name, value] : tree.Values())
        size += VarintSize(name.size()) + name.size() + 1 + ContentSize(value, depth);
    return size;
}

// Writes into a buffer already sized by TreeSize.
class Encoder {
public:
    explicit Encoder(std::uint8_t* out) : m_out(out) {}

    void Tree(const Params& tree) {
        Varint(tree.Size());
        for (const auto& [name, value] : tree.Values()) {
            Bytes(name.data(), name.size());
            *m_out++ = static_cast<std::uint8_t>(value.GetKind());
            Content(value);
        }
    }

private:
    void Content(const Value& value) {
        switch (value.GetKind()) {
            case Kind::String: Bytes(value.AsString().data(), value.AsString().size()); break;
            case Kind::Bool: *m_out++ = value.AsBool() ? 1 : 0; break;
            case Kind::Int: Fixed(value.AsInt()); break;
            case Kind::Long: Fixed(value.AsLong()); break;
            case Kind::Binary: Bytes(value.AsBinary().data(), value.AsBinary().size()); break;
            case Kind::DateTime: Fixed(value.AsDateTime().unixMillis); break;
            case Kind::Params: Tree(*value.AsParams()); break;
            case Kind::Array:
                Varint(value.AsArray().size());
                for (const Value& item : value.AsArray()) {
                    *m_out++ = static_cast<std::uint8_t>(item.GetKind());
                    Content(item);
                }
                break;
        }
    }

    void Varint(std::uint64_t v) {
        while (v >= 0x80) {
            *m_out++ = static_cast<std::uint8_t>(v | 0x80);
            v >>= 7;
        }
        *m_out++ = static_cast<std::uint8_t>(v);
    }

    // A length-prefixed block of bytes.
    void Bytes(const void* data, std::size_t size) {
        Varint(size);
        if (size > 0) std::memcpy(m_out, data, size);
        m_out += size;
    }

    template <typename T>
    void Fixed(T value) {
        StoreLE(m_out, value);
        m_out += sizeof value;
    }

    std::uint8_t* m_out;
};

// What the decoder charges for what it allocates, close to what the
// allocator hands out: a map node (its links, the name and the value), a
// tree with its control block, and text beyond the short-string buffer.
constexpr std::uint64_t kMapNodeCost = sizeof(Params::Map::value_type) + 48;
constexpr std::uint64_t kTreeCost = sizeof(Params) + 32;
constexpr std::uint64_t kShortString = 15;
std::uint64_t TextCost(std::size_t length) { return length > kShortString ? length + 1 : 0; }

// Reads a payload, trusting nothing: every length and count is checked
// against the bytes that remain before anything is allocated for it, and
// everything built is charged against a memory budget.
class Decoder {
public:
    Decoder(const std::uint8_t* data, std::size_t size, std::uint64_t budget)
        : m_in(data), m_end(data + size), m_budget(budget) {}

    ParamsPtr Tree(int depth) {
        if (depth > kMaxDepth) ThrowBadFormat("nesting too deep");
        // The smallest value: a one-byte name length, a kind, a one-byte content.
        const std::uint64_t count = Count(3);
        Charge(kTreeCost);
        ParamsPtr tree = Params::Create();
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t length = Length();
            Charge(kMapNodeCost + TextCost(length));
            std::string name(reinterpret_cast<const char*>(m_in), length);
            m_in += length;
            if (!tree->Empty() && !(tree->Values().rbegin()->first < name)) ThrowBadFormat("names out of order");
            Value value = Content(ReadKind(), depth);
            tree->Replace(std::move(name), std::move(value));
        }
        return tree;
    }

    bool AtEnd() const { return m_in == m_end; }

private:
    std::size_t Remaining() const { return static_cast<std::size_t>(m_end - m_in); }

    void Need(std::size_t n) const {
        if (Remaining() < n) ThrowBadFormat("truncated data");
    }

    void Charge(std::uint64_t bytes) {
        if (bytes > m_budget) ThrowBadFormat("it would take far more memory than a tree of its size");
        m_budget -= bytes;
    }

    std::uint64_t Varint() {
        std::uint64_t v = 0;
        for (int i = 0; i < kMaxVarintBytes; ++i) {
            Need(1);
            const std::uint8_t byte = *m_in++;
            v |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
            if (!(byte & 0x80)) {
                if (i > 0 && byte == 0) ThrowBadFormat("overlong varint");
                if (i == kMaxVarintBytes - 1 && byte > 1) ThrowBadFormat("varint overflow");
                return v;
            }
        }
        ThrowBadFormat("varint too long");
    }

    // A byte length that must fit in what remains.
    std::size_t Length() {
        const std::uint64_t length = Varint();
        if (length > Remaining()) ThrowBadFormat("length beyond end of data");
        return static_cast<std::size_t>(length);
    }

    // An item count; each item takes at least `minItemSize` bytes.
    std::uint64_t Count(std::size_t minItemSize) {
        const std::uint64_t count = Varint();
        if (count > Remaining() / minItemSize) ThrowBadFormat("count beyond end of data");
        return count;
    }

    Kind ReadKind() {
        Need(1);
        const std::uint8_t kind = *m_in++;
        if (kind < static_cast<std::uint8_t>(Kind::String) || kind > static_cast<std::uint8_t>(Kind::Array))
            ThrowBadFormat("unknown value kind");
        return static_cast<Kind>(kind);
    }

    template <typename T>
    T Fixed() {
        Need(sizeof(T));
        const T value = LoadLE<T>(m_in);
        m_in += sizeof(T);
        return value;
    }

    Value Content(Kind kind, int depth) {
        switch (kind) {
            case Kind::String: {
                const std::size_t length = Length();
                Charge(TextCost(length));
                std::string text(reinterpret_cast<const char*>(m_in), length);
                m_in += length;
                return Value(std::move(text));
            }
            case Kind::Bool: {
                const std::uint8_t byte = Fixed<std::uint8_t>();
                if (byte > 1) ThrowBadFormat("bad boolean");
                return Value(byte == 1);
            }
            case Kind::Int: return Value(Fixed<std::int32_t>());
            case Kind::Long: return Value(Fixed<std::int64_t>());
            case Kind::Binary: {
                const std::size_t length = Length();
                Charge(length);
                Binary bytes(m_in, m_in + length);
                m_in += length;
                return Value(std::move(bytes));
            }
            case Kind::DateTime: return Value(DateTime{Fixed<std::int64_t>()});
            case Kind::Params: return Value(Tree(depth + 1));
            case Kind::Array: {
                if (depth + 1 > kMaxDepth) ThrowBadFormat("nesting too deep");
                // The smallest item: a kind and a one-byte content.
                const std::uint64_t count = Count(2);
                Charge(count * sizeof(Value));
                Array items;
                items.reserve(static_cast<std::size_t>(count));
                for (std::uint64_t i = 0; i < count; ++i) items.push_back(Content(ReadKind(), depth + 1));
                return Value(std::move(items));
            }
        }
        return Value();
    }

    const std::uint8_t* m_in;
    const std::uint8_t* m_end;
    std::uint64_t m_budget;
};

}  // namespace

Binary SerializeToMemory(const Params& tree) {
    const std::uint64_t payloadSize = TreeSize(tree, 1);
    if (payloadSize > kMaxSerializedSize) ThrowLimit("serialized size too large");

    Binary out(kHeaderSize + payloadSize);
    std::uint8_t* payload = out.data() + kHeaderSize;
    Encoder(payload).Tree(tree);

    std::memcpy(out.data(), kMagic, sizeof kMagic);
    StoreLE<std::uint16_t>(out.data() + 4, kFormatVersion);
    StoreLE<std::uint16_t>(out.data() + 6, 0);
    StoreLE<std::uint64_t>(out.data() + 8, payloadSize);
    StoreLE<std::uint32_t>(out.data() + 16, ZRSTD::Crc32({payload, payloadSize}));
    return out;
}

ParamsPtr DeserializeFromMemory(std::span<const std::uint8_t> data, std::uint64_t maxMemory) {
    if (data.size() < kHeaderSize) ThrowBadFormat("truncated header");
    if (std::memcmp(data.data(), kMagic, sizeof kMagic) != 0) ThrowBadFormat("bad magic");
    if (LoadLE<std::uint16_t>(data.data() + 4) != kFormatVersion) ThrowBadFormat("unsupported format version");
    if (LoadLE<std::uint16_t>(data.data() + 6) != 0) ThrowBadFormat("unknown flags");
    const std::uint64_t payloadSize = LoadLE<std::uint64_t>(data.data() + 8);
    if (payloadSize != data.size() - kHeaderSize) ThrowBadFormat("payload length mismatch");
    if (payloadSize > kMaxSerializedSize) ThrowBadFormat("payload too large");
    const std::uint8_t* payload = data.data() + kHeaderSize;
    if (LoadLE<std::uint32_t>(data.data() + 16) != ZRSTD::Crc32({payload, payloadSize})) ThrowBadFormat("checksum mismatch");

    Decoder decoder(payload, payloadSize, std::min(maxMemory, kMaxTreeGrowth * payloadSize + kTreeSlack));
    ParamsPtr tree = decoder.Tree(1);
    if (!decoder.AtEnd()) ThrowBadFormat("trailing bytes");
    return tree;
}

void SerializeToFile(const std::string& path, const Params& tree, unsigned mode) {
    ZRSTD::WriteFileAtomically(path, SerializeToMemory(tree), mode);
}

ParamsPtr DeserializeFromFile(const std::string& path, std::uint64_t maxSize) {
    ZRSTD::UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0 && errno == ELOOP) ThrowBadFormat("'" + path + "' is a link");
    if (file.Get() < 0) ZRSTD::ThrowSystemError(errno, path);
    struct stat st {};
    if (fstat(file.Get(), &st) != 0) ZRSTD::ThrowSystemError(errno, path);
    if (!S_ISREG(st.st_mode)) ThrowBadFormat("'" + path + "' is not a regular file");
    // Refuse before allocating.
    if (static_cast<std::uint64_t>(st.st_size) > std::min(maxSize, kHeaderSize + kMaxSerializedSize))
        ThrowBadFormat("'" + path + "' is too large (" + std::to_string(st.st_size) + " bytes)");

    Binary data(static_cast<std::size_t>(st.st_size));
    // Less when the file shrank meanwhile; the checks below reject it.
    data.resize(ZRSTD::ReadFull(file.Get(), std::as_writable_bytes(std::span(data)), path));
    return DeserializeFromMemory(data);
}

}  // namespace ZRPAR
