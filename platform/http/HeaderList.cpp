#include "platform/http/HeaderList.h"

#include <algorithm>

#include "platform/sysutils/SysUtils.h"

std::string THeaderList::Values(const std::string& name) const {
    for (auto& l : lines_)
        if (SameText(l.name, name)) return Trim(l.value);
    return "";
}

bool THeaderList::Has(const std::string& name) const {
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) { return SameText(l.name, name); });
}

void THeaderList::SetValue(const std::string& name, const std::string& value) {
    auto first =
        std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return SameText(l.name, name); });
    if (value.empty() || first == lines_.end()) {
        std::erase_if(lines_, [&](const Line& l) { return SameText(l.name, name); });
        if (!value.empty()) lines_.push_back({name, value});
        return;
    }
    first->value = value;
    auto keep = first - lines_.begin();
    for (auto i = lines_.size(); i-- > static_cast<size_t>(keep) + 1;)
        if (SameText(lines_[i].name, name)) lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
}

void THeaderList::Add(const std::string& name, const std::string& value) {
    lines_.push_back({name, value});
}

std::string THeaderList::Text() const {
    std::string text;
    for (auto& l : lines_) text += l.name + ": " + l.value + "\r\n";
    return text;
}

void THeaderList::SetText(const std::string& text) {
    lines_.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        lines_.push_back({line.substr(0, colon), TrimLeft(line.substr(colon + 1))});
    }
}
