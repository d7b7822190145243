// The statement grammar of the SQL Server model (sql_server_model.h): T-SQL's
// tokens (words, [identifiers], 'strings' and N'strings', numbers,
// symbols) and statement forms written as token templates, so a statement
// is recognised by its structure, whatever its spacing or letter case,
// and anything outside the forms the model knows is a syntax error.
//
// A template is T-SQL with placeholders: $id (a name, [quoted] or not),
// $str (a string literal), $num (a number, also 0x... binary), $db (a
// string literal or DB_NAME()), $any (any one token). A trailing "..."
// lets the statement go on; the rest is returned for the caller to read.
#pragma once

#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace zrtest::tsql {

struct Token {
    enum Kind { kWord, kName, kString, kNumber, kSymbol } kind = kSymbol;
    std::string text;  // a word as written; a name or string without its quotes
};

inline bool SameWord(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Nothing when the text does not tokenise (an unclosed string or name).
inline std::optional<std::vector<Token>> Tokenise(const std::string& sql) {
    std::vector<Token> out;
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '@' || c == '#' || c == '$'; };
    for (size_t i = 0; i < sql.size();) {
        const char c = sql[i];
        if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
        if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
            i = sql.find('\n', i);
            if (i == std::string::npos) break;
            continue;
        }
        const bool national = (c == 'N' || c == 'n') && i + 1 < sql.size() && sql[i + 1] == '\'';
        if (c == '\'' || national || c == '[') {
            const char close = c == '[' ? ']' : '\'';
            size_t at = i + (national ? 2 : 1);
            Token t{c == '[' ? Token::kName : Token::kString, {}};
            for (;; ++at) {
                if (at >= sql.size()) return std::nullopt;
                if (sql[at] != close) { t.text += sql[at]; continue; }
                if (at + 1 < sql.size() && sql[at + 1] == close) { t.text += close; ++at; continue; }
                break;
            }
            out.push_back(std::move(t));
            i = at + 1;
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t at = i;
            while (at < sql.size() && std::isalnum(static_cast<unsigned char>(sql[at]))) ++at;
            out.push_back({Token::kNumber, sql.substr(i, at - i)});
            i = at;
            continue;
        }
        if (word(c)) {
            size_t at = i;
            while (at < sql.size() && word(sql[at])) ++at;
            out.push_back({Token::kWord, sql.substr(i, at - i)});
            i = at;
            continue;
        }
        if (c == '<' && i + 1 < sql.size() && sql[i + 1] == '>') {
            out.push_back({Token::kSymbol, "<>"});
            i += 2;
            continue;
        }
        out.push_back({Token::kSymbol, std::string(1, c)});
        ++i;
    }
    return out;
}

// What a template matched: the placeholders' values in order, and with a
// trailing "..." the tokens after the matched part.
struct Match {
    std::vector<std::string> values;
    std::vector<Token> rest;
};

// Matches a statement (its trailing semicolons left out) against a template.
inline std::optional<Match> MatchForm(std::vector<Token> statement, const std::string& form) {
    while (!statement.empty() && statement.back().kind == Token::kSymbol && statement.back().text == ";") statement.pop_back();
    std::string pattern = form;
    const bool open = pattern.size() >= 3 && pattern.compare(pattern.size() - 3, 3, "...") == 0;
    if (open) pattern.resize(pattern.size() - 3);
    auto tokens = Tokenise(pattern);
    if (!tokens) return std::nullopt;
    Match m;
    size_t at = 0;
    for (size_t p = 0; p < tokens->size(); ++p) {
        const Token& want = (*tokens)[p];
        if (at >= statement.size()) return std::nullopt;
        const Token& got = statement[at];
        if (want.kind == Token::kWord && want.text == "$db") {
            // DB_NAME() or a string
            if (got.kind == Token::kString) {
                m.values.push_back(got.text);
                ++at;
            } else if (got.kind == Token::kWord && SameWord(got.text, "DB_NAME") && at + 2 < statement.size() &&
                       statement[at + 1].text == "(" && statement[at + 2].text == ")") {
                m.values.push_back("DB_NAME()");
                at += 3;
            } else {
                return std::nullopt;
            }
            continue;
        }
        if (want.kind == Token::kWord && want.text.size() > 1 && want.text[0] == '$') {
            const bool ok = want.text == "$any" ||
                            (want.text == "$id" && (got.kind == Token::kName || got.kind == Token::kWord)) ||
                            (want.text == "$str" && got.kind == Token::kString) ||
                            (want.text == "$num" && got.kind == Token::kNumber);
            if (!ok) return std::nullopt;
            m.values.push_back(got.text);
            ++at;
            continue;
        }
        if (want.kind != got.kind) return std::nullopt;
        if (want.kind == Token::kWord ? !SameWord(want.text, got.text) : want.text != got.text) return std::nullopt;
        ++at;
    }
    if (open) m.rest.assign(statement.begin() + static_cast<std::ptrdiff_t>(at), statement.end());
    else if (at != statement.size()) return std::nullopt;
    return m;
}

// The options of a WITH clause: NAME, NAME = value or NAME value TO value
// (MOVE), separated by commas.
struct Option {
    std::string name;  // upper case
    std::vector<std::string> values;
};
inline std::optional<std::vector<Option>> WithOptions(const std::vector<Token>& rest) {
    std::vector<Option> options;
    if (rest.empty()) return options;
    if (rest[0].kind != Token::kWord || !SameWord(rest[0].text, "WITH")) return std::nullopt;
    for (size_t at = 1; at < rest.size();) {
        if (rest[at].kind != Token::kWord) return std::nullopt;
        Option o;
        for (char c : rest[at].text) o.name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        ++at;
        while (at < rest.size() && !(rest[at].kind == Token::kSymbol && rest[at].text == ",")) {
            const Token& t = rest[at++];
            if (t.kind == Token::kSymbol && t.text == "=") continue;
            if (t.kind == Token::kWord && SameWord(t.text, "TO")) continue;
            o.values.push_back(t.text);
        }
        options.push_back(std::move(o));
        if (at < rest.size()) ++at;
    }
    return options;
}

}  // namespace zrtest::tsql
