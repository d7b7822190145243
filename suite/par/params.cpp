/*
 * Implements a tree of named, typed values. Each Value holds one kind (string, bool, 32- or 64-bit
 * integer, bytes, date-time, nested Params or array of Values), and each Params keeps its values
 * in a map ordered by name. Readers get a value by name and kind, failing with the ZRPAR not-found
 * or wrong-kind error that names it; GetValue and ReplaceValue walk a list of section names down
 * nested trees. Clone copies deeply, Scrub wipes text and bytes in place, and ToJson renders
 * tagged JSON for LogParams2's traces.
 */
#include "par/params.h"

#include <string.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "std/error.h"
#include "std/trace.h"

namespace ZRPAR {

namespace {

constexpr const char* kModule = "ZRPAR";

[[noreturn]] void ThrowNotFound(std::string_view name) {
    ZRSTD::ThrowError(kModule, kErrorNotFound, {std::string(name)});
}

[[noreturn]] void ThrowWrongKind(std::string_view name) {
    ZRSTD::ThrowError(kModule, kErrorWrongKind, {std::string(name)});
}

// Two lowercase digits per byte, high half first: {0x0a, 0xff} gives "0aff", and no bytes give an
// empty string.
std::string Hex(const Binary& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

// ISO-8601 UTC with milliseconds. The civil-date arithmetic works on the full
// 64-bit range, where the calendar types of <chrono> would overflow.
std::string IsoUtc(DateTime dt) {
    constexpr std::int64_t kMillisPerDay = 86'400'000;
    std::int64_t days = dt.unixMillis / kMillisPerDay;
    std::int64_t ms = dt.unixMillis % kMillisPerDay;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For
    // example, -1 ms gives days 0 and ms -1, corrected here to day -1 at 86399999 ms, which
    // renders as 1969-12-31T23:59:59.999Z.
    if (ms < 0) {
        ms += kMillisPerDay;
        --days;
    }
    // Days since 1970-01-01 to year/month/day in the proleptic Gregorian calendar.
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March (mp 0 is March, 10 is January), so January and February belong
    // to the next year, added below. Traced for days 0: z 719468, era 4, doe 135080, yoe 369, doy
    // 306, mp 10, day 1, month 1, year 369 + 1600 + 1 = 1970.
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, ms / 3'600'000,
                       ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

// Declared ahead because ToJsonValue and this function each render nested trees through the other.
nlohmann::json ToJsonTree(const Params& tree);

// A value as {"<Kind>": <content>} so that, for example, an Int and a Long
// or a String and a Binary never look alike.
nlohmann::json ToJsonValue(const Value& value) {
    nlohmann::json content;
    switch (value.GetKind()) {
        case Kind::String: content = value.AsString(); break;
        case Kind::Bool: content = value.AsBool(); break;
        case Kind::Int: content = value.AsInt(); break;
        case Kind::Long: content = value.AsLong(); break;
        case Kind::Binary: content = Hex(value.AsBinary()); break;
        case Kind::DateTime: content = IsoUtc(value.AsDateTime()); break;
        case Kind::Params: content = ToJsonTree(*value.AsParams()); break;
        case Kind::Array:
            content = nlohmann::json::array();
            for (const Value& item : value.AsArray()) content.push_back(ToJsonValue(item));
            break;
    }
    nlohmann::json tagged = nlohmann::json::object();
    // Example: an Int 5 becomes {"Int": 5}, and a DateTime of 0 ms becomes {"DateTime":
    // "1970-01-01T00:00:00.000Z"}.
    tagged[KindName(value.GetKind())] = std::move(content);
    return tagged;
}

nlohmann::json ToJsonTree(const Params& tree) {
    nlohmann::json out = nlohmann::json::object();
    // Both sides keep names in byte order, so each name goes at the end.
    auto& members = out.get_ref<nlohmann::json::object_t&>();
    for (const auto& [name, value] : tree.Values()) members.emplace_hint(members.end(), name, ToJsonValue(value));
    return out;
}

}  // namespace

const char* KindName(Kind kind) noexcept {
    switch (kind) {
        case Kind::String: return "String";
        case Kind::Bool: return "Bool";
        case Kind::Int: return "Int";
        case Kind::Long: return "Long";
        case Kind::Binary: return "Binary";
        case Kind::DateTime: return "DateTime";
        case Kind::Params: return "Params";
        case Kind::Array: return "Array";
    }
    // Reached only for a value outside the enumerators, since every case returns.
    return "Unknown";
}

// A null pointer becomes an empty tree, so a Params value built here never holds null for ==,
// Clone, Scrub or the rendering to reach through.
Value::Value(ParamsPtr v) : m_data(v ? std::move(v) : Params::Create()) {}

template <typename T>
const T& Value::As(Kind kind, std::string_view name) const {
    // The kind is checked first, so the get_if below cannot yield null; `name` serves only the
    // error.
    if (GetKind() != kind) ThrowWrongKind(name);
    return *std::get_if<T>(&m_data);
}

const std::string& Value::AsString(std::string_view name) const { return As<std::string>(Kind::String, name); }
bool Value::AsBool(std::string_view name) const { return As<bool>(Kind::Bool, name); }
std::int32_t Value::AsInt(std::string_view name) const { return As<std::int32_t>(Kind::Int, name); }
std::int64_t Value::AsLong(std::string_view name) const { return As<std::int64_t>(Kind::Long, name); }
const Binary& Value::AsBinary(std::string_view name) const { return As<Binary>(Kind::Binary, name); }
DateTime Value::AsDateTime(std::string_view name) const { return As<DateTime>(Kind::DateTime, name); }
const ParamsPtr& Value::AsParams(std::string_view name) const { return As<ParamsPtr>(Kind::Params, name); }
const Array& Value::AsArray(std::string_view name) const { return As<Array>(Kind::Array, name); }

bool Value::operator==(const Value& other) const {
    if (GetKind() != other.GetKind()) return false;
    // Nested trees are compared by what they hold, through Params' ==, not by the pointer the
    // variant stores.
    if (GetKind() == Kind::Params) return *AsParams() == *other.AsParams();
    // Arrays compare element by element through this operator again.
    return m_data == other.m_data;
}

Value Value::Clone() const {
    switch (GetKind()) {
        case Kind::Params: return Value(AsParams()->Clone());
        case Kind::Array: {
            Array copy;
            copy.reserve(AsArray().size());
            for (const Value& item : AsArray()) copy.push_back(item.Clone());
            return Value(std::move(copy));
        }
        // The remaining kinds hold their content directly, so a plain copy suffices.
        default: return *this;
    }
}

void Value::Scrub() noexcept {
    // The whole capacity: a block that shrank keeps its old bytes beyond its size.
    auto wipe = [](auto& block) noexcept {
        block.resize(block.capacity());
        if (!block.empty()) explicit_bzero(block.data(), block.size() * sizeof(block[0]));
        // The block ends empty but keeps its allocation, now zeroed.
        block.clear();
    };
    switch (GetKind()) {
        case Kind::String: wipe(*std::get_if<std::string>(&m_data)); break;
        case Kind::Binary: wipe(*std::get_if<Binary>(&m_data)); break;
        case Kind::Params: (*std::get_if<ParamsPtr>(&m_data))->Scrub(); break;
        case Kind::Array:
            for (Value& item : *std::get_if<Array>(&m_data)) item.Scrub();
            break;
        // Bools, numbers and date-times are left unchanged.
        default: break;
    }
}

void Params::Scrub() noexcept {
    for (auto& [name, value] : m_values) value.Scrub();
}

const Value* Params::Find(std::string_view name) const {
    auto it = m_values.find(name);
    return it == m_values.end() ? nullptr : &it->second;
}

const Value& Params::Get(std::string_view name) const {
    const Value* value = Find(name);
    if (!value) ThrowNotFound(name);
    return *value;
}

void Params::Replace(std::string name, Value value) {
    // Appending in name order (as reading a serialised tree does) skips the search.
    if (m_values.empty() || m_values.rbegin()->first < name) {
        m_values.emplace_hint(m_values.end(), std::move(name), std::move(value));
        return;
    }
    m_values.insert_or_assign(std::move(name), std::move(value));
}

bool Params::Delete(std::string_view name) {
    auto it = m_values.find(name);
    // A missing name is no error: the caller learns of it from false.
    if (it == m_values.end()) return false;
    m_values.erase(it);
    return true;
}

std::string Params::GetString(std::string_view name, std::string_view def) const {
    const Value* value = Find(name);
    // The default covers only an absent value; a value of another kind still raises the wrong-kind
    // error naming it.
    return value ? value->AsString(name) : std::string(def);
}

bool Params::GetBool(std::string_view name, bool def) const {
    const Value* value = Find(name);
    return value ? value->AsBool(name) : def;
}

std::int32_t Params::GetInt(std::string_view name, std::int32_t def) const {
    const Value* value = Find(name);
    return value ? value->AsInt(name) : def;
}

std::int64_t Params::GetLong(std::string_view name, std::int64_t def) const {
    const Value* value = Find(name);
    return value ? value->AsLong(name) : def;
}

ParamsPtr Params::Clone() const {
    ParamsPtr copy = Create();
    for (const auto& [name, value] : m_values) copy->m_values.emplace_hint(copy->m_values.end(), name, value.Clone());
    return copy;
}

const Value* GetValue(const Params& root, std::initializer_list<std::string_view> sections,
                      std::string_view name) {
    const Params* tree = &root;
    for (std::string_view section : sections) {
        // A missing section gives null, as a missing name does, while a section that is not a tree
        // raises the wrong-kind error. With no sections this is root.Find(name).
        const Value* value = tree->Find(section);
        if (!value) return nullptr;
        tree = value->AsParams(section).get();
    }
    return tree->Find(name);
}

void ReplaceValue(Params& root, std::initializer_list<std::string_view> sections, std::string name,
                  Value value) {
    Params* tree = &root;
    for (std::string_view section : sections) {
        const Value* existing = tree->Find(section);
        if (!existing) {
            ParamsPtr created = Params::Create();
            // `created` still points at the tree the new Value holds, so the walk continues into
            // it.
            tree->Replace(std::string(section), Value(created));
            tree = created.get();
        } else {
            // An existing section of another kind raises the wrong-kind error, and sections
            // created before that point stay in `root`.
            tree = existing->AsParams(section).get();
        }
    }
    tree->Replace(std::move(name), std::move(value));
}

std::string ToJson(const Params& tree, bool pretty) {
    // Names and strings are not guaranteed to be UTF-8: replace bad bytes
    // rather than fail, this is a rendering for people.
    return ToJsonTree(tree).dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void LogParams2(int level, std::string_view label, const ZRPAR::Params& tree) noexcept {
    // Checked first, so a level that is off costs no rendering of the tree.
    if (!ZRSTD::TraceEnabled(level, "ZRPAR")) return;
    try {
        // Compact JSON: one trace line per tree.
        ZRSTD::TraceLine(level, "ZRPAR", fmt::format("{}: {}", label, ZRPAR::ToJson(tree)));
    } catch (...) {
        // Tracing must never disturb the caller.
    }
}

}  // namespace ZRPAR
