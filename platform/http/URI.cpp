#include "platform/http/URI.h"

#include <string_view>

TURI::TURI(const std::string& uri) {
    std::string_view rest(uri);
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        Bookmark = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) {
        Protocol = std::string(rest.substr(0, scheme));
        rest = rest.substr(scheme + 3);
    }
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        Params = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        std::string_view user = authority.substr(0, at);
        authority = authority.substr(at + 1);
        size_t colon = user.find(':');
        Username = std::string(user.substr(0, colon));
        if (colon != std::string_view::npos) Password = std::string(user.substr(colon + 1));
    }
    if (!authority.empty() && authority[0] == '[') {  // an IPv6 literal holds ":" itself
        size_t close = authority.find(']');
        Host = std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
        if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
            Port = std::string(authority.substr(close + 2));
    } else {
        size_t colon = authority.rfind(':');
        Host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) Port = std::string(authority.substr(colon + 1));
    }

    size_t last = path.rfind('/');
    if (last == std::string_view::npos) {
        Path.assign(1, '/');  // (assigning the literal trips a false g++ 12 warning)
    } else {
        Path = std::string(path.substr(0, last + 1));
        Document = std::string(path.substr(last + 1));
    }
}
