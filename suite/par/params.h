// The parameter container: a reference-counted tree of named, typed values.
// Settings sections, the server-info file, the secrets file and the
// connection parameters are all such trees.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ZRPAR {

enum class Kind : std::uint8_t {
    String = 1,
    Bool = 2,
    Int = 3,
    Long = 4,
    Binary = 5,
    DateTime = 6,
    Params = 7,
    Array = 8,
};
const char* KindName(Kind kind) noexcept;

using Binary = std::vector<std::uint8_t>;

// A point in time: milliseconds since 1970-01-01 UTC.
struct DateTime {
    std::int64_t unixMillis = 0;
    bool operator==(const DateTime&) const = default;
};

class Params;
using ParamsPtr = std::shared_ptr<Params>;
class Value;
using Array = std::vector<Value>;

// Error codes of module "ZRPAR".
enum ParError : int {
    kErrorNotFound = 1041,     // %1: the value's name
    kErrorWrongKind = 1042,    // %1: the value's name
    kErrorBadFormat = 1043,    // %1: what is wrong with serialised data
    kErrorLimit = 1044,        // %1: which limit a tree exceeds
};

class Value {
public:
    Value() : m_data(std::string()) {}
    Value(std::string v) : m_data(std::move(v)) {}
    Value(const char* v) : m_data(std::string(v)) {}
    Value(bool v) : m_data(v) {}
    Value(std::int32_t v) : m_data(v) {}
    Value(std::int64_t v) : m_data(v) {}
    Value(Binary v) : m_data(std::move(v)) {}
    Value(DateTime v) : m_data(v) {}
    Value(ParamsPtr v);  // a null tree becomes an empty one
    Value(Array v) : m_data(std::move(v)) {}

    Kind GetKind() const noexcept { return static_cast<Kind>(m_data.index() + 1); }

    // Typed access; a value of another kind raises ZRPAR 1042 with `name`.
    const std::string& AsString(std::string_view name = {}) const;
    bool AsBool(std::string_view name = {}) const;
    std::int32_t AsInt(std::string_view name = {}) const;
    std::int64_t AsLong(std::string_view name = {}) const;
    const Binary& AsBinary(std::string_view name = {}) const;
    DateTime AsDateTime(std::string_view name = {}) const;
    const ParamsPtr& AsParams(std::string_view name = {}) const;
    const Array& AsArray(std::string_view name = {}) const;

    // Deep equality (nested trees compared by content).
    bool operator==(const Value& other) const;

    // A deep copy: nested trees are copied, not shared.
    Value Clone() const;

    // Overwrites the bytes of a string or byte block, and of everything in
    // a nested tree or list, and leaves them empty.
    void Scrub() noexcept;

private:
    template <typename T>
    const T& As(Kind kind, std::string_view name) const;
    std::variant<std::string, bool, std::int32_t, std::int64_t, Binary, DateTime, ParamsPtr, Array> m_data;
};

// One level of a tree: names map to values, kept in name order so that
// serialisation and digests are stable.
class Params {
public:
    using Map = std::map<std::string, Value, std::less<>>;

    static ParamsPtr Create() { return std::make_shared<Params>(); }

    bool Has(std::string_view name) const { return m_values.find(name) != m_values.end(); }
    const Value* Find(std::string_view name) const;
    // The value or ZRPAR 1041 naming it.
    const Value& Get(std::string_view name) const;
    // Puts or replaces a value.
    void Replace(std::string name, Value value);
    // Removes a value; false when there was none.
    bool Delete(std::string_view name);
    void Clear() { m_values.clear(); }

    bool Empty() const noexcept { return m_values.empty(); }
    std::size_t Size() const noexcept { return m_values.size(); }
    const Map& Values() const noexcept { return m_values; }

    // Typed readers: ZRPAR 1041 when absent, 1042 when of another kind.
    const std::string& GetString(std::string_view name) const { return Get(name).AsString(name); }
    bool GetBool(std::string_view name) const { return Get(name).AsBool(name); }
    std::int32_t GetInt(std::string_view name) const { return Get(name).AsInt(name); }
    std::int64_t GetLong(std::string_view name) const { return Get(name).AsLong(name); }
    const Binary& GetBinary(std::string_view name) const { return Get(name).AsBinary(name); }
    DateTime GetDateTime(std::string_view name) const { return Get(name).AsDateTime(name); }
    const ParamsPtr& GetParams(std::string_view name) const { return Get(name).AsParams(name); }
    const Array& GetArray(std::string_view name) const { return Get(name).AsArray(name); }

    // Readers with a default for an absent value (another kind still raises 1042).
    std::string GetString(std::string_view name, std::string_view def) const;
    bool GetBool(std::string_view name, bool def) const;
    std::int32_t GetInt(std::string_view name, std::int32_t def) const;
    std::int64_t GetLong(std::string_view name, std::int64_t def) const;

    bool operator==(const Params& other) const { return m_values == other.m_values; }

    ParamsPtr Clone() const;

    // Scrubs every value (see Value::Scrub); the names stay.
    void Scrub() noexcept;

private:
    Map m_values;
};

// Owns a tree that holds secrets (keys, passwords) and scrubs it on every
// way out, so they do not linger in freed memory. Nested trees are
// scrubbed too: they must not be shared with a tree that lives on.
class ScrubbedTree {
public:
    ScrubbedTree() : m_tree(Params::Create()) {}
    explicit ScrubbedTree(ParamsPtr tree) : m_tree(tree ? std::move(tree) : Params::Create()) {}
    ~ScrubbedTree() { m_tree->Scrub(); }
    ScrubbedTree(const ScrubbedTree&) = delete;
    ScrubbedTree& operator=(const ScrubbedTree&) = delete;

    Params& operator*() const noexcept { return *m_tree; }
    Params* operator->() const noexcept { return m_tree.get(); }
    Params* get() const noexcept { return m_tree.get(); }

private:
    ParamsPtr m_tree;
};

// Path access: `sections` names nested trees from `root` downwards.
// GetValue returns null when any part of the path is absent and raises 1042
// when a part of the path is not a tree.
const Value* GetValue(const Params& root, std::initializer_list<std::string_view> sections,
                      std::string_view name);
// Puts a value at the path, creating the nested trees that are missing.
void ReplaceValue(Params& root, std::initializer_list<std::string_view> sections, std::string name,
                  Value value);

// Renders a tree as JSON for the trace and for inspection (binary as hex,
// date-times as ISO-8601 UTC, every value tagged with its kind).
std::string ToJson(const Params& tree, bool pretty = false);

// Writes `tree` as JSON to the trace of module "ZRPAR" at `level`, under `label`.
void LogParams2(int level, std::string_view label, const ZRPAR::Params& tree) noexcept;
}
