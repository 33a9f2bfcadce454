// A list of header lines "Name: value", as the broker's replies carry them.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sysutils/SysUtils.h"

// Names compare without regard to ASCII case. Values are read trimmed; an absent name reads
// as the empty text. Setting a name to the empty text removes it.
class THeaderList {
public:
    // The value of the first line of that name, trimmed; "" when there is none.
    std::string Values(const std::string& name) const;
    bool Has(const std::string& name) const;
    // Replaces the first line of that name (removing any others), or appends one; an empty
    // value removes every line of that name.
    void SetValue(const std::string& name, const std::string& value);
    void Add(const std::string& name, const std::string& value);  // one more line, even a repeat

    // Lines joined by CR LF (with a CR LF after the last); SetText reads such text back, a line
    // without ":" being skipped.
    std::string Text() const;
    void SetText(const std::string& text);
    void Clear();
    size_t Count() const { return lines_.size(); }
    const std::string& Name(size_t i) const { return lines_.at(i).name; }
    const std::string& Value(size_t i) const { return lines_.at(i).value; }

private:
    struct Line {
        std::string name;
        std::string value;
    };
    struct Entry {
        size_t first;  // the first line of the name
        size_t count;  // lines of the name
    };
    void Index(size_t line);
    void Reindex();

    std::vector<Line> lines_;
    // Every name's lines: replies list a thousand files, each one looked up by name.
    std::unordered_map<std::string, Entry, TTextHash, TSameText> index_;
};
