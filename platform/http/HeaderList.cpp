/*
 * Keeps header lines in their order in lines_, and in index_ the first position and line count of
 * each name, with names matched by the map's hash and equality types. Add appends and indexes one
 * line. SetValue either edits a line in place or erases lines and rebuilds the index. SetText
 * parses CR LF text back through Add.
 */
#include "platform/http/HeaderList.h"

#include <algorithm>

#include "platform/sysutils/SysUtils.h"

void THeaderList::Index(size_t line) {
    // For a repeated name, try_emplace leaves the first line's position in place, so only the
    // count grows.
    auto [it, added] = index_.try_emplace(lines_[line].name, Entry{line, 1});
    if (!added) ++it->second.count;
}

void THeaderList::Reindex() {
    index_.clear();
    for (size_t i = 0; i < lines_.size(); ++i) Index(i);
}

std::string THeaderList::Values(const std::string& name) const {
    auto it = index_.find(name);
    return it == index_.end() ? "" : Trim(lines_[it->second.first].value);
}

bool THeaderList::Has(const std::string& name) const {
    return index_.count(name) != 0;
}

void THeaderList::SetValue(const std::string& name, const std::string& value) {
    auto it = index_.find(name);
    if (it == index_.end()) {
        if (!value.empty()) Add(name, value);
        return;
    }
    const size_t first = it->second.first;
    const bool repeated = it->second.count > 1;
    if (!value.empty()) {
        lines_[first].value = value;
        // With a single line of that name, an in-place edit leaves every index entry valid, so
        // nothing is rebuilt.
        if (!repeated) return;
    }
    // Lines go: every one of the name, or those after the first.
    const size_t from = value.empty() ? first : first + 1;
    lines_.erase(std::remove_if(lines_.begin() + static_cast<std::ptrdiff_t>(from), lines_.end(),
                                [&](const Line& l) { return SameText(l.name, name); }),
                 lines_.end());
    // Erasing shifts the positions of later lines, so the whole index is rebuilt.
    Reindex();
}

void THeaderList::Add(const std::string& name, const std::string& value) {
    lines_.push_back({name, value});
    Index(lines_.size() - 1);
}

void THeaderList::Clear() {
    lines_.clear();
    index_.clear();
}

std::string THeaderList::Text() const {
    std::string text;
    for (auto& l : lines_) text += l.name + ": " + l.value + "\r\n";
    return text;
}

void THeaderList::SetText(const std::string& text) {
    Clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        // Both LF and CR LF line ends are read; "A: b\r\n" gives name "A" and value "b".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        Add(line.substr(0, colon), TrimLeft(line.substr(colon + 1)));
    }
}
